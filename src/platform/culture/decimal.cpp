// Decimal arithmetic: exact intermediate results in 256 bits, then one rounding
// (half to even) back to 96 bits and at most 28 decimals.
#include "platform/culture/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

#include "platform/culture/number_buffer.h"

namespace kt {

namespace {

using u128 = unsigned __int128;
// First value too big for the 96-bit mantissa, so range checks compare with >= kLimit.
constexpr u128 kLimit = static_cast<u128>(1) << 96;
constexpr const char* kOverflow = "Value was either too large or too small for a Decimal.";

// Exact up to k = 38, the largest power of ten below 2^128; callers here need at most 28. Zero or
// negative k gives 1.
u128 Pow10(int k) {
  u128 r = 1;
  while (k-- > 0) r *= 10;
  return r;
}

// 256-bit unsigned integer, little-endian 64-bit words; only what the decimal
// operations need.
struct Big {
  uint64_t w[4] = {0, 0, 0, 0};

  static Big From(u128 v) {
    Big b;
    b.w[0] = static_cast<uint64_t>(v);
    b.w[1] = static_cast<uint64_t>(v >> 64);
    return b;
  }
  bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  bool Fits96() const { return w[3] == 0 && w[2] == 0 && (w[1] >> 32) == 0; }
  bool IsOdd() const { return w[0] & 1; }
  u128 Low128() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }

  // The largest product plus carry still fits 128 bits. A carry out of the top word is dropped, so
  // callers must keep the result below 2^256.
  void MulSmall(uint64_t m) {
    u128 carry = 0;
    for (auto& x : w) {
      u128 t = static_cast<u128>(x) * m + carry;
      x = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
  }
  // Works in steps of 10^19, the largest power of ten that fits one word: k = 28 multiplies by
  // 10^19, then by 10^9. A negative k leaves the value unchanged.
  void MulPow10(int k) {
    while (k >= 19) {
      MulSmall(10000000000000000000ull);
      k -= 19;
    }
    if (k > 0) MulSmall(static_cast<uint64_t>(Pow10(k)));
  }
  // Long division from the top word down. The remainder stays below d, so each partial quotient
  // fits 64 bits; with d = 10 the returned remainder is the decimal digit cut off.
  uint32_t DivSmall(uint32_t d) {
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      u128 cur = (rem << 64) | w[i];
      w[i] = static_cast<uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<uint32_t>(rem);
  }
  void AddSmall(uint64_t v) {
    for (auto& x : w) {
      uint64_t before = x;
      x += v;
      // A sum smaller than the old word means it wrapped; then 1 is carried into the next word,
      // otherwise the addition is finished.
      if (x >= before) return;
      v = 1;
    }
  }
  static int Compare(const Big& a, const Big& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
  }
  static Big Add(const Big& a, const Big& b) {
    Big r;
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      u128 t = static_cast<u128>(a.w[i]) + b.w[i] + carry;
      r.w[i] = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
    return r;
  }
  static Big Sub(const Big& a, const Big& b) {  // a >= b
    Big r;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      uint64_t bi = b.w[i] + borrow;
      // The first test catches b's word being all ones plus a borrow: bi wraps to 0, yet a borrow
      // must still go on to the next word.
      borrow = (bi < borrow) || (a.w[i] < bi) ? 1 : 0;
      r.w[i] = a.w[i] - bi;
    }
    return r;
  }
  static Big Mul(u128 a, u128 b) {
    uint64_t x[2] = {static_cast<uint64_t>(a), static_cast<uint64_t>(a >> 64)};
    uint64_t y[2] = {static_cast<uint64_t>(b), static_cast<uint64_t>(b >> 64)};
    Big r;
    for (int i = 0; i < 2; ++i) {
      u128 carry = 0;
      for (int j = 0; j < 2; ++j) {
        u128 t = static_cast<u128>(x[i]) * y[j] + r.w[i + j] + carry;
        r.w[i + j] = static_cast<uint64_t>(t);
        carry = t >> 64;
      }
      // Plain assignment is enough, because no earlier step has written to word i + 2.
      r.w[i + 2] = static_cast<uint64_t>(carry);
    }
    return r;
  }
  bool Bit(int i) const { return (w[i / 64] >> (i % 64)) & 1; }
  void ShiftLeftOr(bool bit) {
    // Runs from the top word down so that w[i - 1] still holds its old top bit when w[i] takes it
    // over.
    for (int i = 3; i > 0; --i) w[i] = (w[i] << 1) | (w[i - 1] >> 63);
    w[0] = (w[0] << 1) | (bit ? 1 : 0);
  }
  static Big Mod(const Big& a, const Big& b) {  // b != 0; operands stay well below 2^255
    Big r;
    for (int i = 255; i >= 0; --i) {
      r.ShiftLeftOr(a.Bit(i));
      // r is below b before each shift and so below 2b after it; one subtraction restores that.
      // For 7 mod 3, r goes 1, 3 -> 0, 1.
      if (Compare(r, b) >= 0) r = Sub(r, b);
    }
    return r;
  }
};

u128 MantissaOf(const Decimal& d) { return (static_cast<u128>(d.High32()) << 64) | d.Low64(); }

// m must be below 2^96, since higher bits are cut off here without an error. The constructor
// checks the scale.
Decimal Make(u128 m, bool negative, int scale) {
  return Decimal(static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32), static_cast<uint32_t>(m >> 64), negative,
                 scale);
}

