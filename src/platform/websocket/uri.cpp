/*
 * Splits a URL into scheme, host, port, path and query, and puts the parts back together in the
 * forms a client needs. Parse checks and normalises the text from left to right and stops at the
 * first problem, with a reason for the caller. Authority, Target and ToString build their text
 * from the stored fields and differ in how they treat the port and an empty path.
 */
#include "platform/websocket/uri.h"

#include <algorithm>
#include <cctype>

namespace kt {
namespace {

bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// The cast matters: passing a negative char to tolower is undefined behaviour.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool SchemeChar(char c, bool first) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

bool HostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// Bytes beyond ASCII (UTF-8 text typed into a path or query) go on the wire
// percent-encoded, as a browser sends them; what is already encoded stays.
std::string EncodeNonAscii(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      // Each byte is encoded by itself, so a two-byte UTF-8 character C3 A9 becomes %C3%A9.
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

bool Ipv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

}  // namespace

// Returns 0 for other schemes. Parse still accepts those, and their port stays 0 unless the URL
// names one.
std::uint16_t Uri::DefaultPort(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  return 0;
}

std::optional<Uri> Uri::Parse(std::string_view text, std::string* error) {
  auto bad = [&](std::string why) -> std::optional<Uri> {
    Fail(error, "invalid URL \"" + std::string(text) + "\": " + why);
    return std::nullopt;
  };
  // Done first and over the whole text, so no line break can reach a request line or header built
  // from the parts.
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return bad("it contains a space or a control character");
  }
  Uri uri;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return bad("expected scheme://host");
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return bad("the scheme has an invalid character");
    uri.scheme.push_back(Lower(text[i]));
  }
  std::string_view rest = text.substr(colon + 3);
  // npos is the largest size_t, so a delimiter that is absent never wins the minimum. If all three
  // are absent, the authority is the whole rest.
  size_t end = std::min({rest.find('/'), rest.find('?'), rest.find('#')});
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  // Only the authority is searched; an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos)
    return bad("user names and passwords in URLs are not supported");
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address lacks its closing ']'");
    std::string_view v6 = authority.substr(1, close - 1);
    if (v6.empty() || !std::all_of(v6.begin(), v6.end(), Ipv6Char) || v6.find(':') == std::string_view::npos)
      return bad("the IPv6 address is malformed");
    for (char c : v6) uri.host.push_back(Lower(c));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after the IPv6 address");
      port_text = after.substr(1);
      uri.explicit_port = true;
    }
  } else {
    // The first colon ends the host, so an IPv6 address needs brackets: "fe80::1" would give host
    // "fe80" and port text ":1", which is refused below.
    size_t pc = authority.find(':');
    std::string_view host = authority.substr(0, pc);
    if (pc != std::string_view::npos) {
      port_text = authority.substr(pc + 1);
      uri.explicit_port = true;
    }
    if (!std::all_of(host.begin(), host.end(), HostChar)) return bad("the host name has an invalid character");
    for (char c : host) uri.host.push_back(Lower(c));
  }
  if (uri.host.empty()) return bad("the host is missing");

  if (uri.explicit_port) {
    if (port_text.empty()) {
      uri.explicit_port = false;  // "host:" means the default port
    } else {
      // The limit of five digits keeps stoul in range; values such as 70000 pass here and fail the
      // range check below.
      if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                               [](char c) { return c >= '0' && c <= '9'; }))
        return bad("the port is not a number");
      unsigned long p = std::stoul(std::string(port_text));
      if (p == 0 || p > 65535) return bad("the port is outside 1..65535");
      uri.port = static_cast<std::uint16_t>(p);
    }
  }
  if (!uri.explicit_port) uri.port = DefaultPort(uri.scheme);

  // The fragment is cut before looking for '?', so a question mark inside it is not taken for a
  // query.
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  uri.path = EncodeNonAscii(rest.substr(0, q));
  if (q != std::string_view::npos) uri.query = EncodeNonAscii(rest.substr(q + 1));
  return uri;
}

namespace {
// Built by appending: g++ 12 warns falsely (-Wrestrict) on "[" + string + "]" in optimised builds.
std::string HostText(const std::string& host, bool ipv6) {
  if (!ipv6) return host;
  std::string out = "[";
  out += host;
  out += ']';
  return out;
}
}  // namespace

std::string Uri::Authority() const {
  std::string out = HostText(host, IsIpv6());
  if (port != 0 && port != DefaultPort(scheme)) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

// An HTTP request target cannot be empty, so an empty path becomes "/"; ToString leaves it empty.
std::string Uri::Target() const {
  std::string out = path.empty() ? "/" : path;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string Uri::ToString() const {
  std::string out = scheme;
  out += "://";
  out += HostText(host, IsIpv6());
  // Follows what the URL said, not whether the port is the default one.
  if (explicit_port) {
    out += ':';
    out += std::to_string(port);
  }
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

}  // namespace kt
