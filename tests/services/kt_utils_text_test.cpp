// KTUtils money formatting, digests, cipher and device helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/culture/culture.h"
#include "platform/device/device.h"
#include "platform/engine/errors.h"
#include "platform/engine/scene.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "services/kt_utils.h"
#include "services/navigator.h"
#include "support/engine_fixture.h"

namespace Kelto {
namespace {

using kt::Decimal;

TEST(KTUtilsMoney, UnitFormInEnglish) {
  // The table below calls the converter while it is being built, so the culture must be set before
  // it. Moved after the table, this line would leave the separators to whatever culture was
  // active.
  kt::ScopedCulture culture("en-US");
  struct Case {
    std::string got, want;
  };
  // The unit is picked from the unrounded amount, then the quotient is rounded to two decimals and
  // a ".00" is cut. So 1004 gives 1.004, "1.00K", then "1K", while 999999 stays in the K range and
  // rounds to "1000K" instead of moving up to "1M". The std::int64_t arguments cover amounts that
  // do not fit in 32 bits.
  const Case cases[] = {
      {KTUtils::Convert2UnitMoney(999), "999"},
      {KTUtils::Convert2UnitMoney(1000), "1K"},
      {KTUtils::Convert2UnitMoney(1500), "1.50K"},
      {KTUtils::Convert2UnitMoney(1235), "1.24K"},     // half away from zero
      {KTUtils::Convert2UnitMoney(1004), "1K"},
      {KTUtils::Convert2UnitMoney(999999), "1000K"},   // rounding after the threshold test
      {KTUtils::Convert2UnitMoney(1234567), "1.23M"},
      {KTUtils::Convert2UnitMoney(std::int64_t{2500000000}), "2.50B"},
      {KTUtils::Convert2UnitMoney(std::int64_t{3000000000}), "3B"},
      {KTUtils::Convert2UnitMoney(std::int64_t{-5000}), "-5000"},  // negatives stay plain
      {KTUtils::Convert2UnitMoney(12.5), "12.5"},
      {KTUtils::Convert2UnitMoney(Decimal(1250, 0, 0, false, 2)), "12.50"},  // scale kept
      {KTUtils::Convert2UnitMoney(1005, "{0:0.000}k"), "15k"},  // 1.005k with ".00" removed
      {KTUtils::Convert2UnitMoney(1234.5f), "1.23K"},
      {KTUtils::Convert2UnitMoney(0.1 + 0.2), "0.3"},  // doubles at 15 significant digits
      {KTUtils::Convert2UnitMoney(5000000, "{0}K", "{0:0.0}M"), "5.0M"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(KTUtilsMoney, UnitFormInIndonesian) {
  kt::ScopedCulture culture("id-ID");  // "." groups, "," decimals
  EXPECT_EQ(KTUtils::Convert2UnitMoney(1500), "1,50K");
  // With a decimal comma the text is "2,00K", which holds no ".00" to cut, so whole amounts keep
  // their zeros here but lose them in en-US.
  EXPECT_EQ(KTUtils::Convert2UnitMoney(2000), "2,00K");  // the removal looks for a point
  EXPECT_EQ(KTUtils::Convert2UnitMoney(12.5), "12,5");
  EXPECT_EQ(KTUtils::ConvertToCurrency(1234567.891), "1.234.567,89");
  // 1234.5 tells the rounding modes apart: half away from zero gives 1235, half to even would give
  // 1234.
  EXPECT_EQ(KTUtils::ConvertToCurrencyWithoutFloating(1234.5), "1.235");
  EXPECT_DOUBLE_EQ(KTUtils::InvertConvertToCurrency("Rp 1.234.567"), 1234567);  // points group here
}

TEST(KTUtilsMoney, CurrencyFormsAndTheInverse) {
  kt::ScopedCulture culture("en-US");
  EXPECT_EQ(KTUtils::ConvertToCurrency(1234567.891), "1,234,567.89");
  EXPECT_EQ(KTUtils::ConvertToCurrency(0.005), "0.01");
  EXPECT_EQ(KTUtils::ConvertToCurrency(-1234.5), "-1,234.50");
  EXPECT_EQ(KTUtils::ConvertToCurrencyWithoutFloating(1234.5), "1,235");
  EXPECT_EQ(KTUtils::ConvertToCurrencyWithoutFloating(999.4), "999");
  EXPECT_DOUBLE_EQ(KTUtils::InvertConvertToCurrency("$ 1,234,567.50"), 1234567.5);
  // The K is dropped like any other letter and does not multiply by 1000, so this call does not
  // undo Convert2UnitMoney.
  EXPECT_DOUBLE_EQ(KTUtils::InvertConvertToCurrency("12.5K"), 12.5);
  EXPECT_DOUBLE_EQ(KTUtils::InvertConvertToCurrency("-7"), 7);  // the sign is no digit
}

TEST(KTUtilsMoney, CurrencyGroupsByThreeWhateverTheCultureGroupsBy) {
  // Rows hold raw values, not converted texts, because each one has to be converted under its own
  // culture inside the loop.
  struct Case {
    const char* culture;
    double value;
    std::string floating, whole;
  };
  // en-IN groups numbers 3 then 2: only the separators are the culture's.
  const Case cases[] = {
      {"en-IN", 1234567.891, "1,234,567.89", "1,234,568"},
      {"en-IN", -98765432.1, "-98,765,432.10", "-98,765,432"},
      {"en-US", 1234567.891, "1,234,567.89", "1,234,568"},
      {"id-ID", 1234567.891, "1.234.567,89", "1.234.568"},
  };
  for (const Case& c : cases) {
    // Scoped to one pass of the loop, so a row's culture is gone before the next row sets its own.
    kt::ScopedCulture culture(c.culture);
    EXPECT_EQ(KTUtils::ConvertToCurrency(c.value), c.floating) << c.culture;
    EXPECT_EQ(KTUtils::ConvertToCurrencyWithoutFloating(c.value), c.whole) << c.culture;
  }
}

TEST(KTUtilsMoney, Failures) {
  kt::ScopedCulture culture("en-US");
  // NaN, infinity and 1e29 raise OverflowError instead of yielding some text.
  EXPECT_THROW(KTUtils::Convert2UnitMoney(std::nan("")), kt::OverflowError);
  EXPECT_THROW(KTUtils::Convert2UnitMoney(std::numeric_limits<float>::infinity()), kt::OverflowError);
  EXPECT_THROW(KTUtils::Convert2UnitMoney(1e29), kt::OverflowError);
  // 5000 is large enough to reach the K format, so the broken format text is really used. The
  // first one lacks its closing brace, the second asks for argument 1 although the amount is
  // argument 0.
  EXPECT_THROW(KTUtils::Convert2UnitMoney(5000, "{0:0.00K"), kt::FormatError);
  EXPECT_THROW(KTUtils::Convert2UnitMoney(5000, "{1}K"), kt::FormatError);
  // Three of these texts have no digit left once other characters are dropped. "1.2.3" fails
  // because the point is the decimal separator in en-US and may occur once; under id-ID points are
  // group marks and are accepted.
  for (const char* bad : {"", "abc", "1.2.3", "$"}) EXPECT_THROW(KTUtils::InvertConvertToCurrency(bad), kt::FormatError) << bad;
}

TEST(KTUtilsDigest, PublishedDigestsInLowercase) {
  // Empty text is a valid message with a digest of its own; null, further down, is an error.
  EXPECT_EQ(KTUtils::Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(KTUtils::Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(KTUtils::Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Non-ASCII letters hash as their UTF-8 bytes ("é" is c3 a9), not as '?'.
  EXPECT_EQ(KTUtils::Md5Sum("\xc3\xa9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
  // The literal is split before "e" because a hex escape takes in every hex digit that follows:
  // "\x9fe" would be read as one escape.
  EXPECT_EQ(KTUtils::Sha256("Gr\xc3\xbc\xc3\x9f" "e"), "f83e039796c6453a10f5519e39fd113901572316a1a8ea07cb525d2801dfd074");
  EXPECT_THROW(KTUtils::Md5Sum(static_cast<const char*>(nullptr)), kt::ArgumentError);
  EXPECT_THROW(KTUtils::Sha256(static_cast<const char*>(nullptr)), kt::ArgumentError);
  EXPECT_THROW(KTUtils::AesEncrypt(static_cast<const char*>(nullptr)), kt::ArgumentError);
}

TEST(KTUtilsDigest, AesOutputLengthAndFreshKeys) {
  struct Case {
    std::string text;
    size_t hex;
  };
  // Padding always adds at least one byte, and a 16-byte block prints as 32 hex digits. So 15
  // characters fill one block (32), while 16 need a second (64) and 32 need a third (96).
  const Case cases[] = {{"", 32}, {std::string(15, 'a'), 32}, {std::string(16, 'a'), 64}, {std::string(31, 'a'), 64},
                        {std::string(32, 'a'), 96}, {"\xc3\xa9\xc3\xa9", 32}};
  for (const Case& c : cases) {
    std::string out = KTUtils::AesEncrypt(c.text);
    EXPECT_EQ(out.size(), c.hex) << c.text.size();
    // npos means that no character falls outside the lowercase hex digits.
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Equal texts encrypt differently on each call, so the output cannot serve to compare texts or
  // as a lookup key.
  EXPECT_NE(KTUtils::AesEncrypt("same text"), KTUtils::AesEncrypt("same text"));
  // 15 characters of which one is not ASCII: still one block ('?' per character).
  EXPECT_EQ(KTUtils::AesEncrypt("abcdefghijklmn\xc3\xa9").size(), 32u);
}

TEST(KTUtilsText, FirstCharToUpperAndPlatform) {
  kt::ScopedCulture culture("en-US");
  EXPECT_EQ(KTUtils::FirstCharToUpper("hello world"), "Hello world");
  EXPECT_EQ(KTUtils::FirstCharToUpper("x"), "X");
  EXPECT_EQ(KTUtils::FirstCharToUpper("1abc"), "1abc");
  EXPECT_EQ(KTUtils::FirstCharToUpper(""), "");
  // Null gives empty text here, whereas the digest and cipher calls throw on it.
  EXPECT_EQ(KTUtils::FirstCharToUpper(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(KTUtils::FirstCharToUpper("\xc3\xa9t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // été -> Été
  EXPECT_EQ(KTUtils::GetStringPlatform(), "Android");
}

using KTUtilsDevice = kt::test::EngineTest;

TEST_F(KTUtilsDevice, ClipboardVibrationAndNavigation) {
  // The clipboard and the vibration counter are static and outlive a test, so they are cleared
  // first; otherwise the count of 1 below could include earlier calls.
  kt::Clipboard::ResetForTests();
  kt::Vibration::ResetForTests();
  KTUtils::CopyToClipboard("code 1234");
  EXPECT_EQ(kt::Clipboard::GetText(), "code 1234");
  {
    kt::LogCapture log;
    KTUtils::Vibration();
    EXPECT_EQ(kt::Vibration::Count(), 1);
  }

  // Each scene's builder creates a marker object, so finding "in one" later proves that this
  // builder ran and not just that the scene's name changed.
  kt::SceneManager::RegisterBuiltIn("zero", [](kt::Scene) { kt::GameObject::Create("in zero"); });
  kt::SceneManager::RegisterBuiltIn("one", [](kt::Scene) { kt::GameObject::Create("in one"); });
  auto* nav = kt::GameObject::Create("nav")->AddComponent<Navigator>();
  // The index is looked up by name, so the test does not depend on how many scenes were registered
  // before.
  nav->NavigateTo(kt::SceneManager::BuildIndexOf("one"));
  EXPECT_EQ(kt::SceneManager::GetActiveScene().name(), "one");
  EXPECT_EQ(kt::SceneManager::sceneCount(), 1);
  EXPECT_NE(kt::FindGameObject("in one"), nullptr);
  // The scene registry is static too; entries left behind would shift or clash with those of later
  // tests.
  kt::SceneManager::Unregister("zero");
  kt::SceneManager::Unregister("one");
}

}  // namespace
}  // namespace Kelto
