// Dotted version texts normalised to a fixed number of parts and compared as
// text at that depth (the content manifest's application version against the
// running build's, first two parts only).
#pragma once

#include <string>
#pragma GCC visibility push(default)

class VersionHelper {
 public:
  // Trims white space at both ends, splits at every "." (empty parts remain),
  // keeps the first `leng` parts or pads with `defaultValue`, joins with ".".
  static std::string FormatVersion(const std::string& version, int leng, const std::string& defaultValue);
  // Equal at depth `leng` after formatting both with "0" as padding; exact,
  // case-sensitive text comparison (a newer and an older version both give false).
  static bool CompareVersion(const std::string& v1, const std::string& v2, int leng);
};
#pragma GCC visibility pop