// Brings an exact result into range: drops decimals (half to even over every
// dropped digit) while the mantissa needs more than 96 bits or the scale is
// above 28. An integer part beyond 96 bits overflows.
Decimal Reduce(Big v, int scale, bool negative, bool sticky = false) {
  // last is the digit dropped most recently and sticky tells whether a nonzero digit lies below
  // it. Together they tell an exact half from slightly more than a half without keeping the
  // dropped digits.
  int last = 0;
  for (;;) {
    while (!v.Fits96() || scale > Decimal::kMaxScale) {
      // At scale 0 the next digit to drop would belong to the integer part, so there is nothing
      // left to round away.
      if (scale <= 0) throw OverflowError(kOverflow);
      sticky = sticky || last != 0;
      last = static_cast<int>(v.DivSmall(10));
      --scale;
    }
    if (last > 5 || (last == 5 && (sticky || v.IsOdd()))) {
      v.AddSmall(1);
      last = 0;
      sticky = true;  // the carried value is above the true one: no tie further up
      // Rounding up can turn 2^96 - 1 into 2^96, which needs another digit dropped. At scale 0
      // that second pass throws: 79228162514264337593543950335.5 overflows this way.
      if (!v.Fits96()) continue;
    }
    break;
  }
  return Make(v.Low128(), negative, scale);
}

// Gives the mantissa in units of 10^-scale, so 1.5 at scale 2 becomes 150. scale must not be below
// d's own; the result stays below 2^190, which leaves room to add two of them.
Big Aligned(const Decimal& d, int scale) {
  Big b = Big::From(MantissaOf(d));
  b.MulPow10(scale - d.Scale());
  return b;
}

// Subtraction comes here with b's sign already flipped. With unlike signs the smaller magnitude is
// taken from the larger, as Big::Sub requires, and the larger one gives the sign: 1.5 - 2.25 is
// 225 - 150 with b's sign, -0.75.
Decimal AddSigned(const Decimal& a, const Decimal& b, bool b_negative) {
  int scale = std::max(a.Scale(), b.Scale());
  Big x = Aligned(a, scale), y = Aligned(b, scale);
  bool a_negative = a.IsNegative();
  if (a_negative == b_negative) return Reduce(Big::Add(x, y), scale, a_negative);
  if (Big::Compare(x, y) >= 0) return Reduce(Big::Sub(x, y), scale, a_negative);
  return Reduce(Big::Sub(y, x), scale, b_negative);
}

// Rounds |v| (given as exact digits) to `keep` significant digits, half to even.
void RoundDigitsToEven(detail::NumberBuffer& b, int keep) {
  // keep must be at least 1, as the tie test reads the last kept digit. With keep = 4, 12345
  // becomes 1234 and 12355 becomes 1236.
  if (b.count <= keep) return;
  char next = b.digits[keep];
  bool sticky = false;
  for (int i = keep + 1; i < b.count; ++i) sticky = sticky || b.digits[i] != '0';
  bool up = next > '5' || (next == '5' && (sticky || ((b.digits[keep - 1] - '0') & 1)));
  b.count = keep;
  if (up) {
    // Trailing nines would turn into zeros, so they are cut and the digit before them is raised.
    // If all are nines, 9996 at keep = 3, the digits become "1" and the scale grows by one.
    int i = keep;
    while (i > 0 && b.digits[i - 1] == '9') --i;
    if (i == 0) {
      b.digits[0] = '1';
      b.count = 1;
      ++b.scale;
    } else {
      ++b.digits[i - 1];
      b.count = i;
    }
  }
  while (b.count > 0 && b.digits[b.count - 1] == '0') --b.count;
}

