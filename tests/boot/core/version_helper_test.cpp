/*
 * Checks that version text is cut or padded to a given number of dot-separated parts and that two
 * versions are equal at a given depth.
 */
#include "boot/core/version_helper.h"

#include <gtest/gtest.h>

namespace {

struct FormatCase {
  const char* version;
  int leng;
  const char* want;
};

TEST(VersionHelper, FormatVersion) {
  // Outer white space is dropped but empty parts count: "1..2" at 2 gives "1" and "", hence "1.",
  // and "" is one empty part padded to ".0".
  const FormatCase cases[] = {
      {"1.2.3", 2, "1.2"}, {"1", 2, "1.0"}, {" 1.2 ", 3, "1.2.0"}, {"1..2", 2, "1."},
      {"", 2, ".0"},       {"1.2", 0, ""},  {"1.2", 2, "1.2"},     {"\t3.4.5\n", 3, "3.4.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionHelper::FormatVersion(c.version, c.leng, "0"), c.want) << c.version;
  EXPECT_EQ(VersionHelper::FormatVersion("7", 3, "x"), "7.x.x");
}

TEST(VersionHelper, CompareVersionAtDepthTwo) {
  EXPECT_TRUE(VersionHelper::CompareVersion("1.2.7", "1.2.0", 2));
  // Parts are compared as text, not as numbers, so "2" and "02" differ; the last case shows that
  // letter case counts too.
  EXPECT_FALSE(VersionHelper::CompareVersion("1.2", "1.02", 2));
  EXPECT_TRUE(VersionHelper::CompareVersion("1", "1.0", 2));
  EXPECT_FALSE(VersionHelper::CompareVersion("2.0", "1.9", 2));
  EXPECT_FALSE(VersionHelper::CompareVersion("1.2a", "1.2A", 2));
}

}  // namespace
