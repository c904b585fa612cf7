// The NumberStyles scanner (one pass over the text, .NET's order of accepted
// parts) and the conversions of its digits to double, float, decimal, integers.
#include "platform/culture/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/culture/number_buffer.h"
#include "platform/engine/errors.h"

namespace kt {

namespace {

using S = NumberStyles;

// Empty digits stand for zero; the sign is still kept beside them, so that "-0" can become a
// negative floating-point zero.
struct Scanned {
  bool negative = false;
  std::string digits;  // leading zeros dropped, trailing zeros kept
  int64_t point = 0;   // value = 0.digits × 10^point
};

bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of `symbol` matched at s[i], or 0. A no-break space (U+00A0, U+202F)
// in the symbol also matches a typed space.
size_t Match(std::string_view s, size_t i, std::string_view symbol) {
  // A zero length means "no match" to the callers, so an empty culture symbol can't match and
  // leave the scan loops standing still.
  if (symbol.empty()) return 0;
  size_t start = i, j = 0;
  while (j < symbol.size()) {
    if (i >= s.size()) return 0;
    if (s[i] == symbol[j]) {
      ++i;
      ++j;
    } else if (s[i] == ' ' && symbol.compare(j, 2, "\u00a0") == 0) {
      ++i;
      j += 2;
    } else if (s[i] == ' ' && symbol.compare(j, 3, "\u202f") == 0) {
      ++i;
      j += 3;
    } else {
      return 0;
    }
  }
  // Counted in the text, not in the symbol: a typed space is one byte where the no-break space it
  // stands for has two or three.
  return i - start;
}

// Cultures that write a typographic minus also take the hyphen people type.
size_t MatchNegative(std::string_view s, size_t i, const NumberFormatInfo& info) {
  // The culture's own sign is tried first; the hyphen is accepted only if that sign is one of the
  // listed dashes.
  if (size_t m = Match(s, i, info.negative_sign)) return m;
  static constexpr std::string_view kDashes[] = {"\u2212", "\u2012", "\u2013", "\ufe63", "\uff0d"};
  if (i < s.size() && s[i] == '-') {
    for (auto d : kDashes) {
      if (info.negative_sign == d) return 1;
    }
  }
  return 0;
}

// Reads leading parts, digits, exponent and trailing parts in that order, and succeeds only if the
// whole text is used up. It adds to `out` without clearing it, so callers pass a fresh Scanned.
// With the styles for them allowed and the usual English separators, "(1,234.50)" gives digits
// "123450", point 4, negative.
bool Scan(std::string_view s, NumberStyles st, const NumberFormatInfo& info, Scanned& out) {
  const bool allow_currency = HasStyle(st, S::AllowCurrencySymbol);
  size_t i = 0;
  const size_t n = s.size();
  bool sign = false, paren = false, currency = false;
  size_t m;

  while (i < n) {
    char c = s[i];
    // After a sign, white space is accepted only if a currency symbol has been seen or the
    // culture's negative pattern is 2, the one with a space between sign and number.
    if (IsWhite(c) && HasStyle(st, S::AllowLeadingWhite) &&
        (!sign || currency || info.number_negative_pattern == 2)) {
      ++i;
    } else if (HasStyle(st, S::AllowLeadingSign) && !sign && (m = Match(s, i, info.positive_sign))) {
      sign = true;
      i += m;
    } else if (HasStyle(st, S::AllowLeadingSign) && !sign && (m = MatchNegative(s, i, info))) {
      sign = out.negative = true;
      i += m;
    } else if (c == '(' && HasStyle(st, S::AllowParentheses) && !sign) {
      // A parenthesis uses up the one permitted sign, so "(-5)" and "(5)-" both fail. `paren`
      // stays set until the closing one is found.
      sign = paren = out.negative = true;
      ++i;
    } else if (allow_currency && !currency && (m = Match(s, i, info.currency_symbol))) {
      currency = true;
      i += m;
    } else {
      break;
    }
  }

  // `digits` records that some digit was read, zeros included; `nonzero` marks the end of the
  // leading zeros, which move the point but aren't stored.
  bool digits = false, decimal = false, nonzero = false;
  while (i < n) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (c != '0' || nonzero) {
        out.digits += c;
        nonzero = true;
        if (!decimal) ++out.point;
      } else if (decimal) {
        // "0.05" stores "5" with point -1, that is 0.5 × 10^-1.
        --out.point;
      }
      ++i;
    } else if (HasStyle(st, S::AllowDecimalPoint) && !decimal &&
               ((m = Match(s, i, info.number_decimal_separator)) ||
                (allow_currency && (m = Match(s, i, info.currency_decimal_separator))))) {
      // From here on neither a second decimal separator nor a group separator is accepted.
      decimal = true;
      i += m;
    } else if (HasStyle(st, S::AllowThousands) && digits && !decimal &&
               ((m = Match(s, i, info.number_group_separator)) ||
                (allow_currency && (m = Match(s, i, info.currency_group_separator))))) {
      // Group sizes aren't checked: with "," as the separator, "1,2,3" reads as 123.
      i += m;
    } else {
      break;
    }
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass while "." alone fails.
  if (!digits) return false;