Decimal FromBinary(double v, int significant) {
  if (!std::isfinite(v)) throw OverflowError(kOverflow);
  detail::NumberBuffer b;
  detail::FillFromDouble(v, b);
  if (b.count == 0) return Decimal();
  RoundDigitsToEven(b, significant);
  Decimal d = detail::DecimalFromDigits(std::string_view(b.digits, static_cast<size_t>(b.count)), b.scale, b.negative);
  // A tiny input can round to zero at scale 28; it is returned as plain zero so that it doesn't
  // print 28 decimals.
  return d.IsZero() ? Decimal() : d;
}

}  // namespace

// The value is 0.digits times 10^point: "125" with point 1 is 1.25, and "150" with point 1 keeps
// scale 2. Without digits, a negative point still sets the scale of the zero.
Decimal detail::DecimalFromDigits(std::string_view digits, int64_t point, bool negative) {
  if (digits.empty()) {
    int64_t scale = std::clamp<int64_t>(-point, 0, Decimal::kMaxScale);
    return Make(0, negative, static_cast<int>(scale));
  }
  if (point > 29) throw OverflowError(kOverflow);
  // 70 digits overflow 96 bits for sure, so what lies beyond them only decides
  // a tie (sticky) in the rounding Reduce then does.
  constexpr size_t kKeep = 70;
  // Seventy digits stay below 10^70, which fits 256 bits, so building v cannot overflow.
  size_t keep = std::min(digits.size(), kKeep);
  bool sticky = digits.find_first_not_of('0', keep) != std::string_view::npos;
  int64_t scale = static_cast<int64_t>(keep) - point;
  // keep cancels out, so this tests point < -28. At point -28 the digit 6 still rounds up to
  // 10^-28, which is why that case goes on to Reduce.
  if (scale - static_cast<int64_t>(keep) > Decimal::kMaxScale) {
    return Make(0, negative, Decimal::kMaxScale);  // below half of 10^-28
  }
  Big v;
  for (size_t i = 0; i < keep; ++i) {
    v.MulSmall(10);
    v.AddSmall(static_cast<uint64_t>(digits[i] - '0'));
  }
  if (scale < 0) {
    v.MulPow10(static_cast<int>(-scale));
    scale = 0;
  }
  return Reduce(v, static_cast<int>(scale), negative, sticky);
}

// Rounding to 15 digits hides the binary tail, so 0.1 becomes exactly 0.1.
Decimal::Decimal(double v) : Decimal(FromBinary(v, 15)) {}
Decimal::Decimal(float v) : Decimal(FromBinary(static_cast<double>(v), 7)) {}

Decimal::Decimal(uint32_t lo, uint32_t mid, uint32_t hi, bool negative, int scale)
    : lo_((static_cast<uint64_t>(mid) << 32) | lo), hi_(hi), scale_(0), negative_(negative) {
  // Tested before the cast to uint8_t, which would turn 256 into a valid-looking 0.
  if (scale < 0 || scale > kMaxScale) throw ArgumentError("Decimal scale must be between 0 and 28.");
  scale_ = static_cast<uint8_t>(scale);
}

Decimal operator+(const Decimal& a, const Decimal& b) { return AddSigned(a, b, b.IsNegative()); }
Decimal operator-(const Decimal& a, const Decimal& b) { return AddSigned(a, b, !b.IsNegative() && !b.IsZero()); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  return Reduce(Big::Mul(MantissaOf(a), MantissaOf(b)), a.Scale() + b.Scale(), a.IsNegative() != b.IsNegative());
}

Decimal operator/(const Decimal& a, const Decimal& b) {
  u128 divisor = MantissaOf(b);
  if (divisor == 0) throw DivideByZeroError("Attempted to divide by zero.");
  bool negative = a.IsNegative() != b.IsNegative();
  u128 n = MantissaOf(a);
  u128 q = n / divisor, r = n % divisor;
  // Long division on the mantissas. 1 / 0.25 starts as 1 / 25 at scale -2; two more digits give 4
  // at scale 0. r stays below the 96-bit divisor, so r * 10 cannot overflow.
  int scale = a.Scale() - b.Scale();
  while (scale < 0) {  // the quotient needs whole digits the dividend's scale does not give
    u128 r10 = r * 10;
    q = q * 10 + r10 / divisor;
    r = r10 % divisor;
    if (q >= kLimit) throw OverflowError(kOverflow);
    ++scale;
  }
  // Adds decimals until the division comes out even: 1 / 8 yields 1, 2, 5. Digits are added but
  // none removed, so 3.00 / 1 keeps scale 2.
  while (r != 0 && scale < Decimal::kMaxScale) {
    u128 r10 = r * 10;
    u128 next = q * 10 + r10 / divisor;
    // Leaves before q and r change, so r is still the remainder that belongs to q when the
    // rounding below uses it.
    if (next >= kLimit) break;
    q = next;
    r = r10 % divisor;
    ++scale;
  }
  Big big = Big::From(q);
  if (r != 0) {
    u128 twice = r * 2;
    if (twice > divisor || (twice == divisor && (q & 1))) big.AddSmall(1);
  }
  return Reduce(big, scale, negative);
}

