// Culture-aware number parsing with .NET's NumberStyles.
//
// Rules (as .NET reads numbers):
//  - White space is ' ' and \t..\r. After a leading sign it is allowed only once
//    a currency symbol has been read (or when the culture writes "- n").
//  - Group separators may stand anywhere between the integer digits, after the
//    first one; their spacing is not checked ("1,2,3" is 123).
//  - A culture whose group separator is a no-break space also takes a plain
//    space; one whose minus is U+2212 also takes '-'.
//  - The exponent needs at least one digit ("1e" is not a number).
//  - Doubles and floats are rounded correctly; beyond the range they become
//    ±infinity (no error). The culture's NaN and infinity symbols, and the
//    words "NaN" and "Infinity", are read in any letter case, with a sign.
//  - Decimals keep trailing zeros as scale ("1.50" -> scale 2), round half to
//    even beyond 28 decimals or 96 bits, and overflow with OverflowError.
//  - Integers take a decimal point only with zero decimals ("12.00"); other
//    decimals are an overflow, as there.
// Parse throws FormatError for text that is not a number (the message quotes
// it); TryParse returns nullopt for that and for overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/culture/culture.h"
#include "platform/culture/decimal.h"

namespace kt {

enum class NumberStyles : unsigned {
  None = 0,
  AllowLeadingWhite = 0x1,
  AllowTrailingWhite = 0x2,
  AllowLeadingSign = 0x4,
  AllowTrailingSign = 0x8,
  AllowParentheses = 0x10,
  AllowDecimalPoint = 0x20,
  AllowThousands = 0x40,
  AllowExponent = 0x80,
  AllowCurrencySymbol = 0x100,
  Integer = 0x7,
  Number = 0x6f,
  Float = 0xa7,
  Currency = 0x17f,
  Any = 0x1ff,
};

constexpr NumberStyles operator|(NumberStyles a, NumberStyles b) {
  return static_cast<NumberStyles>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr NumberStyles operator&(NumberStyles a, NumberStyles b) {
  return static_cast<NumberStyles>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr bool HasStyle(NumberStyles styles, NumberStyles flag) { return (styles & flag) != NumberStyles::None; }

// The default style of double.Parse.
inline constexpr NumberStyles kFloatStyles = NumberStyles::Float | NumberStyles::AllowThousands;

double ParseDouble(std::string_view text, NumberStyles styles = kFloatStyles,
                   const Culture& culture = Culture::Current());
std::optional<double> TryParseDouble(std::string_view text, NumberStyles styles = kFloatStyles,
                                     const Culture& culture = Culture::Current());
float ParseFloat(std::string_view text, NumberStyles styles = kFloatStyles,
                 const Culture& culture = Culture::Current());
std::optional<float> TryParseFloat(std::string_view text, NumberStyles styles = kFloatStyles,
                                   const Culture& culture = Culture::Current());

Decimal ParseDecimal(std::string_view text, NumberStyles styles = NumberStyles::Number,
                     const Culture& culture = Culture::Current());
std::optional<Decimal> TryParseDecimal(std::string_view text, NumberStyles styles = NumberStyles::Number,
                                       const Culture& culture = Culture::Current());

// 16-, 32- and 64-bit signed integers; OverflowError from the Parse forms.
int64_t ParseInt64(std::string_view text, NumberStyles styles = NumberStyles::Integer,
                   const Culture& culture = Culture::Current());
std::optional<int64_t> TryParseInt64(std::string_view text, NumberStyles styles = NumberStyles::Integer,
                                     const Culture& culture = Culture::Current());
std::optional<int32_t> TryParseInt32(std::string_view text, NumberStyles styles = NumberStyles::Integer,
                                     const Culture& culture = Culture::Current());
std::optional<int16_t> TryParseInt16(std::string_view text, NumberStyles styles = NumberStyles::Integer,
                                     const Culture& culture = Culture::Current());

}  // namespace kt
