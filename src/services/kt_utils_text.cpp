// KTUtils: money formatting, digests and cipher, device helpers.
#include <algorithm>
#include <cctype>

#include "platform/culture/culture.h"
#include "platform/culture/format.h"
#include "platform/culture/parse.h"
#include "platform/device/device.h"
#include "platform/engine/errors.h"
#include "platform/io/crypto.h"
#include "services/kt_utils.h"

namespace Kelto {
namespace {

// Text helpers for money, digests, capitalisation and a few device calls. The money overloads for
// plain number types convert to Decimal and meet in one method that picks the unit, so the limits
// below are applied in a single place. Currency formatting takes its separators from the current
// culture, and its inverse strips a text down to digits and points before parsing. Overloads
// taking a C string deal with null first and then pass a view on to the main overload.
const kt::Decimal kThousand(1000);
const kt::Decimal kMillion(1000000);
const kt::Decimal kBillion(1000000000);

// The text to remove must not be empty, since an empty one is found at the same place forever. The
// search goes on from the cut, so repeats that follow directly are removed too.
void RemoveAll(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// Hex of a digest or cipher text is left-padded to at least 32 digits, which
// every result already has; kept so the rule holds if a shorter digest is added.
std::string PadHex(std::string hex) {
  if (hex.size() < 32) hex.insert(0, 32 - hex.size(), '0');
  return hex;
}

// Building a view from a null pointer is undefined, so null is turned into an error naming the
// calling operation. The view returned points into the caller's text and copies nothing.
std::string_view NotNull(const char* text, const char* what) {
  if (!text) throw kt::ArgumentError(std::string(what) + ": the text is null (pass \"\" for an empty text)");
  return text;
}

}  // namespace

std::string KTUtils::Convert2UnitMoney(std::int32_t value, std::string_view k, std::string_view m, std::string_view b) {
  return Convert2UnitMoney(kt::Decimal(value), k, m, b);
}
std::string KTUtils::Convert2UnitMoney(std::int64_t value, std::string_view k, std::string_view m, std::string_view b) {
  return Convert2UnitMoney(kt::Decimal(value), k, m, b);
}
std::string KTUtils::Convert2UnitMoney(float value, std::string_view k, std::string_view m, std::string_view b) {
  return Convert2UnitMoney(kt::Decimal(value), k, m, b);
}
std::string KTUtils::Convert2UnitMoney(double value, std::string_view k, std::string_view m, std::string_view b) {
  return Convert2UnitMoney(kt::Decimal(value), k, m, b);
}

std::string KTUtils::Convert2UnitMoney(const kt::Decimal& value, std::string_view thousandSymbol,
                                       std::string_view millionSymbol, std::string_view billionSymbol) {
  // Amounts under 1000 carry no unit. Negative amounts of any size also take this way out.
  if (value < kThousand) return kt::FormatNumber(value);
  std::string text;
  // Each limit belongs to the larger unit: 999999 is passed on as 999.999 thousands, while 1000000
  // becomes 1 million. The symbols are format strings that receive the divided amount, not
  // suffixes added to it.
  if (value < kMillion) {
    text = kt::FormatString(thousandSymbol, value / kThousand);
  } else if (value < kBillion) {
    text = kt::FormatString(millionSymbol, value / kMillion);
  } else {
    text = kt::FormatString(billionSymbol, value / kBillion);
  }
  // With a pattern that prints two decimals, 5000 gives 5.00 and is shortened to 5, while 5500
  // keeps its 5.50.
  RemoveAll(text, ".00");
  return text;
}

namespace {
// Money groups digits by three whatever the culture's own group sizes (en-IN
// groups by 3 then 2): only the separators come from the culture.
std::string FormatMoney(double value, std::string_view pattern) {
  kt::NumberFormatInfo info = kt::Culture::Current().NumberFormat();
  // Changes only the local copy, not the culture. 1234567 is grouped as 1,234,567 even where the
  // culture would print 12,34,567.
  info.number_group_sizes = {3};
  return kt::FormatNumber(value, pattern, info);
}
}  // namespace

std::string KTUtils::ConvertToCurrency(double value) { return FormatMoney(value, "#,##0.00"); }

std::string KTUtils::ConvertToCurrencyWithoutFloating(double value) { return FormatMoney(value, "#,##0"); }

// Group commas and currency signs are dropped, so "$1,234.50" is parsed as 1234.50. A comma
// therefore never counts as a decimal mark.
double KTUtils::InvertConvertToCurrency(std::string_view s) {
  std::string kept;
  // The cast matters for bytes of non-ASCII currency signs, which can be negative as char and are
  // not valid input for isdigit.
  for (char c : s)
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') kept.push_back(c);
  return kt::ParseDouble(kept);
}

std::string KTUtils::Md5Sum(std::string_view strToEncrypt) { return PadHex(kt::crypto::Md5Hex(strToEncrypt)); }
std::string KTUtils::Md5Sum(const char* strToEncrypt) { return Md5Sum(NotNull(strToEncrypt, "Md5Sum")); }

std::string KTUtils::Sha256(std::string_view strToEncrypt) { return PadHex(kt::crypto::Sha256Hex(strToEncrypt)); }
std::string KTUtils::Sha256(const char* strToEncrypt) { return Sha256(NotNull(strToEncrypt, "Sha256")); }

std::string KTUtils::AesEncrypt(std::string_view strToEncrypt) {
  const std::string ascii = kt::crypto::ToAscii(strToEncrypt);
  return PadHex(kt::crypto::ToHex(kt::crypto::Aes256CbcEncryptWithRandomKey(kt::crypto::AsBytes(ascii))));
}
std::string KTUtils::AesEncrypt(const char* strToEncrypt) { return AesEncrypt(NotNull(strToEncrypt, "AesEncrypt")); }

std::string KTUtils::GetStringPlatform() { return "Android"; }

std::string KTUtils::FirstCharToUpper(std::string_view input) { return kt::Culture::Current().ToUpperFirst(input); }
std::string KTUtils::FirstCharToUpper(const char* input) {
  // Null gives an empty text here, whereas the digest overloads throw. The explicit view selects
  // the other overload; passing the pointer on would call this one again without end.
  return input ? FirstCharToUpper(std::string_view(input)) : std::string();
}

void KTUtils::CopyToClipboard(std::string_view input) {
  kt::Clipboard::SetText(input);
  // Read back once, as the native clipboard bridge does to commit the copy.
  [[maybe_unused]] const std::string& read = kt::Clipboard::GetText();
}

void KTUtils::Vibration() { kt::Vibration::Vibrate(); }

}  // namespace Kelto