  if (HasStyle(st, S::AllowExponent) && i < n && (s[i] == 'e' || s[i] == 'E')) {
    // The position of the "e" is saved because it counts as an exponent only if a digit follows,
    // after an optional sign. Otherwise the scan goes back to it, and the trailing part must
    // account for it or the text is rejected.
    size_t save = i++;
    bool exp_negative = false;
    if ((m = Match(s, i, info.positive_sign))) {
      i += m;
    } else if ((m = MatchNegative(s, i, info))) {
      i += m;
      exp_negative = true;
    }
    if (i < n && s[i] >= '0' && s[i] <= '9') {
      int64_t e = 0;
      for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (e < 1000000000) e = e * 10 + (s[i] - '0');  // far beyond any range: saturate
      }
      // Zero has no digits for an exponent to move, so its point stays as the decimals left it: -2
      // for "0.00e5".
      if (nonzero) out.point += exp_negative ? -e : e;
    } else {
      i = save;
    }
  }

  // `sign` and `currency` carry over from the leading part, so a sign or currency symbol given in
  // front can't be repeated behind.
  while (i < n) {
    char c = s[i];
    if (IsWhite(c) && HasStyle(st, S::AllowTrailingWhite)) {
      ++i;
    } else if (HasStyle(st, S::AllowTrailingSign) && !sign && (m = Match(s, i, info.positive_sign))) {
      sign = true;
      i += m;
    } else if (HasStyle(st, S::AllowTrailingSign) && !sign && (m = MatchNegative(s, i, info))) {
      sign = out.negative = true;
      i += m;
    } else if (c == ')' && paren) {
      // Cleared so that a second ")" is left unread and fails the final test.
      paren = false;
      ++i;
    } else if (allow_currency && !currency && (m = Match(s, i, info.currency_symbol))) {
      currency = true;
      i += m;
    } else {
      break;
    }
  }
  while (i < n && s[i] == '\0') ++i;
  // An unclosed parenthesis or any unread character rejects the text.
  return !paren && i == n;
}

// Shows at most the first 64 bytes of the text, so a huge input doesn't make a huge message.
[[noreturn]] void ThrowFormat(std::string_view text) {
  constexpr size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  throw FormatError("The input string '" + shown + "' was not in a correct format.");
}

