// Digit buffers from doubles, decimals and integers; the one rounding rule.
#include "platform/culture/number_buffer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/culture/decimal.h"

namespace kt::detail {

namespace {

// Number of decimals in the exact expansion of |v|: a dyadic fraction m·2^-k
// (m odd) has exactly k of them.
int ExactDecimals(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t mantissa = bits & ((1ull << 52) - 1);
  int exponent;
  if (biased == 0) {
    // Subnormals have no implicit leading bit and share one fixed exponent; the normal case below
    // adds that bit.
    exponent = -1074;
  } else {
    mantissa |= 1ull << 52;
    exponent = biased - 1075;
  }
  // Zero has no set bit to count from, so it leaves here with no decimals.
  if (mantissa == 0) return 0;
  // Shifting out the trailing zero bits makes the mantissa odd. For 0.125 the exponent starts at
  // -55 and the mantissa has 52 trailing zeros, giving -3 and so three decimals.
  exponent += std::countr_zero(mantissa);
  return exponent < 0 ? -exponent : 0;
}

void FillFromText(const char* p, const char* end, NumberBuffer& out) {
  out.count = 0;
  out.scale = 0;
  bool seen_point = false;
  bool seen_nonzero = false;
  for (; p < end; ++p) {
    char c = *p;
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_nonzero && c == '0') {
      // Zeros between the point and the first non-zero digit lower the scale: "0.00123" gives
      // "123" with scale -2.
      if (seen_point) --out.scale;
      continue;
    }
    seen_nonzero = true;
    if (out.count < NumberBuffer::kCapacity) out.digits[out.count++] = c;
    if (!seen_point) ++out.scale;
  }
  if (!seen_nonzero) out.scale = 0;
}

}  // namespace

void FillFromDouble(double value, NumberBuffer& out) {
  out.kind = NumberBuffer::Kind::FloatingPoint;
  out.negative = std::signbit(value);
  double a = std::fabs(value);
  // Integer part at most 309 digits, fraction at most 1074.
  char text[1400];
  // Asking for exactly as many decimals as the value has makes the text exact, so no rounding
  // happens before RoundNumber.
  auto res = std::to_chars(text, text + sizeof text, a, std::chars_format::fixed, ExactDecimals(a));
  FillFromText(text, res.ptr, out);
  while (out.count > 0 && out.digits[out.count - 1] == '0') --out.count;
  out.digits[out.count] = '\0';
}

void FillFromDecimal(const Decimal& value, NumberBuffer& out) {
  out.kind = NumberBuffer::Kind::Decimal;
  out.negative = value.IsNegative();
  unsigned __int128 m = (static_cast<unsigned __int128>(value.High32()) << 64) | value.Low64();
  char rev[40];
  int n = 0;
  while (m != 0) {
    rev[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  for (int i = 0; i < n; ++i) out.digits[i] = rev[n - 1 - i];
  out.count = n;
  out.digits[n] = '\0';
  // For 12.50 the mantissa 1250 has four digits and the decimal scale is 2, so the point goes
  // after the second digit.
  out.scale = n - value.Scale();
}

void FillFromInteger(uint64_t magnitude, bool negative, NumberBuffer& out) {
  out.kind = NumberBuffer::Kind::Integer;
  out.negative = negative && magnitude != 0;
  char rev[24];
  int n = 0;
  while (magnitude != 0) {
    rev[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  for (int i = 0; i < n; ++i) out.digits[i] = rev[n - 1 - i];
  out.count = n;
  // Taken before the zeros are trimmed, so 1200 becomes "12" with scale 4.
  out.scale = n;
  while (out.count > 0 && out.digits[out.count - 1] == '0') --out.count;
  out.digits[out.count] = '\0';
}

void RoundNumber(NumberBuffer& number, int pos) {
  int i = 0;
  while (i < pos && i < number.count) ++i;
  // With "125", scale 0 and pos 2, the dropped 5 turns the result into "13". When pos equals
  // count, At gives '\0' and nothing rounds up; a negative pos leaves no digits, hence zero.
  if (i == pos && number.At(i) >= '5') {
    while (i > 0 && number.digits[i - 1] == '9') --i;
    if (i > 0) {
      ++number.digits[i - 1];
    } else {
      // Every kept digit was a 9, or none was kept, so the carry becomes a new leading 1: "999"
      // with scale 1 and pos 2 ends as "1" with scale 2, which is 10.
      ++number.scale;
      number.digits[0] = '1';
      i = 1;
    }
  } else {
    while (i > 0 && number.digits[i - 1] == '0') --i;
  }
  if (i == 0) {
    if (number.kind != NumberBuffer::Kind::FloatingPoint) number.negative = false;
    number.scale = 0;
  }
  number.count = i;
  number.digits[i] = '\0';
}

}  // namespace kt::detail
