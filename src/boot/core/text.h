// Small text helpers with the exact rules the boot and content code rely on:
// white space is ASCII space, tab, line feed, carriage return, form feed and
// vertical tab; splitting keeps empty parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#pragma GCC visibility push(default)

namespace Kelto::Text {

inline bool IsWhiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsWhiteSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsWhiteSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Every separator splits; "a,,b" gives "a", "", "b" and "" gives one empty part.
inline std::vector<std::string> Split(std::string_view s, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(separator, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace Kelto::Text
#pragma GCC visibility pop
