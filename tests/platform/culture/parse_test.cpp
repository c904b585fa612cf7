/*
 * Checks how culture-dependent text is read as double, float, Decimal and integers, and which
 * texts are refused. Double tables run every text under two style sets, so one row shows what the
 * wider set adds. The TryParse functions report failure through an absent value, while the Parse
 * functions throw, with FormatError for text that is not a number and OverflowError for a number
 * that does not fit. Decimal results are compared as text so that their scale is checked too.
 */
#include "platform/culture/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/engine/errors.h"

namespace kt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A plain number that no row expects as a result. NaN could not serve here, since it never
// compares equal to itself, and infinity is a valid outcome in the tables.
constexpr double kFail = -12345.678;  // marks "does not parse" in the tables

struct Case {
  const char* text;
  double expected_default;  // Float | AllowThousands
  double expected_any;      // NumberStyles::Any
};

// Reads every text twice, with the default float styles and with Any. An absent result is replaced
// by kFail, so success and failure go through the same comparison.
void ExpectAll(const char* culture, std::initializer_list<Case> cases) {
  const Culture& c = Culture::Get(culture);
  for (const auto& x : cases) {
    SCOPED_TRACE(testing::Message() << culture << " \"" << x.text << "\"");
    auto d = TryParseDouble(x.text, kFloatStyles, c);
    auto a = TryParseDouble(x.text, NumberStyles::Any, c);
    EXPECT_EQ(d.value_or(kFail), x.expected_default);
    EXPECT_EQ(a.value_or(kFail), x.expected_any);
  }
}

TEST(CultureParse, DoubleStylesInEnUs) {
  // Any adds currency symbols, parentheses for negatives and a trailing sign, but one number may
  // carry just one sign and one symbol, so "-5-" and "$$1" fail. Magnitudes outside the range of
  // double are not failures: 1e400 becomes infinity and 1e-400 becomes 0.
  ExpectAll("en-US", {
                         {"1,234.50", 1234.5, 1234.5},
                         {"  -12.5e3 ", -12500, -12500},
                         {"+.5", 0.5, 0.5},
                         {"1,2,3", 123, 123},  // group spacing is not checked
                         {"1.2.3", kFail, kFail},
                         {",123", kFail, kFail},
                         {"1e", kFail, kFail},
                         {"1e+", kFail, kFail},
                         {".", kFail, kFail},
                         {"", kFail, kFail},
                         {"   ", kFail, kFail},
                         {"(5)", kFail, -5},
                         {"(5", kFail, kFail},
                         {"5)", kFail, kFail},
                         {"5-", kFail, -5},
                         {"-5-", kFail, kFail},
                         {"- 5", kFail, kFail},
                         {"$ 1,234,567.50", kFail, 1234567.5},
                         {"-$1,234.50", kFail, -1234.5},
                         {"1,234.50$", kFail, 1234.5},
                         {"$$1", kFail, kFail},
                         {"12.5K", kFail, kFail},
                         {"1234567.50", 1234567.5, 1234567.5},
                         {"0x10", kFail, kFail},
                         {"1e400", kInf, kInf},
                         {"-1e400", -kInf, -kInf},
                         {"1e-400", 0, 0},
                         {"Infinity", kInf, kInf},
                         {"-infinity", -kInf, -kInf},
                         {"\u221e", kInf, kInf},
                         {" -\u221e ", -kInf, -kInf},
                     });
  EXPECT_TRUE(std::isnan(ParseDouble("NaN")));
  EXPECT_TRUE(std::isnan(ParseDouble("nan")));
  // Negative zero compares equal to zero, so the sign bit has to be checked directly.
  EXPECT_TRUE(std::signbit(ParseDouble("-0")));
}

TEST(CultureParse, DoublesRoundCorrectly) {
  EXPECT_EQ(ParseDouble("0.1"), 0.1);
  EXPECT_EQ(ParseDouble("9007199254740993"), 9007199254740992.0);  // tie to even
  EXPECT_EQ(ParseDouble("2.2250738585072014e-308"), std::numeric_limits<double>::min());
  // Digits and exponent must be combined before the range is judged: 1 followed by 400 zeros is
  // too large for a double alone, but e-400 brings it back to 1. The next line does the same from
  // the small side.
  EXPECT_EQ(ParseDouble("1" + std::string(400, '0') + "e-400"), 1.0);
  EXPECT_EQ(ParseDouble("0." + std::string(500, '0') + "1e501"), 1.0);
  EXPECT_EQ(ParseFloat("0.1"), 0.1f);
  EXPECT_EQ(ParseFloat("1e39"), std::numeric_limits<float>::infinity());
}