Decimal operator%(const Decimal& a, const Decimal& b) {
  if (b.IsZero()) throw DivideByZeroError("Attempted to divide by zero.");
  int scale = std::max(a.Scale(), b.Scale());
  // Both operands are in the same unit, so the integer remainder is the decimal one; it takes the
  // dividend's sign. -7.5 % 2 is 75 mod 20 = 15, giving -1.5.
  return Reduce(Big::Mod(Aligned(a, scale), Aligned(b, scale)), scale, a.IsNegative());
}

std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // Sign() is 0 for a zero whatever its sign flag, so both zeros compare equal. Past this point
  // the signs match, and for two negatives the larger magnitude is the smaller value.
  int sa = a.Sign(), sb = b.Sign();
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::weak_ordering::equivalent;
  int scale = std::max(a.Scale(), b.Scale());
  int c = Big::Compare(Aligned(a, scale), Aligned(b, scale));
  if (sa < 0) c = -c;
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

double Decimal::ToDouble() const {
  // Parsing the text rounds once. Dividing the mantissa by a power of ten in floating point could
  // round more than once.
  std::string text = ToString();
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

float Decimal::ToFloat() const {
  std::string text = ToString();
  float v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

int64_t Decimal::ToInt64() const {
  u128 m = MantissaOf(*this) / Pow10(scale_);
  bool negative = IsNegative();
  // The negative side reaches one further, to a magnitude of 2^63. Negating it as unsigned below
  // gives INT64_MIN without signed overflow.
  if (negative ? m > static_cast<u128>(1) << 63 : m > static_cast<u128>(INT64_MAX)) {
    throw OverflowError("Value was either too large or too small for an Int64.");
  }
  return negative ? static_cast<int64_t>(~static_cast<uint64_t>(m) + 1) : static_cast<int64_t>(m);
}

int32_t Decimal::ToInt32() const {
  int64_t v = ToInt64();
  if (v < INT32_MIN || v > INT32_MAX) throw OverflowError("Value was either too large or too small for an Int32.");
  return static_cast<int32_t>(v);
}

Decimal Decimal::Round(int decimals, MidpointRounding mode) const {
  if (decimals < 0 || decimals > kMaxScale) throw ArgumentError("Decimal places must be between 0 and 28.");
  if (scale_ <= decimals) return *this;
  // At least one digit is dropped, so div is an even number and half is exact; q + 1 also stays
  // far below 2^96. 2.345 to two places has q = 234, r = half = 5: ToEven gives 2.34, AwayFromZero
  // 2.35.
  u128 div = Pow10(scale_ - decimals);
  u128 m = MantissaOf(*this);
  u128 q = m / div, r = m % div, half = div / 2;
  bool negative = IsNegative();
  bool up = false;
  switch (mode) {
    case MidpointRounding::ToEven: up = r > half || (r == half && (q & 1)); break;
    case MidpointRounding::AwayFromZero: up = r >= half; break;
    case MidpointRounding::ToZero: break;
    case MidpointRounding::ToNegativeInfinity: up = negative && r != 0; break;
    case MidpointRounding::ToPositiveInfinity: up = !negative && r != 0; break;
  }
  return Make(q + (up ? 1 : 0), negative_, decimals);
}

std::string Decimal::ToString() const {
  detail::NumberBuffer b;
  detail::FillFromDecimal(*this, b);
  std::string out;
  if (b.negative) out += '-';
  // Count of digits left of the point. Mantissa 1 at scale 3 gives -2, so "0." is followed by two
  // zeros and the 1.
  int whole = b.count - scale_;
  if (whole <= 0) {
    out += '0';
  } else {
    out.append(b.digits, static_cast<size_t>(whole));
  }
  if (scale_ > 0) {
    out += '.';
    out.append(static_cast<size_t>(std::max(0, -whole)), '0');
    out.append(b.digits + std::max(0, whole), static_cast<size_t>(b.count - std::max(0, whole)));
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Decimal& d) { return os << d.ToString(); }

}  // namespace kt
