#include "platform/culture/format.h"
#include <gtest/gtest.h>
namespace kt { namespace {
TEST(CultureFormat, Smoke) { EXPECT_EQ(FormatNumber(1234.5, "N"), "1,234.50"); }
}}
