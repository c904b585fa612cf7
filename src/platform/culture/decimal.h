// kt::Decimal: an exact base-10 number for money, with the semantics of .NET's
// System.Decimal: a 96-bit unsigned mantissa, a sign and a scale 0..28
// (value = ±mantissa / 10^scale).
//
// Guarantees:
//  - The scale is part of the value's text: 12.50 prints "12.50", and arithmetic
//    keeps it the way .NET does (a + b and a % b take the larger scale, a * b the
//    sum of the scales, a / b the fewest digits that make the quotient exact, up
//    to 28 decimals). Comparison ignores it: 1.5 == 1.50.
//  - Results that need more than 96 bits or more than 28 decimals are rounded
//    half to even at the last digit that fits; a result whose integer part does
//    not fit throws OverflowError. Division by zero throws DivideByZeroError.
//  - Conversions from double and float round to 15 and 7 significant digits
//    (half to even) and drop trailing zeros, as .NET's do; NaN, infinities and
//    magnitudes of 2^96 and more throw OverflowError.
//  - Zero has no sign when printed; -0.001 rounded to 2 decimals prints "0.00".
// Plain value type, no shared state: safe on any thread.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/errors.h"
#pragma GCC visibility push(default)

namespace kt {

class Culture;

struct DivideByZeroError : std::domain_error {
  using std::domain_error::domain_error;
};

// How Round treats the digits it drops (.NET's MidpointRounding). The first two
// act on midpoints only; the last three are directed roundings.
enum class MidpointRounding { ToEven, AwayFromZero, ToZero, ToNegativeInfinity, ToPositiveInfinity };

class Decimal {
 public:
  static constexpr int kMaxScale = 28;

  constexpr Decimal() = default;

  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr Decimal(T v) {  // NOLINT: implicit like the integer conversions of the language
    if constexpr (std::is_signed_v<T>) {
      negative_ = v < 0;
      lo_ = negative_ ? ~static_cast<uint64_t>(static_cast<int64_t>(v)) + 1 : static_cast<uint64_t>(v);
    } else {
      lo_ = static_cast<uint64_t>(v);
    }
  }
  explicit Decimal(double v);
  explicit Decimal(float v);
  // ±(hi·2^64 + mid·2^32 + lo) / 10^scale, like .NET's decimal(lo, mid, hi,
  // isNegative, scale). Throws ArgumentError for a scale outside 0..28.
  Decimal(uint32_t lo, uint32_t mid, uint32_t hi, bool negative, int scale);

  static Decimal FromDouble(double v) { return Decimal(v); }
  static Decimal FromFloat(float v) { return Decimal(v); }
  static constexpr Decimal MaxValue() { return Decimal(~0ull, ~0u, false, 0); }
  static constexpr Decimal MinValue() { return Decimal(~0ull, ~0u, true, 0); }

  // Text in the current culture (or the given one) with .NET's NumberStyles.Number:
  // white space, leading or trailing sign, decimal point, group separators.
  // Trailing zeros are kept as scale ("1.50" has scale 2). FormatError for text
  // that is no number, OverflowError beyond the range.
  static Decimal Parse(std::string_view text);
  static Decimal Parse(std::string_view text, const Culture& culture);
  static std::optional<Decimal> TryParse(std::string_view text);
  static std::optional<Decimal> TryParse(std::string_view text, const Culture& culture);

  int Scale() const { return scale_; }
  bool IsNegative() const { return negative_ && !IsZero(); }
  bool IsZero() const { return lo_ == 0 && hi_ == 0; }
  int Sign() const { return IsZero() ? 0 : negative_ ? -1 : 1; }
  uint64_t Low64() const { return lo_; }
  uint32_t High32() const { return hi_; }

  Decimal operator-() const {
    Decimal r = *this;
    r.negative_ = !negative_;
    return r;
  }
  Decimal operator+() const { return *this; }
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  friend Decimal operator%(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }
  Decimal& operator/=(const Decimal& b) { return *this = *this / b; }
  Decimal& operator%=(const Decimal& b) { return *this = *this % b; }

  friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

  // Nearest double (correctly rounded) / float.
  double ToDouble() const;
  float ToFloat() const;
  // Toward zero; OverflowError when the integer part does not fit.
  int64_t ToInt64() const;
  int32_t ToInt32() const;

  // Rounds to `decimals` places (0..28, else ArgumentError). A value that has no
  // more decimals than that is returned unchanged, scale included.
  Decimal Round(int decimals = 0, MidpointRounding mode = MidpointRounding::ToEven) const;
  Decimal Round(MidpointRounding mode) const { return Round(0, mode); }
  Decimal Truncate() const { return Round(0, MidpointRounding::ToZero); }
  Decimal Floor() const { return Round(0, MidpointRounding::ToNegativeInfinity); }
  Decimal Ceiling() const { return Round(0, MidpointRounding::ToPositiveInfinity); }
  Decimal Abs() const {
    Decimal r = *this;
    r.negative_ = false;
    return r;
  }

  // Plain invariant text with every digit of the scale: "12.50", "-0.001", "0.00".
  std::string ToString() const;
  // Formatted like any number (see format.h), in the current or the given culture.
  std::string ToString(std::string_view format) const;
  std::string ToString(std::string_view format, const Culture& culture) const;

 private:
  constexpr Decimal(uint64_t lo, uint32_t hi, bool negative, int scale)
      : lo_(lo), hi_(hi), scale_(static_cast<uint8_t>(scale)), negative_(negative) {}

  uint64_t lo_ = 0;
  uint32_t hi_ = 0;
  uint8_t scale_ = 0;
  bool negative_ = false;
};

std::ostream& operator<<(std::ostream& os, const Decimal& d);

}  // namespace kt
#pragma GCC visibility pop
