/*
 * Builds three P-256 certificates with OpenSSL and writes them as PEM files in a folder of their
 * own. The constructor does all the work: it fixes the paths, makes the self-signed pair, then the
 * authority, whose name and key go into signing the server certificate. The authority's key is
 * never written to disk, so no further certificates can be issued from the files. The destructor
 * removes the folder.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>
#include <utility>

namespace kt::test {
namespace {

// Selects the set of extensions; who signs is decided by the issuer arguments instead.
enum class Kind { SelfSigned, Authority, Server };

// With a null issuer and issuer_key the certificate names itself as issuer and is signed with its
// own key; pass both or neither. The caller frees the result.
X509* MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, Kind kind, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from a minute ago until an hour from now, which tolerates a slightly different clock.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificates are issuer and subject; a self-signed
  // one is both.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  using Extensions = std::vector<std::pair<int, const char*>>;
  // A self-signed certificate that is to be trusted as it stands must be allowed to sign.
  Extensions extensions = kind == Kind::Authority
                              ? Extensions{{NID_basic_constraints, "critical,CA:TRUE"},
                                           {NID_key_usage, "critical,keyCertSign,cRLSign"}}
                          : kind == Kind::SelfSigned
                              ? Extensions{{NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "CA:TRUE"}}
                              : Extensions{{NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "CA:FALSE"}};
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Done last, since changing a field afterwards would invalidate the signature.
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

void Write(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void Write(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  // No cipher and no passphrase: the key is stored unencrypted, so a server can load it without a
  // prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCertificates::TestCertificates() {
  static std::atomic<int> counter{0};
  // Process id plus counter gives each object its own folder, also when tests run in parallel.
  dir = std::filesystem::temp_directory_path() /
        ("kt_tls_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  self_signed_cert = (dir / "self.pem").string();
  self_signed_key = (dir / "self.key").string();
  ca_cert = (dir / "ca.pem").string();
  server_cert = (dir / "server.pem").string();
  server_key = (dir / "server.key").string();

  // The self-signed one is its own authority, as a development server's is.
  EVP_PKEY* self_key = EVP_EC_gen("P-256");
  X509* self = MakeCertificate(self_key, "localhost", nullptr, nullptr, Kind::SelfSigned, 1);
  Write(self_signed_cert, self);
  Write(self_signed_key, self_key);

  EVP_PKEY* authority_key = EVP_EC_gen("P-256");
  X509* authority = MakeCertificate(authority_key, "ktshell test authority", nullptr, nullptr, Kind::Authority, 2);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // The authority has to exist first: its subject becomes the issuer name here and its key makes
  // the signature.
  X509* server = MakeCertificate(key, "localhost", authority, authority_key, Kind::Server, 3);
  Write(ca_cert, authority);
  Write(server_cert, server);
  Write(server_key, key);

  // Each certificate holds its own reference to its public key, so certificates and keys can be
  // freed in either order.
  for (X509* x : {self, authority, server}) X509_free(x);
  for (EVP_PKEY* k : {self_key, authority_key, key}) EVP_PKEY_free(k);
}

TestCertificates::~TestCertificates() {
  // Taking an error_code stops a failed removal from throwing in the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace kt::test
