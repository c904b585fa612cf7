// Absolute URLs of the socket clients: scheme://host[:port][/path][?query].
//
// Only what the WebSocket and Socket.IO clients need: a lower-cased scheme and
// host, IPv6 literals in brackets, an explicit or default port, the path and the
// query as written (no percent-decoding; bytes beyond ASCII percent-encoded). User info ("user:pass@") is refused so
// that credentials never ride along in a URL that ends up in logs; a fragment is
// dropped. Pure value type, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#pragma GCC visibility push(default)

namespace kt {

struct Uri {
  std::string scheme;  // lower case, without "://"
  std::string host;    // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;  // explicit, or the scheme's default (0 when it has none)
  bool explicit_port = false;
  std::string path;   // "" or starting with '/'
  std::string query;  // without '?'

  // nullopt, with the reason in *error, when `text` is not an absolute URL.
  static std::optional<Uri> Parse(std::string_view text, std::string* error = nullptr);
  static std::uint16_t DefaultPort(std::string_view scheme);

  bool IsIpv6() const { return host.find(':') != std::string::npos; }
  // "host" or "[v6]", with ":port" when the port is not the scheme's default:
  // the Host header of a request.
  std::string Authority() const;
  // Path (at least "/") and query: the request target.
  std::string Target() const;
  std::string ToString() const;

  bool operator==(const Uri&) const = default;
};

}  // namespace kt
#pragma GCC visibility pop
