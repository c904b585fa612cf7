/*
 * Sets up certificate checking for TLS clients and explains why a handshake failed. Configure
 * prepares the context; Prepare and Verifier then serve one connection and must be applied before
 * its handshake. The callback from Verifier writes its findings into a shared Verdict, which
 * Describe turns into a message afterwards.
 */
#include "platform/websocket/tls.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace kt::tls {

namespace asio = boost::asio;

std::optional<std::string> Configure(asio::ssl::context& ssl, const std::string& ca_file) {
  boost::system::error_code ec;
  ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ssl.set_default_verify_paths(ec);
  if (!ca_file.empty()) {
    // Adds to the certificates found through the default paths rather than replacing them. Only a
    // failure of this load is reported.
    ssl.load_verify_file(ca_file, ec);
    if (ec) return "cannot read the trusted certificates in " + ca_file + ": " + ec.message();
  }
  return std::nullopt;
}

bool Prepare(SSL* ssl, const std::string& host, std::string* error) {
  boost::system::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  // SNI carries host names only, never an address (and never host:port).
  if (not_an_address && !SSL_set_tlsext_host_name(ssl, host.c_str())) {
    if (error) *error = "cannot set the TLS server name " + host;
    return false;
  }
  return true;
}

std::function<bool(bool, asio::ssl::verify_context&)> Verifier(const std::string& host,
                                                               std::shared_ptr<Verdict> verdict) {
  // OpenSSL calls this for the certificates of the chain in turn; the host-name check only looks
  // at the server's own certificate and lets the others pass. The lambda shares ownership of the
  // verdict, so it can be written for as long as the callback exists.
  return [verdict = std::move(verdict), check = asio::ssl::host_name_verification(host)](
             bool preverified, asio::ssl::verify_context& ctx) mutable {
    if (!preverified) {
      // Keeps the first error, so a later one cannot hide the original cause.
      if (verdict->x509_error == 0) verdict->x509_error = X509_STORE_CTX_get_error(ctx.native_handle());
      return false;
    }
    if (!check(preverified, ctx)) {
      verdict->name_mismatch = true;
      return false;
    }
    return true;
  };
}

std::string Describe(const Verdict& verdict, const std::string& host, const std::string& fallback) {
  const std::string cert = "the certificate of " + host;
  // A chain error takes precedence over a name mismatch, and `fallback` is used only when neither
  // was recorded, for example when the handshake failed for another reason.
  switch (verdict.x509_error) {
    case 0:
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return cert + " is self-signed and not trusted (to accept it, name it in the CA-file setting)";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return cert + " was issued by an unknown certificate authority (to trust it, name the authority's " +
             "certificate in the CA-file setting)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return cert + " has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return cert + " is not valid yet (check the device's clock)";
    default:
      return cert + " was rejected: " + X509_verify_cert_error_string(verdict.x509_error);
  }
  if (verdict.name_mismatch) return cert + " does not name that host (host-name mismatch)";
  return fallback;
}

}  // namespace kt::tls