// Folds ASCII letters only; other bytes, such as those of "∞", must match exactly. Empty strings
// count as unequal, so an empty culture symbol doesn't match empty input.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// NaN and the infinities, which the digit scanner does not read.
std::optional<double> ParseSpecial(std::string_view s, NumberStyles st, const NumberFormatInfo& info) {
  if (HasStyle(st, S::AllowLeadingWhite)) {
    while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  }
  if (HasStyle(st, S::AllowTrailingWhite)) {
    while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Both the culture's symbol and the English word are accepted, each with an optional sign in
  // front.
  for (std::string_view word : {std::string_view(info.positive_infinity_symbol), std::string_view("Infinity")}) {
    if (EqualsIgnoreCase(s, word)) return kInf;
    if (s.starts_with(info.positive_sign) && EqualsIgnoreCase(s.substr(info.positive_sign.size()), word)) return kInf;
    if (s.starts_with(info.negative_sign) && EqualsIgnoreCase(s.substr(info.negative_sign.size()), word)) return -kInf;
    // A plain hyphen works here whatever the culture's negative sign is.
    if (s.starts_with('-') && EqualsIgnoreCase(s.substr(1), word)) return -kInf;
  }
  if (EqualsIgnoreCase(s, info.negative_infinity_symbol)) return -kInf;
  for (std::string_view word : {std::string_view(info.nan_symbol), std::string_view("NaN")}) {
    if (EqualsIgnoreCase(s, word)) return std::numeric_limits<double>::quiet_NaN();
    if (s.starts_with(info.positive_sign) && EqualsIgnoreCase(s.substr(info.positive_sign.size()), word)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    // A sign before NaN is accepted and dropped; the result is the same quiet NaN.
    if (s.starts_with(info.negative_sign) && EqualsIgnoreCase(s.substr(info.negative_sign.size()), word)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  return std::nullopt;
}

// Rewrites the scanned digits in a culture-free form, "1,234.5" becoming "0.12345e4", and lets
// from_chars convert that straight to F. A float is therefore rounded once, not first to double
// and then again.
template <typename F>
std::optional<F> ToBinary(std::string_view text, NumberStyles styles, const Culture& culture) {
  const NumberFormatInfo& info = culture.NumberFormat();
  Scanned sc;
  if (!Scan(text, styles, info, sc)) {
    // The special words are tried only after the digit scan has failed, so ordinary numbers don't
    // pay for the comparisons.
    if (auto special = ParseSpecial(text, styles, info)) return static_cast<F>(*special);
    return std::nullopt;
  }
  // Keeps the sign of zero: "-0" gives -0.0.
  if (sc.digits.empty()) return sc.negative ? -F(0) : F(0);
  // Beyond these the value is infinite or zero in either type.
  constexpr int64_t kMaxPoint = 400, kMinPoint = -400;
  constexpr F kInf = std::numeric_limits<F>::infinity();
  // The first digit is non-zero, so a point above 400 means at least 10^400, past the range of
  // double. Leaving early also keeps saturated exponents away from from_chars.
  if (sc.point > kMaxPoint) return sc.negative ? -kInf : kInf;
  if (sc.point < kMinPoint - static_cast<int64_t>(sc.digits.size())) return sc.negative ? -F(0) : F(0);
  std::string t;
  t.reserve(sc.digits.size() + 16);
  t += "0.";
  t += sc.digits;
  t += 'e';
  t += std::to_string(sc.point);
  F v{};
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars leaves v unchanged when out of range, and the point tells which end was passed: for
  // a double, "1e309" has point 310 and becomes infinity, "1e-400" has point -399 and becomes
  // zero.
  if (res.ec == std::errc::result_out_of_range) v = sc.point > 0 ? kInf : F(0);
  return sc.negative ? -v : v;
}

// Returns nullopt both for malformed text and for a value that T can't hold; `overflow` tells the
// two apart and is set on every path.
template <typename T>
std::optional<T> ToInteger(std::string_view text, NumberStyles styles, const Culture& culture, bool& overflow) {
  overflow = false;
  Scanned sc;
  if (!Scan(text, styles, culture.NumberFormat(), sc)) return std::nullopt;
  // Decimals are allowed only when they are zeros.
  int64_t whole = std::max<int64_t>(sc.point, 0);
  // "12.00" has digits "1200" and point 2, so only zeros lie past the point and it reads as 12.
  // "12.5" is reported as overflow, not as a format error.
  if (static_cast<int64_t>(sc.digits.size()) > whole &&
      sc.digits.find_first_not_of('0', static_cast<size_t>(whole)) != std::string::npos) {
    overflow = true;
    return std::nullopt;
  }
  if (sc.digits.empty()) return T(0);
  // No 64-bit value has more than 20 digits. Stopping here keeps the sum below within 128 bits and
  // the loop short for input such as "1e1000000".
  if (whole > 20) {
    overflow = true;
    return std::nullopt;
  }
  unsigned __int128 m = 0;
  for (int64_t i = 0; i < whole; ++i) {
    // Places beyond the stored digits are zeros supplied by the exponent: "1e3" has the single
    // digit "1" but point 4, giving 1000.
    m = m * 10 + (i < static_cast<int64_t>(sc.digits.size()) ? static_cast<unsigned>(sc.digits[i] - '0') : 0u);
  }
  using U = unsigned __int128;
  // Two's complement reaches one further below zero, so for int16_t "-32768" is accepted and
  // "32768" is not.
  U limit = sc.negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1 : static_cast<U>(std::numeric_limits<T>::max());
  if (m > limit) {
    overflow = true;
    return std::nullopt;
  }
  // Negated in 128 bits, because the magnitude of T's minimum doesn't fit T itself.
  if (sc.negative) return static_cast<T>(-static_cast<__int128>(m));
  return static_cast<T>(m);
}

}  // namespace

// A value too large for the type is not a failure here: it comes back as infinity, and nullopt
// means the text was malformed.
std::optional<double> TryParseDouble(std::string_view text, NumberStyles styles, const Culture& culture) {
  return ToBinary<double>(text, styles, culture);
}

double ParseDouble(std::string_view text, NumberStyles styles, const Culture& culture) {
  if (auto v = ToBinary<double>(text, styles, culture)) return *v;
  ThrowFormat(text);
}

std::optional<float> TryParseFloat(std::string_view text, NumberStyles styles, const Culture& culture) {
  return ToBinary<float>(text, styles, culture);
}

// Range is that of float, so "1e39" gives infinity although a double could hold it.
float ParseFloat(std::string_view text, NumberStyles styles, const Culture& culture) {
  if (auto v = ToBinary<float>(text, styles, culture)) return *v;
  ThrowFormat(text);
}

// Malformed text throws FormatError, while OverflowError for a value too large comes from
// DecimalFromDigits.
Decimal ParseDecimal(std::string_view text, NumberStyles styles, const Culture& culture) {
  Scanned sc;
  if (!Scan(text, styles, culture.NumberFormat(), sc)) ThrowFormat(text);
  return detail::DecimalFromDigits(sc.digits, sc.point, sc.negative);
}

std::optional<Decimal> TryParseDecimal(std::string_view text, NumberStyles styles, const Culture& culture) {
  Scanned sc;
  if (!Scan(text, styles, culture.NumberFormat(), sc)) return std::nullopt;
  // Only the overflow is turned into nullopt; other exceptions, such as a failed allocation, pass
  // through.
  try {
    return detail::DecimalFromDigits(sc.digits, sc.point, sc.negative);
  } catch (const OverflowError&) {
    return std::nullopt;
  }
}

int64_t ParseInt64(std::string_view text, NumberStyles styles, const Culture& culture) {
  // Needs no initial value, since ToInteger sets it before doing anything else.
  bool overflow;
  if (auto v = ToInteger<int64_t>(text, styles, culture, overflow)) return *v;
  // Tested before the format error, so "1.5" ends up here too, its non-zero decimals being counted
  // as overflow.
  if (overflow) throw OverflowError("Value was either too large or too small for an Int64.");
  ThrowFormat(text);
}

std::optional<int64_t> TryParseInt64(std::string_view text, NumberStyles styles, const Culture& culture) {
  bool overflow;
  // The flag is dropped: callers can't tell malformed text from a value out of range.
  return ToInteger<int64_t>(text, styles, culture, overflow);
}

std::optional<int32_t> TryParseInt32(std::string_view text, NumberStyles styles, const Culture& culture) {
  bool overflow;
  return ToInteger<int32_t>(text, styles, culture, overflow);
}

std::optional<int16_t> TryParseInt16(std::string_view text, NumberStyles styles, const Culture& culture) {
  bool overflow;
  return ToInteger<int16_t>(text, styles, culture, overflow);
}

Decimal Decimal::Parse(std::string_view text) { return ParseDecimal(text); }
Decimal Decimal::Parse(std::string_view text, const Culture& culture) {
  // The culture comes after the styles in the parameter list, so the styles have to be spelled out
  // to pass it.
  return ParseDecimal(text, NumberStyles::Number, culture);
}
std::optional<Decimal> Decimal::TryParse(std::string_view text) { return TryParseDecimal(text); }
std::optional<Decimal> Decimal::TryParse(std::string_view text, const Culture& culture) {
  return TryParseDecimal(text, NumberStyles::Number, culture);
}

}  // namespace kt
