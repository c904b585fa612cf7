// Host texts as users write them: a name, an IPv4 literal, or an IPv6 literal
// with or without the brackets URLs put around it ("[::1]" and "::1" are the
// same host). Every client that resolves a host goes through HostLiteral first.
#pragma once

#include <string>
#include <string_view>
#pragma GCC visibility push(default)

namespace kt {

// The host without the brackets of a bracketed IPv6 literal; anything else unchanged.
inline std::string HostLiteral(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The host as it goes into a URL or a "host:port" text: an IPv6 literal in brackets.
inline std::string HostForUrl(std::string_view host) {
  std::string bare = HostLiteral(host);
  return bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
}

}  // namespace kt
#pragma GCC visibility pop
