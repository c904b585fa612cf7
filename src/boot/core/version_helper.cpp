/*
 * Brings version texts to a fixed depth so they can be compared: at depth 2 with "0" as padding,
 * "1.2.7" becomes "1.2" and "1" becomes "1.0".
 */
#include "boot/core/version_helper.h"

#include <vector>

#include "boot/core/text.h"

std::string VersionHelper::FormatVersion(const std::string& version, int leng, const std::string& defaultValue) {
  std::vector<std::string> parts = Kelto::Text::Split(Kelto::Text::Trim(version), '.');
  // At depth zero or below the result is empty, so CompareVersion finds any two versions equal.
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
