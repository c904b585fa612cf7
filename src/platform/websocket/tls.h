// TLS for the socket clients (WebSocket and the Engine.IO polling transport):
// the client context (system trust store plus an optional CA file), peer and
// host-name verification, and a failed handshake told in words a person can
// act on (self-signed, unknown authority, host-name mismatch, expired).
// Asio's SSL layer and OpenSSL only; no Beast.
#pragma once

#include <utility>  // must precede asio with g++ 12 in C++20 (std::exchange)

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kt::tls {

// What verification found wrong, filled in by the verify callback.
struct Verdict {
  int x509_error = 0;  // X509_V_ERR_*; 0 when the chain was trusted
  bool name_mismatch = false;
};

// A client context: TLS 1.2 or newer, the system's trusted certificates and
// those of `ca_file` (when not empty). The error text when the file cannot be read.
std::optional<std::string> Configure(boost::asio::ssl::context& ssl, const std::string& ca_file);

// Sends SNI when `host` is a name. Returns false (with the reason in *error)
// when the stream cannot be set up.
bool Prepare(SSL* ssl, const std::string& host, std::string* error);
// The callback for stream.set_verify_callback; records what failed in `verdict`.
std::function<bool(bool, boost::asio::ssl::verify_context&)> Verifier(const std::string& host,
                                                                       std::shared_ptr<Verdict> verdict);

// "the certificate of HOST is self-signed ..." and so on; `fallback` (the
// library's message) when verification found nothing wrong.
std::string Describe(const Verdict& verdict, const std::string& host, const std::string& fallback);

}  // namespace kt::tls
