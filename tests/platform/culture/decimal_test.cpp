/*
 * Checks Decimal arithmetic, comparison, rounding and conversion by parsing short texts, applying
 * one operation and comparing the outcome. Results are mostly compared through ToString rather
 * than operator==, because equality ignores trailing zeros while the text shows the scale, and the
 * scale is part of what these tests hold fixed. Inputs that have no Decimal result are expected to
 * throw a specific error type instead of saturating or wrapping. The tests share no state beyond
 * the parsing helper, so they can run in any order.
 */
#include "platform/culture/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/culture/culture.h"

namespace kt {
namespace {

// Parses with the invariant culture so that the literals below mean the same whatever culture is
// current. The scale written in the text is kept: "1.50" and "1.5" give equal values that print
// differently.
Decimal D(const char* text) { return Decimal::Parse(text, Culture::Invariant()); }

TEST(CultureDecimal, ArithmeticKeepsScaleTheWayDotNetDoes) {
  struct Case {
    char op;
    const char* a;
    const char* b;
    const char* expected;
  };
  // Products add the operand scales (1.5 * 1.0 has 1 + 1 places, so 1.50) and sums take the larger
  // scale (12.50 + 1 gives 13.50). Inexact quotients run to 28 places or to as many digits as the
  // 96-bit coefficient holds: -80 / 3 stops at 27 places because one more would need 30 digits.
  // The last rows show that digits which no longer fit are rounded half to even, so max - 0.5 ends
  // in 334.
  const Case cases[] = {
      {'*', "1.50", "1", "1.50"},
      {'*', "1.5", "1.0", "1.50"},
      {'*', "0.5", "0.5", "0.25"},
      {'+', "12.50", "1", "13.50"},
      {'+', "0.1", "0.2", "0.3"},
      {'-', "1", "1.00", "0.00"},
      {'-', "-1.5", "-2", "0.5"},
      {'+', "-1.5", "1", "-0.5"},
      {'/', "1", "3", "0.3333333333333333333333333333"},
      {'/', "2", "3", "0.6666666666666666666666666667"},
      {'/', "10", "3", "3.3333333333333333333333333333"},
      {'/', "-80", "3", "-26.666666666666666666666666667"},
      {'/', "12.50", "1000", "0.0125"},
      {'/', "1500", "1000", "1.5"},
      {'/', "1.00", "1", "1.00"},
      {'/', "1", "0.01", "100"},
      {'/', "1", "8", "0.125"},
      {'/', "0.0000000000000000000000000001", "2", "0.0000000000000000000000000000"},  // tie to even
      {'/', "0.0000000000000000000000000003", "2", "0.0000000000000000000000000002"},
      {'%', "5.5", "2", "1.5"},
      {'%', "-5.5", "2", "-1.5"},
      {'%', "5", "0.3", "0.2"},
      {'*', "0.0000000000000000000000000001", "0.1", "0.0000000000000000000000000000"},
      {'*', "0.0000000000000000000000000001", "0.5", "0.0000000000000000000000000000"},
      {'*', "0.0000000000000000000000000003", "0.5", "0.0000000000000000000000000002"},
      {'+', "79228162514264337593543950335", "0.4", "79228162514264337593543950335"},
      {'-', "79228162514264337593543950335", "0.5", "79228162514264337593543950334"},
      {'*', "7922816251426433759354395033.5", "10", "79228162514264337593543950335"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.op << " " << c.b);
    Decimal a = D(c.a), b = D(c.b), r;
    switch (c.op) {
      case '+': r = a + b; break;
      case '-': r = a - b; break;
      case '*': r = a * b; break;
      case '/': r = a / b; break;
      case '%': r = a % b; break;
    }
    EXPECT_EQ(r.ToString(), c.expected);
  }
  // A default Decimal is zero with scale 0. The first addition raises the scale to 1, and ten
  // exact steps end at "1.0"; the same loop in double would stop just below 1.
  Decimal sum;
  for (int i = 0; i < 10; ++i) sum += D("0.1");
  EXPECT_EQ(sum.ToString(), "1.0");
}

TEST(CultureDecimal, OverflowAndDivisionByZeroThrow) {
  const Decimal max = Decimal::MaxValue();
  EXPECT_EQ(max.ToString(), "79228162514264337593543950335");
  EXPECT_THROW(max + D("0.5"), OverflowError);  // rounds half to even: up past the top
  EXPECT_THROW(max + 1, OverflowError);
  EXPECT_THROW(max * 2, OverflowError);
  EXPECT_THROW(Decimal::MinValue() - 1, OverflowError);
  EXPECT_THROW(max / D("0.1"), OverflowError);
  // A zero divisor is recognised by value, so one written with decimals counts too.
  EXPECT_THROW(D("1") / D("0.00"), DivideByZeroError);
  EXPECT_THROW(D("1") % 0, DivideByZeroError);
  EXPECT_THROW(max.ToInt64(), OverflowError);
  // The last argument is the scale, which may not exceed 28.
  EXPECT_THROW(Decimal(1, 0, 0, false, 29), ArgumentError);
  static_assert(std::is_base_of_v<std::overflow_error, OverflowError>);
}

TEST(CultureDecimal, ComparesByValue) {
  EXPECT_EQ(D("1.5"), D("1.50"));
  // The minus and the scale of a parsed zero do not affect equality, and the IsNegative check
  // below shows that the sign is not kept at all.
  EXPECT_EQ(D("-0.00"), Decimal());
  EXPECT_LT(D("-1"), D("0.5"));
  EXPECT_LT(D("-2"), D("-1.99"));
  EXPECT_GT(D("0.0000000000000000000000000001"), Decimal());
  EXPECT_GT(Decimal::MaxValue(), Decimal::MinValue());
  EXPECT_EQ(D("-1.5").Sign(), -1);
  EXPECT_FALSE(D("-0.0").IsNegative());
}

TEST(CultureDecimal, Rounding) {
  using M = MidpointRounding;
  struct Case {
    const char* value;
    int decimals;
    M mode;
    const char* expected;
  };
  // The mode matters most at exact midpoints: 1.235 at two places becomes 1.24 and 1.225 becomes
  // 1.22 under ToEven, while 1.2345 lies below the midpoint and gives 1.23. The last row shows
  // that a negative value rounded to zero loses its minus.
  const Case cases[] = {
      {"2.5", 0, M::ToEven, "2"},
      {"3.5", 0, M::ToEven, "4"},
      {"2.5", 0, M::AwayFromZero, "3"},
      {"-2.5", 0, M::AwayFromZero, "-3"},
      {"1.2345", 2, M::ToEven, "1.23"},
      {"1.235", 2, M::ToEven, "1.24"},
      {"1.225", 2, M::ToEven, "1.22"},
      {"1.225", 2, M::AwayFromZero, "1.23"},
      {"1.50", 3, M::ToEven, "1.50"},  // already fewer decimals: unchanged
      {"-1.7", 0, M::ToZero, "-1"},
      {"-1.2", 0, M::ToNegativeInfinity, "-2"},
      {"1.2", 0, M::ToPositiveInfinity, "2"},
      {"-0.4", 0, M::AwayFromZero, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(D(c.value).Round(c.decimals, c.mode).ToString(), c.expected);
  }
  EXPECT_EQ(D("-1.7").Truncate().ToString(), "-1");
  EXPECT_EQ(D("-1.2").Floor().ToString(), "-2");
  EXPECT_EQ(D("1.2").Ceiling().ToString(), "2");
  // Floor leaves no decimals behind, even when the value was already whole.
  EXPECT_EQ(D("1.000").Floor().ToString(), "1");
  EXPECT_THROW(D("1").Round(29), ArgumentError);
}

TEST(CultureDecimal, ConversionsFromBinaryRoundToTheirPrecision) {
  struct Case {
    double value;
    const char* expected;
  };
  // A double is cut to 15 significant digits, which is why 0.1 converts to 0.1 and not to its long
  // binary expansion. 1e-30 is smaller than the last available place, 1e-28, and becomes zero.
  const Case doubles[] = {
      {0.1, "0.1"},
      {12.5, "12.5"},
      {2.675, "2.675"},
      {1.0 / 3, "0.333333333333333"},
      {123456789.123456789, "123456789.123457"},
      {1e20, "100000000000000000000"},
      {7.9e28, "79000000000000000000000000000"},
      {-1234.5, "-1234.5"},
      {1e-30, "0"},
      {-0.0, "0"},
      {1.23456789e-20, "0.0000000000000000000123456789"},
  };
  for (const auto& c : doubles) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Decimal(c.value).ToString(), c.expected);
  }
  // Floats keep 7 significant digits, so 16777216 turns into 16777220 although the float holds it
  // exactly.
  EXPECT_EQ(Decimal(0.1f).ToString(), "0.1");
  EXPECT_EQ(Decimal(1234.5678f).ToString(), "1234.568");
  EXPECT_EQ(Decimal(16777216.0f).ToString(), "16777220");
  // 7.93e28 lies just above the largest Decimal, about 7.9228e28, while 7.9e28 in the table above
  // still fits.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 7.93e28, -1e29, 1e300}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Decimal{bad}, OverflowError);
  }
  EXPECT_THROW(Decimal(std::numeric_limits<float>::infinity()), OverflowError);
}