TEST(CultureParse, CommaAndSpaceCultures) {
  // "1,2,3" reads as 123 in en-US, but the comma is the decimal separator here, so a second one
  // makes the text invalid.
  ExpectAll("id-ID", {
                         {"1.234,50", 1234.5, 1234.5},
                         {"12,5", 12.5, 12.5},
                         {"1.234.567.50", 123456750, 123456750},  // points group, whatever their spacing
                         {"1,2,3", kFail, kFail},
                         {"Rp1.234,50", kFail, 1234.5},
                     });
  // fr-FR groups with a narrow no-break space; a typed space reads the same.
  ExpectAll("fr-FR", {{"1\u202f234,5", 1234.5, 1234.5}, {"1 234,5", 1234.5, 1234.5}, {"1 234 €", kFail, 1234}});
  // sv-SE writes U+2212 for minus and takes the hyphen too.
  ExpectAll("sv-SE", {{"\u22125", -5, -5}, {"-5", -5, -5}});
}

TEST(CultureParse, ParseThrowsFormatErrorQuotingTheText) {
  // The message itself is examined, which is why the error is caught here instead of using
  // EXPECT_THROW.
  try {
    ParseDouble("12abc");
    FAIL() << "no error";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("'12abc'"), std::string::npos);
  }
  EXPECT_THROW(ParseDecimal("1.2.3"), FormatError);
  EXPECT_THROW(ParseInt64("abc"), FormatError);
}

TEST(CultureParse, DecimalsKeepScaleAndRoundHalfToEven) {
  struct DecCase {
    const char* text;
    const char* expected;  // Decimal::ToString
  };
  // Digits that do not fit 96 bits or 28 places are rounded half to even: ...789.5 goes up to
  // ...790 and ...788.5 stays at ...788. Digits beyond the tie still count, so 5e-29 becomes zero
  // while 5.1e-29 rounds up to 1e-28.
  const DecCase cases[] = {
      {"1.50", "1.50"},
      {" -0.00 ", "0.00"},
      {"1,234.5", "1234.5"},
      {"007", "7"},
      {"0.0001", "0.0001"},
      {"5-", "-5"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"-79228162514264337593543950335", "-79228162514264337593543950335"},
      {"1.0000000000000000000000000000001", "1.0000000000000000000000000000"},
      {"12345678901234567890123456789.5", "12345678901234567890123456790"},
      {"12345678901234567890123456788.5", "12345678901234567890123456788"},
      {"0.00000000000000000000000000005", "0.0000000000000000000000000000"},
      {"0.000000000000000000000000000051", "0.0000000000000000000000000001"},
      {"0.0000000000000000000000000000000000000001", "0.0000000000000000000000000000"},
      {"3.14159265358979323846264338327950288", "3.1415926535897932384626433833"},
  };
  const Culture& us = Culture::Get("en-US");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text, NumberStyles::Number, us).ToString(), c.expected);
  }
  EXPECT_THROW(ParseDecimal("79228162514264337593543950336"), OverflowError);
  // A tie next to the odd maximum rounds up to the even neighbour, which is already out of range.
  EXPECT_THROW(ParseDecimal("79228162514264337593543950335.5"), OverflowError);
  // TryParseDecimal reports overflow as an absent value and does not throw.
  EXPECT_EQ(TryParseDecimal("1e300", NumberStyles::Float), std::nullopt);
  EXPECT_EQ(TryParseDecimal("1e3"), std::nullopt);  // Number style has no exponent
  EXPECT_EQ(ParseDecimal("1.5e3", NumberStyles::Float).ToString(), "1500");
  // The exponent shifts the scale, not the digits: 150e-2 keeps 150 with two places and prints
  // 1.50, while 1.5e3 needs no places and prints 1500.
  EXPECT_EQ(ParseDecimal("150e-2", NumberStyles::Float).ToString(), "1.50");
  EXPECT_EQ(Decimal::Parse("1.234,50", Culture::Get("de-DE")).ToString(), "1234.50");
  EXPECT_EQ(Decimal::TryParse("x"), std::nullopt);
}

TEST(CultureParse, Integers) {
  EXPECT_EQ(TryParseInt32(" 42 "), 42);
  EXPECT_EQ(TryParseInt32("-42"), -42);
  EXPECT_EQ(TryParseInt16("-32768"), int16_t{-32768});
  EXPECT_EQ(TryParseInt16("32768"), std::nullopt);
  EXPECT_EQ(TryParseInt32("1,000"), std::nullopt);  // Integer style: no groups
  EXPECT_EQ(TryParseInt32("1,000", NumberStyles::Number), 1000);
  // A fraction of zeros is accepted for an integer. A nonzero one, as in 12.5 below, is refused,
  // and ParseInt64 reports it as OverflowError and not as FormatError.
  EXPECT_EQ(TryParseInt32("12.00", NumberStyles::Number), 12);
  EXPECT_EQ(TryParseInt32("True"), std::nullopt);
  EXPECT_EQ(TryParseInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TryParseInt64("9223372036854775808"), std::nullopt);
  EXPECT_THROW(ParseInt64("9223372036854775808"), OverflowError);
  EXPECT_THROW(ParseInt64("12.5", NumberStyles::Number), OverflowError);
  EXPECT_EQ(ParseInt64("1e3", NumberStyles::Float), 1000);
}

}  // namespace
}  // namespace kt
