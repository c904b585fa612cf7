// .NET-style number formatting in a culture, and composite format strings.
//
// Format strings:
//  - Standard: one letter and an optional precision (0..999999999):
//      G/g general, N/n grouped, F/f fixed, P/p percent (×100, culture pattern),
//      C/c currency, E/e scientific, D/d and X/x (integers only), R/r round-trip
//      (floating point only). Empty means "G".
//  - Anything else is custom: 0 # . , % ‰ E0 E+0 E-0, 'quoted' and "quoted"
//    literals, \ escapes, up to three ";" sections (positive;negative;zero), and
//    "," before the point scaling by 1000.
//
// Rounding (as .NET Core 3.0+ does it):
//  - Every value is rounded from its exact decimal value, half away from zero on
//    the digits: 0.125 "F2" -> "0.13", while 2.675 (binary 2.67499999...) "F2" ->
//    "2.67".
//  - Custom formats see a double first rounded to 15 significant digits (a float
//    to 7), .NET's compatibility rule, so 2.675 "0.00" -> "2.68" and 1.005
//    "#,##0.00" -> "1.01", which is what a reader of the decimal literal expects.
//  - Doubles and floats keep their sign when they round to zero: -0.001 "F2" and
//    "0.00" both give "-0.00", and -0.0 gives "-0". Integers and decimals never
//    print a negative zero.
//  - "G" and "R" of a double (float) give the shortest text that reads back as
//    the same value; scientific from 10^15 (float: 10^7) up and below 10^-4.
//  - NaN and the infinities print as the culture's symbols whatever the format.
// Malformed formats throw FormatError.
//
// Nothing here creates ICU objects: the culture's symbols are read from the
// cached Culture, so formatting on per-frame paths costs only the string built.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/culture/culture.h"
#include "platform/culture/decimal.h"
#pragma GCC visibility push(default)

namespace kt {

std::string FormatNumber(double value, std::string_view format = {}, const Culture& culture = Culture::Current());
std::string FormatNumber(float value, std::string_view format = {}, const Culture& culture = Culture::Current());
std::string FormatNumber(const Decimal& value, std::string_view format = {},
                         const Culture& culture = Culture::Current());
// With symbols of the caller's own (a culture's, with its digit groups changed, say).
std::string FormatNumber(double value, std::string_view format, const NumberFormatInfo& info);

namespace detail {
// `bits` is the width of the caller's type, for "X" of negative values.
std::string FormatInteger(uint64_t magnitude, bool negative, int bits, std::string_view format,
                          const Culture& culture);
}  // namespace detail

// Any integer type but bool and char; "X" of a negative value shows the two's
// complement in the type's width (int16_t -1 -> "FFFF").
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string FormatNumber(T value, std::string_view format = {}, const Culture& culture = Culture::Current()) {
  constexpr int bits = static_cast<int>(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>) {
    auto v = static_cast<int64_t>(value);
    uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
    return detail::FormatInteger(magnitude, v < 0, bits, format, culture);
  } else {
    return detail::FormatInteger(static_cast<uint64_t>(value), false, bits, format, culture);
  }
}
// One argument of a composite format: a number, a text, a truth value ("True" /
// "False") or a character. Texts are referenced, not copied.
class FormatArg {
 public:
  enum class Type { Signed, Unsigned, Float, Double, Decimal, Text, Bool, Char };

  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) : bits_(static_cast<uint8_t>(sizeof(T) * 8)) {  // NOLINT: implicit, like params object[]
    if constexpr (std::is_signed_v<T>) {
      type_ = Type::Signed;
      i_ = v;
    } else {
      type_ = Type::Unsigned;
      u_ = v;
    }
  }
  FormatArg(bool v) : type_(Type::Bool), b_(v) {}  // NOLINT
  FormatArg(char v) : type_(Type::Char), c_(v) {}  // NOLINT
  FormatArg(float v) : type_(Type::Float), f_(v) {}  // NOLINT
  FormatArg(double v) : type_(Type::Double), d_(v) {}  // NOLINT
  FormatArg(const Decimal& v) : type_(Type::Decimal), m_(v) {}  // NOLINT
  FormatArg(std::string_view v) : type_(Type::Text), s_(v) {}  // NOLINT
  FormatArg(const std::string& v) : type_(Type::Text), s_(v) {}  // NOLINT
  FormatArg(const char* v) : type_(Type::Text), s_(v ? std::string_view(v) : std::string_view()) {}  // NOLINT

  // The argument's text for the item's format (ignored by texts, truth values
  // and characters, as there).
  std::string Format(std::string_view format, const Culture& culture) const;

 private:
  Type type_;
  uint8_t bits_ = 0;
  union {
    int64_t i_;
    uint64_t u_;
    float f_;
    double d_;
    bool b_;
    char c_;
  };
  Decimal m_;
  std::string_view s_;
};

// Composite formatting: "{index[,alignment][:format]}" items, "{{" and "}}" for
// braces. A negative alignment pads on the right. FormatError for a malformed
// item or an index beyond the arguments.
std::string FormatStringArgs(const Culture& culture, std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string FormatString(const Culture& culture, std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return FormatStringArgs(culture, format, list);
}

template <typename... Args>
std::string FormatString(std::string_view format, const Args&... args) {
  return FormatString(Culture::Current(), format, args...);
}

}  // namespace kt
#pragma GCC visibility pop