TEST(CultureDecimal, ConversionsOut) {
  EXPECT_EQ(D("0.1").ToDouble(), 0.1);
  EXPECT_EQ(Decimal::MaxValue().ToDouble(), 7.922816251426434e28);
  EXPECT_EQ(D("0.1").ToFloat(), 0.1f);
  EXPECT_EQ(D("-1.9").ToInt64(), -1);
  // The fraction is dropped before the range is checked, so this value still fits although it lies
  // below the smallest int64.
  EXPECT_EQ(D("-9223372036854775808.7").ToInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_THROW(D("2147483648").ToInt32(), OverflowError);
  // The magnitude of this value has no positive int64 counterpart, so the conversion cannot simply
  // negate it in the signed type.
  EXPECT_EQ(Decimal(std::numeric_limits<int64_t>::min()).ToString(), "-9223372036854775808");
  EXPECT_EQ(Decimal(std::numeric_limits<uint64_t>::max()).ToString(), "18446744073709551615");
  EXPECT_EQ(Decimal(1250, 0, 0, false, 2).ToString(), "12.50");
  EXPECT_EQ(Decimal(1, 0, 0, true, 3).ToString(), "-0.001");
  // A zero coefficient loses its sign but keeps its scale.
  EXPECT_EQ(Decimal(0, 0, 0, true, 2).ToString(), "0.00");
  std::ostringstream os;
  os << D("-3.10");
  EXPECT_EQ(os.str(), "-3.10");
}

}  // namespace
}  // namespace kt
