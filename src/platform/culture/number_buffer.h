// Internal to the culture layer: a number as its decimal digits, the common
// ground of formatting, parsing and the double/decimal conversions.
//
// value = (negative ? -1 : 1) × 0.d1d2d3… × 10^scale, digits ASCII, the first
// one non-zero (no digits at all for zero). Doubles and floats fill it with the
// exact decimal expansion of their binary value (at most 767 significant
// digits), so every later rounding is a single rounding of the true value.
#pragma once

#include <cstdint>
#include <string_view>

namespace kt {
class Decimal;
}

namespace kt::detail {

struct NumberBuffer {
  static constexpr int kCapacity = 800;
  enum class Kind { Integer, Decimal, FloatingPoint };

  char digits[kCapacity + 1];
  int count = 0;
  int scale = 0;
  bool negative = false;
  Kind kind = Kind::Integer;

  char At(int i) const { return i >= 0 && i < count ? digits[i] : '\0'; }
};

// Exact digits of a finite double; trailing zeros trimmed.
void FillFromDouble(double value, NumberBuffer& out);
// All mantissa digits, trailing zeros kept (they carry the scale: 12.50 -> "1250", scale 2).
void FillFromDecimal(const Decimal& value, NumberBuffer& out);
void FillFromInteger(uint64_t magnitude, bool negative, NumberBuffer& out);

// Keeps `pos` digits and rounds half away from zero on the first dropped one,
// then trims trailing zeros. A result of zero gets scale 0 and, unless the
// number is floating point, loses its sign (-0.001 as a double keeps it).
void RoundNumber(NumberBuffer& number, int pos);

// The decimal nearest to ±0.digits × 10^point (half to even), scale at most 28;
// trailing zeros count as scale. OverflowError when the integer part does not
// fit 96 bits.
Decimal DecimalFromDigits(std::string_view digits, int64_t point, bool negative);

}  // namespace kt::detail
