/*
 * Checks culture lookup, number formatting data, case mapping and collation against expected
 * values for particular locales. Most tests fetch a culture by name and query it directly, without
 * touching the current one. The current culture is shared state: the test for it expects en-US at
 * the start and relies on nested scopes to put the earlier value back.
 */
#include "platform/culture/culture.h"

#include <gtest/gtest.h>

#include "platform/engine/errors.h"

namespace kt {
namespace {

TEST(Culture, LooksUpByNameAndRejectsUnknownOnes) {
  const Culture& us = Culture::Get("en-US");
  EXPECT_EQ(us.Name(), "en-US");
  // Names are normalised before the lookup: underscore or hyphen and either letter case lead to
  // the same object, which the address comparisons confirm.
  EXPECT_EQ(Culture::Find("en_US"), &us);
  EXPECT_EQ(&Culture::Get("EN-us"), &us);
  EXPECT_EQ(Culture::Get("in-ID").Name(), "id-ID");  // the code older Android devices report
  EXPECT_TRUE(Culture::Get("").IsInvariant());
  EXPECT_EQ(&Culture::Get(""), &Culture::Invariant());
  EXPECT_EQ(Culture::Find("xx-XX"), nullptr);
  // A known language is not enough; an unknown region makes the whole name unknown. Find answers
  // null for this, while Get throws.
  EXPECT_EQ(Culture::Find("en-QQ"), nullptr);
  EXPECT_EQ(Culture::Find("not a culture"), nullptr);
  EXPECT_THROW(Culture::Get("zz"), ArgumentError);
}

TEST(Culture, CurrentIsEnUsUntilSetAndScopesRestoreIt) {
  EXPECT_EQ(Culture::Current().Name(), "en-US");
  {
    ScopedCulture de("de-DE");
    EXPECT_EQ(Culture::Current().Name(), "de-DE");
    {
      // Scopes nest: leaving this one must bring back de-DE, not the default.
      ScopedCulture inv(Culture::Invariant());
      EXPECT_TRUE(Culture::Current().IsInvariant());
    }
    EXPECT_EQ(Culture::Current().Name(), "de-DE");
  }
  EXPECT_EQ(Culture::Current().Name(), "en-US");
  EXPECT_THROW(Culture::SetCurrent("zz-ZZ"), ArgumentError);
  // A rejected name leaves the current culture as it was.
  EXPECT_EQ(Culture::Current().Name(), "en-US");
}

TEST(Culture, NumberSymbolsAndPatternsFollowTheLocale) {
  struct Case {
    const char* name;
    const char* decimal;
    const char* group;
    const char* currency;
    int percent_positive, percent_negative, currency_positive, currency_negative;
  };
  const Case cases[] = {
      {"en-US", ".", ",", "$", 1, 1, 0, 1},
      {"id-ID", ",", ".", "Rp", 1, 1, 0, 1},
      {"de-DE", ",", ".", "\u20ac", 0, 0, 3, 8},
      {"fr-FR", ",", "\u202f", "\u20ac", 0, 0, 3, 8},
      {"tr-TR", ",", ".", "\u20ba", 2, 2, 0, 1},
  };
  for (const auto& c : cases) {
    // Adds the culture name to each failure message, as the checks below are shared by all rows.
    SCOPED_TRACE(c.name);
    const NumberFormatInfo& n = Culture::Get(c.name).NumberFormat();
    EXPECT_EQ(n.number_decimal_separator, c.decimal);
    EXPECT_EQ(n.number_group_separator, c.group);
    EXPECT_EQ(n.currency_symbol, c.currency);
    EXPECT_EQ(n.number_group_sizes, std::vector<int>{3});
    EXPECT_EQ(n.number_decimal_digits, 2);
    EXPECT_EQ(n.negative_sign, "-");
    EXPECT_EQ(n.percent_symbol, "%");
    EXPECT_EQ(n.percent_positive_pattern, c.percent_positive);
    EXPECT_EQ(n.percent_negative_pattern, c.percent_negative);
    EXPECT_EQ(n.currency_positive_pattern, c.currency_positive);
    EXPECT_EQ(n.currency_negative_pattern, c.currency_negative);
  }
  // Sizes count from the decimal separator and the last one repeats, so {3, 2} groups 12345678 as
  // 1,23,45,678, where {3} gives 12,345,678.
  EXPECT_EQ(Culture::Get("en-IN").NumberFormat().number_group_sizes, (std::vector<int>{3, 2}));
  EXPECT_EQ(Culture::Get("ja-JP").NumberFormat().currency_decimal_digits, 0);
  // Swedish uses the real minus sign U+2212, so code that looks for an ASCII hyphen would miss
  // negative numbers.
  EXPECT_EQ(Culture::Get("sv-SE").NumberFormat().negative_sign, "\u2212");
  // Native digits are not used, so neither are their separators.
  EXPECT_EQ(Culture::Get("ar-SA").NumberFormat().number_decimal_separator, ".");

  // The invariant culture is not en-US under another name: its currency symbol is the generic sign
  // U+00A4 and its pattern numbers differ too.
  const NumberFormatInfo& inv = Culture::Invariant().NumberFormat();
  EXPECT_EQ(inv.number_decimal_separator, ".");
  EXPECT_EQ(inv.currency_symbol, "\u00a4");
  EXPECT_EQ(inv.positive_infinity_symbol, "Infinity");
  EXPECT_EQ(inv.percent_positive_pattern, 0);
  EXPECT_EQ(inv.currency_negative_pattern, 0);
}

TEST(Culture, CaseMappingUsesTheCultureRules) {
  const Culture& us = Culture::Get("en-US");
  const Culture& tr = Culture::Get("tr-TR");
  EXPECT_EQ(us.ToUpper("istanbul"), "ISTANBUL");
  EXPECT_EQ(tr.ToUpper("istanbul"), "\u0130STANBUL");
  // One letter becomes two, so the result can have more characters than the input and mapping
  // cannot be done in place.
  EXPECT_EQ(us.ToUpper("stra\u00dfe"), "STRASSE");
  // The same capital sigma would map to another letter inside a word, so lower-casing must look at
  // the neighbours and not at single characters.
  EXPECT_EQ(us.ToLower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(tr.ToLower("I"), "\u0131");
  EXPECT_EQ(us.ToUpper(""), "");
}

TEST(Culture, ToUpperFirstChangesOnlyTheFirstCharacter) {
  const Culture& us = Culture::Get("en-US");
  struct Case {
    const char* in;
    const char* out;
  };
  // The first character may take several bytes, as in the accented row. Unlike ToUpper, which
  // turns sharp s into SS, this call leaves a character alone if its upper case is not a single
  // character.
  const Case cases[] = {
      {"hello world", "Hello world"},
      {"x", "X"},
      {"1abc", "1abc"},
      {"", ""},
      {"\u00e9lan vital", "\u00c9lan vital"},
      {"\u00dfa", "\u00dfa"},           // no single-character upper case
      {"\xff\xfe rest", "\xff\xfe rest"},  // ill-formed start stays as it was
      {"a\xff", "A\xff"},               // the rest is not re-encoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(us.ToUpperFirst(c.in), c.out);
  }
  // The first letter follows the culture as well: Turkish gives the dotted capital I.
  EXPECT_EQ(Culture::Get("tr-TR").ToUpperFirst("izmir"), "\u0130zmir");
}

TEST(Culture, ComparesByCollationWithOrWithoutCase) {
  const Culture& us = Culture::Get("en-US");
  EXPECT_TRUE(us.Equals("Player", "player", CompareOptions::IgnoreCase));
  EXPECT_FALSE(us.Equals("Player", "player"));
  EXPECT_FALSE(us.Equals("True", "true"));
  EXPECT_TRUE(us.Equals("True", "True"));
  EXPECT_FALSE(us.Equals("caf\u00e9", "cafe", CompareOptions::IgnoreCase));  // accents still count
  EXPECT_TRUE(us.Equals("caf\u00e9", "cafe\u0301"));                        // canonically equal
  // By bytes, "B" (0x42) would come before "a" (0x61) and the order would be reversed.
  EXPECT_LT(us.Compare("apple", "Banana"), 0);  // culture order, not byte order
  EXPECT_GT(us.Compare("b", "a"), 0);
  EXPECT_TRUE(us.Equals("", ""));

  // Dotted and dotless i are different letters in Turkish.
  const Culture& tr = Culture::Get("tr-TR");
  EXPECT_TRUE(us.Equals("i", "I", CompareOptions::IgnoreCase));
  EXPECT_FALSE(tr.Equals("i", "I", CompareOptions::IgnoreCase));
  EXPECT_TRUE(tr.Equals("\u0131", "I", CompareOptions::IgnoreCase));
}

}  // namespace
}  // namespace kt
