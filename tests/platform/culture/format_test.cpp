/*
 * Checks that numbers turn into the expected text for standard formats, custom patterns and
 * composite strings, across several cultures and numeric types. Most double cases go through a
 * table helper that names a culture explicitly, while a few tests set a current culture and call
 * the overloads without one. The double, float, integer and Decimal tests are kept apart because
 * the argument type decides rounding, hexadecimal width and whether a negative zero can appear.
 * Bad specifiers and malformed items must throw FormatError instead of producing partial text.
 */
#include "platform/culture/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/engine/errors.h"

namespace kt {
namespace {

struct DoubleCase {
  double value;
  const char* format;
  const char* expected;
};

// Looks the culture up once, then formats each row. Row values are stored as double, so a literal
// such as 5 or 1234567 in these tables tests the double path and not the integer one. The trace
// names the culture, value and format, since a failure inside the loop would otherwise not tell
// which row it came from.
void ExpectAll(const char* culture, std::initializer_list<DoubleCase> cases) {
  const Culture& c = Culture::Get(culture);
  for (const auto& x : cases) {
    SCOPED_TRACE(testing::Message() << culture << " " << x.value << " \"" << x.format << "\"");
    EXPECT_EQ(FormatNumber(x.value, x.format, c), x.expected);
  }
}

TEST(CultureFormat, DoubleStandardFormatsRoundTheExactValue) {
  // G turns to exponent form when the exponent reaches the precision: 1234.5678 has exponent 3, so
  // G6 prints it plainly and G3 gives 1.23E+03. E writes at least three exponent digits where G
  // writes two. A negative value that rounds to zero keeps its minus for doubles, unlike the
  // Decimal cases further down.
  ExpectAll("en-US", {
                         {1234.5, "N", "1,234.50"},
                         {-1234.5, "N1", "-1,234.5"},
                         {1e21, "N0", "1,000,000,000,000,000,000,000"},
                         {0.125, "F2", "0.13"},  // an exact tie: away from zero
                         {2.675, "F2", "2.67"},  // binary 2.67499999...
                         {1.005, "F2", "1.00"},
                         {0.1, "F20", "0.10000000000000000555"},
                         {-0.001, "F2", "-0.00"},
                         {1234.5, "F", "1234.50"},
                         {0.4567, "P2", "45.67%"},
                         {-0.4567, "P1", "-45.7%"},
                         {1.0, "P0", "100%"},
                         {1234.5, "C", "$1,234.50"},
                         {-1234.5, "C0", "-$1,235"},
                         {123.456, "E2", "1.23E+002"},
                         {123.456, "e", "1.234560e+002"},
                         {0.0, "E1", "0.0E+000"},
                         {1234.5678, "G6", "1234.57"},
                         {1234.5678, "G3", "1.23E+03"},
                         {0.000012345, "G3", "1.23E-05"},
                     });
}

TEST(CultureFormat, DoubleGeneralIsShortestRoundTrip) {
  ExpectAll("en-US", {
                         {0.1, "", "0.1"},
                         {1.0 / 3, "", "0.3333333333333333"},
                         {0.1 + 0.2, "G", "0.30000000000000004"},
                         {1e14, "", "100000000000000"},
                         {1e15, "", "1E+15"},
                         {1.5e300, "R", "1.5E+300"},
                         {0.0001, "", "0.0001"},
                         {0.00001, "", "1E-05"},
                         {-2.5, "g", "-2.5"},
                         {0.0, "", "0"},
                         {-0.0, "", "-0"},
                         {std::numeric_limits<double>::quiet_NaN(), "0.00", "NaN"},
                         {std::numeric_limits<double>::infinity(), "N", "\u221e"},
                         {-std::numeric_limits<double>::infinity(), "", "-\u221e"},
                     });
  EXPECT_EQ(FormatNumber(-std::numeric_limits<double>::infinity(), "", Culture::Invariant()), "-Infinity");
  // Floats turn to exponent form earlier than doubles, but not when the digits are needed:
  // 16777216 has eight significant digits and prints in full, while 1e7 has one and does not.
  EXPECT_EQ(FormatNumber(1e7f), "1E+07");
  EXPECT_EQ(FormatNumber(16777216.0f), "16777216");
  // The value must be formatted as a float: widened to double first, its shortest form would be
  // 0.10000000149011612.
  EXPECT_EQ(FormatNumber(0.1f), "0.1");
}

TEST(CultureFormat, DoubleCustomFormats) {
  // Commas after the last integer digit divide by a thousand apiece: 1234567 under "#,##0,K"
  // becomes 1234.567 and prints 1,235K, and two commas give 1.2M. A negative section supplies its
  // own marks, so -5 prints as (5) without a minus. The # placeholder writes nothing for a zero
  // digit, which is why 0.4 under "#" yields no text, while 0 forces a digit.
  ExpectAll("en-US", {
                         {1234567.891, "#,##0.00", "1,234,567.89"},
                         {0.005, "#,##0.00", "0.01"},
                         {1234.5, "#,##0", "1,235"},
                         {999.5, "#,##0", "1,000"},
                         {-1234.5, "#,##0", "-1,235"},
                         // Custom formats see 15 significant digits first.
                         {2.675, "0.00", "2.68"},
                         {1.005, "#,##0.00", "1.01"},
                         {0.125, "0.00", "0.13"},
                         {1234.5, "0.###", "1234.5"},
                         {1234.0, "0.###", "1234"},
                         {1234.5, "0.000", "1234.500"},
                         {12.3, "00000", "00012"},
                         {0.5, "#", "1"},
                         {0.4, "#", ""},
                         {0.4, "0", "0"},
                         {0.256, "0.0%", "25.6%"},
                         {0.0123, "0.0\u2030", "12.3\u2030"},
                         {1234567, "#,##0,K", "1,235K"},
                         {1234567, "0,,.0M", "1.2M"},
                         {1234.5, "'$'#,##0.00", "$1,234.50"},
                         {1234.5, "\"x=\"0", "x=1235"},
                         {5, "\\#0", "#5"},
                         {1234.5, "0.00E+00", "1.23E+03"},
                         {0.00012, "0.0e0", "1.2e-4"},
                         {-5, "0;(0)", "(5)"},
                         {5, "0;(0)", "5"},
                         {0, "0;(0);zero", "zero"},
                         {-0.001, "0.00;(0.00);zero", "zero"},  // rounds to zero: third section
                         {-0.001, "0.00", "-0.00"},
                         {-0.0, "0.00", "-0.00"},
                     });
}

TEST(CultureFormat, CommaDecimalCulturesUseTheirSeparatorsAndPatterns) {
  // In a custom pattern the comma and the point stand for grouping and decimals, not for literal
  // characters, so the same "#,##0.00" prints 1.234,50 here.
  ExpectAll("id-ID", {
                         {1234.5, "N", "1.234,50"},
                         {1234.5, "#,##0.00", "1.234,50"},
                         {1234567.891, "#,##0", "1.234.568"},
                         {0.4567, "P2", "45,67%"},
                         {1234.5, "C", "Rp1.234,50"},
                         {-1234.5, "C", "-Rp1.234,50"},
                         {1.5, "0.00", "1,50"},
                         {1.5, "", "1,5"},
                     });
  // The culture also decides where the symbol goes and whether a space separates it, as the
  // percent and euro rows show.
  ExpectAll("de-DE", {
                         {1234.5, "N", "1.234,50"},
                         {0.4567, "P2", "45,67 %"},
                         {-0.4567, "P2", "-45,67 %"},
                         {1234.5, "C", "1.234,50 \u20ac"},
                         {-1234.5, "C", "-1.234,50 \u20ac"},
                         {123.456, "E2", "1,23E+002"},
                     });
  ExpectAll("fr-FR", {{1234.5, "N", "1\u202f234,50"}});
  // Group sizes come from the culture as well: the last three digits form one group and the digits
  // before them go in pairs, with both N0 and the custom pattern.
  ExpectAll("en-IN", {{1234567, "N0", "12,34,567"}, {1234567, "#,##0", "12,34,567"}});
  ExpectAll("", {{0.4567, "P2", "45.67 %"}, {1234.5, "C", "\u00a41,234.50"}, {-1234.5, "C", "(\u00a41,234.50)"}});
}

TEST(CultureFormat, ProgressTexts) {
  const Culture& us = Culture::Get("en-US");
  // A download's progress arrives as a float.
  EXPECT_EQ(FormatNumber(0.4567f * 100, "F1", us), "45.7");
  // P multiplies by 100 itself, so it takes the raw fraction, whereas F1 above is given a value
  // that was already scaled.
  EXPECT_EQ(FormatNumber(0.4567f, "P2", us), "45.67%");
  EXPECT_EQ(FormatNumber(1.0f, "P2", us), "100.00%");
  EXPECT_EQ(FormatNumber(0.0f, "F1", us), "0.0");
}

TEST(CultureFormat, Integers) {
  const Culture& us = Culture::Get("en-US");
  // Hexadecimal shows the two's complement at the width of the argument's own type: -1 gives 8
  // digits as int32, 16 as int64 and 4 as int16. Widening an argument before formatting would
  // change this text.
  EXPECT_EQ(FormatNumber(int32_t{-1}, "X", us), "FFFFFFFF");
  EXPECT_EQ(FormatNumber(int64_t{-1}, "X", us), "FFFFFFFFFFFFFFFF");
  // The case of the specifier sets the case of the digits, and the number after it is a minimum
  // width filled with zeros.
  EXPECT_EQ(FormatNumber(int32_t{255}, "x4", us), "00ff");
  EXPECT_EQ(FormatNumber(int32_t{42}, "D5", us), "00042");
  // The width of D counts digits, so the minus comes on top of the five.
  EXPECT_EQ(FormatNumber(int32_t{-42}, "D5", us), "-00042");
  EXPECT_EQ(FormatNumber(int32_t{1234567}, "N0", us), "1,234,567");
  EXPECT_EQ(FormatNumber(int32_t{1234567}, "N", us), "1,234,567.00");
  EXPECT_EQ(FormatNumber(int32_t{1234567}, "G3", us), "1.23E+06");
  // Negating this value in int64 would overflow, so its magnitude has to be handled as unsigned.
  EXPECT_EQ(FormatNumber(std::numeric_limits<int64_t>::min(), "", us), "-9223372036854775808");
  EXPECT_EQ(FormatNumber(std::numeric_limits<uint64_t>::max(), "N0", us), "18,446,744,073,709,551,615");
  EXPECT_EQ(FormatNumber(int32_t{5}, "P0", us), "500%");
  EXPECT_EQ(FormatNumber(int32_t{0}, "0.00", us), "0.00");
  EXPECT_EQ(FormatNumber(int32_t{-1}, "#", us), "-1");
  EXPECT_EQ(FormatNumber(int32_t{1500}, "#,##0", Culture::Get("id-ID")), "1.500");
  EXPECT_EQ(FormatNumber(int16_t{-1}, "X", us), "FFFF");
  // Where int64_t is long, long long is a separate type, and this call must still resolve without
  // ambiguity.
  EXPECT_EQ(FormatNumber(1234LL, "N0", us), "1,234");
  // Composite formatting has to remember the argument's original width too: an int16 stored as int
  // would print FFFFFFFE.
  EXPECT_EQ(FormatString(us, "{0:X}|{1:X}", int16_t{-2}, uint8_t{200}), "FFFE|C8");
}

TEST(CultureFormat, Decimals) {
  const Culture& us = Culture::Get("en-US");
  const Decimal d1250(1250, 0, 0, false, 2);  // 12.50
  EXPECT_EQ(FormatNumber(d1250, "", us), "12.50");
  // For a Decimal, G without a precision keeps the stored scale, while G3 on the next line rounds
  // to three significant digits and drops the trailing zero.
  EXPECT_EQ(FormatNumber(d1250, "G", us), "12.50");
  EXPECT_EQ(FormatNumber(d1250, "G3", us), "12.5");
  EXPECT_EQ(FormatNumber(d1250, "0.00", us), "12.50");
  EXPECT_EQ(FormatNumber(d1250, "0.#", us), "12.5");
  EXPECT_EQ(FormatNumber(Decimal(2675, 0, 0, false, 3), "F2", us), "2.68");  // exact: a true tie
  EXPECT_EQ(FormatNumber(Decimal(1005, 0, 0, false, 3), "0.00", us), "1.01");
  EXPECT_EQ(FormatNumber(Decimal(1, 0, 0, true, 3), "0.00", us), "0.00");  // no negative zero
  EXPECT_EQ(FormatNumber(Decimal(1, 0, 0, true, 3), "F2", us), "0.00");
  EXPECT_EQ(FormatNumber(Decimal(0, 0, 0, false, 2), "", us), "0.00");
  // This zero is built with the negative flag set, yet no minus is printed.
  EXPECT_EQ(FormatNumber(Decimal(0, 0, 0, true, 2), "", us), "0.00");
  EXPECT_EQ(FormatNumber(Decimal(12345, 0, 0, true, 1), "N", us), "-1,234.50");
  EXPECT_EQ(FormatNumber(Decimal::MaxValue(), "N0", us), "79,228,162,514,264,337,593,543,950,335");
  EXPECT_EQ(FormatNumber(d1250, "C", Culture::Get("id-ID")), "Rp12,50");
  EXPECT_EQ(d1250.ToString("0.000", us), "12.500");
}

TEST(CultureFormat, ChipLabelForms) {
  for (const char* name : {"en-US", "id-ID"}) {
    SCOPED_TRACE(name);
    // The calls below pass no culture, so they use the one set here. The scope lives for one pass
    // of the loop, which keeps the two cultures apart.
    ScopedCulture scope(name);
    // The view makes this a comparison of characters; comparing the two const char pointers would
    // compare addresses.
    bool comma = std::string_view(name) == "id-ID";
    EXPECT_EQ(FormatNumber(1234.5, "N"), comma ? "1.234,50" : "1,234.50");
    EXPECT_EQ(FormatNumber(1234.5, "#,##0"), comma ? "1.235" : "1,235");
    EXPECT_EQ(FormatNumber(0.0, "#,##0"), "0");
  }
}

TEST(CultureFormat, MoneyUnitQuotientsThroughTheSymbolFormats) {
  // value ÷ unit as exact decimals, through the default "{0:0.00}K" forms.
  struct Case {
    Decimal amount;
    Decimal unit;
    const char* format;
    const char* expected;
  };
  const Decimal k = 1000, m = 1000000, b = 1000000000;
  // Division by a power of ten is exact, so 1235 / 1000 is a true tie at 1.235 and rounds away
  // from zero to 1.24. 999999 / 1000 is 999.999 and prints 1000.00K: rounding happens after the
  // unit was chosen, so the text does not move on to M.
  const Case cases[] = {
      {1000, k, "{0:0.00}K", "1.00K"},
      {1500, k, "{0:0.00}K", "1.50K"},
      {1235, k, "{0:0.00}K", "1.24K"},
      {1004, k, "{0:0.00}K", "1.00K"},
      {999999, k, "{0:0.00}K", "1000.00K"},
      {1234567, m, "{0:0.00}M", "1.23M"},
      {int64_t{2500000000}, b, "{0:0.00}B", "2.50B"},
      {int64_t{3000000000}, b, "{0:0.00}B", "3.00B"},
      {1005, k, "{0:0.000}k", "1.005k"},
  };
  const Culture& us = Culture::Get("en-US");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The quotient is passed as a Decimal, so the item formats it without a detour through double.
    EXPECT_EQ(FormatString(us, c.format, c.amount / c.unit), c.expected);
  }
  EXPECT_EQ(FormatString(Culture::Get("id-ID"), "{0:0.00}K", Decimal(1500) / k), "1,50K");
  // Below a thousand the plain text, scale included.
  EXPECT_EQ(Decimal(999).ToString(), "999");
  EXPECT_EQ(Decimal(-5000).ToString(), "-5000");
  EXPECT_EQ(Decimal(12.5).ToString(), "12.5");
  EXPECT_EQ(Decimal(1250, 0, 0, false, 2).ToString(), "12.50");
}

TEST(CultureFormat, CompositeFormatting) {
  const Culture& us = Culture::Get("en-US");
  EXPECT_EQ(FormatString(us, "{0:P2}\n{1}/{2}{3}", 0.5f, 1, 2, " package"), "50.00%\n1/2 package");
  EXPECT_EQ(FormatString(us, "{0:P2}\n{1}/{2}{3}", 0.25f, 0, 1, "APK"), "25.00%\n0/1APK");
  EXPECT_EQ(FormatString(us, "{0:P2}", 1.0f), "100.00%");
  // A positive width pads on the left and a negative one on the right, so "ab" in -4 becomes "ab"
  // and two spaces. An argument may be used again with another format, as item 0 is here.
  EXPECT_EQ(FormatString(us, "{0,6:F1}|{1,-4}|{0}", 3.14159, "ab"), "   3.1|ab  |3.14159");
  // Doubled braces stand for literal ones: the outer pairs print { and }, and the inner item
  // prints 7.
  EXPECT_EQ(FormatString(us, "{{{0}}}", 7), "{7}");
  EXPECT_EQ(FormatString(us, "{0} {1} {2} {3}", true, 'x', std::string("s"), int64_t{-9}), "True x s -9");
  EXPECT_EQ(FormatString(us, "no items"), "no items");
  EXPECT_EQ(FormatString(us, "{0,3}", "\u00e9"), "  \u00e9");  // width counts characters
  EXPECT_EQ(FormatString(Culture::Get("de-DE"), "{0:N}", 1234.5), "1.234,50");
  {
    // The block limits how long this culture applies to the overload that takes none.
    ScopedCulture scope("id-ID");
    EXPECT_EQ(FormatString("{0:N}", 1234.5), "1.234,50");
  }
}

TEST(CultureFormat, MalformedFormatsThrow) {
  const Culture& us = Culture::Get("en-US");
  // With one argument supplied, index 1 is out of range and fails just like the broken syntax
  // around it: a missing closing brace, an index that is not a number, a stray brace or a width
  // left out.
  for (const char* f : {"{0", "{x}", "}", "{1}", "{0:0.00", "{0,}", "{-1}", "a { b"}) {
    SCOPED_TRACE(f);
    EXPECT_THROW(FormatString(us, f, 1), FormatError);
  }
  EXPECT_THROW(FormatNumber(1.5, "Q2", us), FormatError);
  // D and X are rejected for floating-point values, as R is for integers below. D also fails for a
  // Decimal, even a whole one.
  EXPECT_THROW(FormatNumber(1.5, "D", us), FormatError);
  EXPECT_THROW(FormatNumber(1.5, "X2", us), FormatError);
  EXPECT_THROW(FormatNumber(int32_t{1}, "R", us), FormatError);
  EXPECT_THROW(FormatNumber(Decimal(1), "D", us), FormatError);
  // A well-formed specifier still fails when its precision is too large.
  EXPECT_THROW(FormatNumber(1.5, "N1000000000", us), FormatError);
  EXPECT_EQ(FormatNumber(1.5, "N2x", us), "N2x");  // not a specifier: a custom format of literals
}

}  // namespace
}  // namespace kt
