#include "boot/core/version_helper.h"

#include <vector>

namespace {
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string VersionHelper::FormatVersion(const std::string& version, int leng, const std::string& defaultValue) {
  size_t b = 0, e = version.size();
  while (b < e && IsSpace(static_cast<unsigned char>(version[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(version[e - 1]))) --e;
  std::string trimmed = version.substr(b, e - b);

  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = trimmed.find('.', start);
    parts.push_back(trimmed.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (leng < 0) leng = 0;
  auto n = static_cast<size_t>(leng);
  if (parts.size() > n) parts.resize(n);
  while (parts.size() < n) parts.push_back(defaultValue);

  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

bool VersionHelper::CompareVersion(const std::string& v1, const std::string& v2, int leng) {
  return FormatVersion(v1, leng, "0") == FormatVersion(v2, leng, "0");
}
