// Standard and custom number formats over a NumberBuffer, and composite format
// strings. The digit-level rules follow .NET Core's formatter so that texts
// match what the downloaded game code was written against.
#include "platform/culture/format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/culture/number_buffer.h"
#include "platform/engine/errors.h"

namespace kt {

using detail::NumberBuffer;
using detail::RoundNumber;

namespace {

// Significant digits kept before a custom format sees the value, whatever number of places the
// format asks for.
constexpr int kDoubleCustomPrecision = 15;
constexpr int kFloatCustomPrecision = 7;
// Smallest digit count at which "G" without a precision turns to scientific form: for doubles 1e14
// prints plainly, 1e15 as 1E+15.
constexpr int kDoubleGeneralDigits = 15;
constexpr int kFloatGeneralDigits = 7;

[[noreturn]] void BadSpecifier() { throw FormatError("Format specifier was invalid."); }

// 'X' plus precision for a standard format; '\0' for a custom one.
char ParseSpecifier(std::string_view format, int& precision) {
  // -1 means no precision was given, which each format replaces with its own default. "F2" yields
  // 'F' and 2, while "0.00" and "F2x" are custom.
  precision = -1;
  if (format.empty()) return 'G';
  char c = format[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return '\0';
  if (format.size() == 1) return c;
  size_t i = 1;
  int64_t p = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    p = p * 10 + (format[i] - '0');
    // Bounds p so that it fits an int and callers can add to it.
    if (p > 999999999) BadSpecifier();
    ++i;
  }
  if (i != format.size()) return '\0';
  precision = static_cast<int>(p);
  return c;
}

// Fills a buffer with the shortest round-trip digits.
template <typename F>
void FillShortest(F value, NumberBuffer& b) {
  // The buffer stands for 0.digits times 10^scale. 12.5 is written as 1.25e+01, so the digits are
  // 125 and the scale is 1 + 1 = 2.
  b.kind = NumberBuffer::Kind::FloatingPoint;
  b.negative = std::signbit(value);
  b.count = 0;
  b.scale = 0;
  // Zero has no digits but keeps its sign bit, so "G" and "R" print -0.0 with a negative sign.
  if (value == 0) {
    b.digits[0] = '\0';
    return;
  }
  char text[64];
  // Shortest for the type F itself, so a float must not be widened first: 0.1f gives the single
  // digit 1.
  auto res = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific);
  const char* p = text;
  const char* end = res.ptr;
  int exp = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') b.digits[b.count++] = *p;
  }
  // from_chars does not accept a leading plus, so it is skipped; a minus is left for it to read.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  while (b.count > 0 && b.digits[b.count - 1] == '0') --b.count;
  b.digits[b.count] = '\0';
  b.scale = exp + 1;
}

// min_digits pads with zeros on the left but doesn't cut: 5 with three digits is 005, and 123 with
// two stays 123.
void AppendExponent(std::string& out, int value, char exp_char, int min_digits, bool positive_sign,
                    const NumberFormatInfo& info) {
  out += exp_char;
  if (value < 0) {
    out += info.negative_sign;
    value = -value;
  } else if (positive_sign) {
    out += info.positive_sign;
  }
  char digits[16];
  auto res = std::to_chars(digits, digits + sizeof digits, value);
  int n = static_cast<int>(res.ptr - digits);
  for (int i = n; i < min_digits; ++i) out += '0';
  out.append(digits, res.ptr);
}

void AppendGroupedInteger(std::string& out, const NumberBuffer& b, int& dig, int digits_before_point,
                          const std::vector<int>* sizes, const std::string& group) {
  std::string whole;
  // Fills with zeros once the stored digits run out: digits 12 at scale 4 give 1200. dig is shared
  // with the caller, which goes on with the decimals from there.
  for (int i = 0; i < digits_before_point; ++i) whole += b.At(dig) ? b.digits[dig++] : '0';
  if (!sizes || sizes->empty() || group.empty()) {
    out += whole;
    return;
  }
  // Separator positions counted from the right: sizes[0], then sizes[1] ..., the
  // last size repeating; a size of 0 leaves the rest ungrouped.
  std::vector<size_t> cuts;
  // 1234567 with size 3 is cut at 4 and at 1, giving three groups; sizes 3 and 2 give 12, 34, 567.
  // Stopping at pos >= size avoids a separator before the first digit.
  size_t pos = 0;
  size_t index = 0;
  for (;;) {
    int size = (*sizes)[index];
    if (size <= 0) break;
    pos += static_cast<size_t>(size);
    if (pos >= whole.size()) break;
    cuts.push_back(whole.size() - pos);
    if (index + 1 < sizes->size()) ++index;
  }
  size_t start = 0;
  // The cuts were collected from right to left, so they are walked backwards to write the text
  // from the left.
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    out.append(whole, start, *it - start);
    out += group;
    start = *it;
  }
  out.append(whole, start, std::string::npos);
}

// Rounding must be done beforehand; this just lays the digits out and would cut off any beyond the
// requested decimals.
void AppendFixed(std::string& out, const NumberBuffer& b, int decimals, const std::vector<int>* sizes,
                 const std::string& decimal_sep, const std::string& group_sep) {
  int dig = 0;
  int dig_pos = b.scale;
  if (dig_pos > 0) {
    AppendGroupedInteger(out, b, dig, dig_pos, sizes, group_sep);
  } else {
    out += '0';
  }
  if (decimals > 0) {
    out += decimal_sep;
    if (dig_pos < 0) {
      // A negative scale means zeros between the point and the first digit: digit 5 at scale -1
      // with two decimals gives 0.05. The minimum keeps those zeros within the requested places.
      int zeros = std::min(-dig_pos, decimals);
      out.append(static_cast<size_t>(zeros), '0');
      decimals -= zeros;
    }
    for (; decimals > 0; --decimals) out += b.At(dig) ? b.digits[dig++] : '0';
  }
}

void AppendGeneral(std::string& out, const NumberBuffer& b, int max_digits, char exp_char, bool suppress_scientific,
                   const NumberFormatInfo& info) {
  int dig_pos = b.scale;
  bool scientific = false;
  // Digit 1 at scale -3 still prints as 0.0001, at scale -4 as 1E-05. In scientific form one digit
  // goes before the point, whatever the scale.
  if (!suppress_scientific && (dig_pos > max_digits || dig_pos < -3)) {
    dig_pos = 1;
    scientific = true;
  }
  int dig = 0;
  if (dig_pos > 0) {
    do {
      out += b.At(dig) ? b.digits[dig++] : '0';
    } while (--dig_pos > 0);
  } else {
    out += '0';
  }
  // The point is written only if something follows it, either leading zeros still due or digits
  // left over, so whole numbers end without one.
  if (b.At(dig) || dig_pos < 0) {
    out += info.number_decimal_separator;
    for (; dig_pos < 0; ++dig_pos) out += '0';
    while (b.At(dig)) out += b.digits[dig++];
  }
  if (scientific) AppendExponent(out, b.scale - 1, exp_char, 2, true, info);
}

// max_digits includes the digit before the point: 1234 rounded to three digits prints as
// 1.23E+003. With a single digit there is no point.
void AppendScientific(std::string& out, const NumberBuffer& b, int max_digits, char exp_char,
                      const NumberFormatInfo& info) {
  int dig = 0;
  out += b.At(dig) ? b.digits[dig++] : '0';
  if (max_digits != 1) out += info.number_decimal_separator;
  while (--max_digits > 0) out += b.At(dig) ? b.digits[dig++] : '0';
  // Zero has no first digit to take an exponent from, so it is written with exponent 0.
  int e = b.count == 0 ? 0 : b.scale - 1;
  AppendExponent(out, e, exp_char, 3, true, info);
}

// Expands a .NET pattern: '#' the number, '-' the sign, '$' currency, '%' percent.
template <typename Body>
void AppendPattern(std::string& out, const char* pattern, const NumberFormatInfo& info, Body body) {
  // body writes the number where '#' stands. Characters without a meaning, such as parentheses and
  // spaces, are copied as they are.
  for (const char* p = pattern; *p; ++p) {
    switch (*p) {
      case '#': body(); break;
      case '-': out += info.negative_sign; break;
      case '$': out += info.currency_symbol; break;
      case '%': out += info.percent_symbol; break;
      default: out += *p; break;
    }
  }
}

// In these tables the position of an entry is the pattern number a culture stores, so the order
// must not change. Negative number pattern 1, for example, is "-#".
constexpr const char* kNumberNegative[] = {"(#)", "-#", "- #", "#-", "# -"};
constexpr const char* kPercentPositive[] = {"# %", "#%", "%#", "% #"};
constexpr const char* kPercentNegative[] = {"-# %", "-#%", "-%#", "%-#", "%#-", "#-%",
                                            "#%-", "-% #", "# %-", "% #-", "% -#", "#- %"};
constexpr const char* kCurrencyPositive[] = {"$#", "#$", "$ #", "# $"};
constexpr const char* kCurrencyNegative[] = {"($#)", "-$#", "$-#", "$#-", "(#$)", "-#$", "#-$", "#$-", "-# $",
                                             "-$ #", "# $-", "$ #-", "$ -#", "#- $", "($ #)", "(# $)", "$- #"};

template <size_t N>
const char* Pick(const char* const (&table)[N], int index, int fallback) {
  // A pattern number outside the table picks the fallback instead of reading past its end.
  return table[index >= 0 && static_cast<size_t>(index) < N ? index : fallback];
}

// The standard formats shared by every kind of number once its digits are in
// the buffer. `max_digits` is the significant-digit count of "G" for doubles.
void FormatStandard(std::string& out, NumberBuffer& b, char fmt, int precision, const NumberFormatInfo& info,
                    int general_digits) {
  switch (fmt) {
    case 'C':
    case 'c': {
      if (precision < 0) precision = info.currency_decimal_digits;
      // scale counts the digits before the point, so scale + precision is how many digits to keep:
      // 123.456 with two decimals keeps 3 + 2 = 5. The sign is read after this step, as rounding
      // leaves it.
      RoundNumber(b, b.scale + precision);
      auto body = [&] {
        AppendFixed(out, b, precision, &info.currency_group_sizes, info.currency_decimal_separator,
                    info.currency_group_separator);
      };
      AppendPattern(out,
                    b.negative ? Pick(kCurrencyNegative, info.currency_negative_pattern, 0)
                               : Pick(kCurrencyPositive, info.currency_positive_pattern, 0),
                    info, body);
      return;
    }
    case 'F':
    case 'f':
    case 'N':
    case 'n': {
      if (precision < 0) precision = info.number_decimal_digits;
      RoundNumber(b, b.scale + precision);
      bool grouped = fmt == 'N' || fmt == 'n';
      auto body = [&] {
        AppendFixed(out, b, precision, grouped ? &info.number_group_sizes : nullptr, info.number_decimal_separator,
                    info.number_group_separator);
      };
      // "F" puts the culture's negative sign in front, while "N" follows its negative pattern,
      // which may use parentheses or a trailing sign.
      if (!grouped) {
        if (b.negative) out += info.negative_sign;
        body();
      } else if (b.negative) {
        AppendPattern(out, Pick(kNumberNegative, info.number_negative_pattern, 1), info, body);
      } else {
        body();
      }
      return;
    }
    case 'E':
    case 'e': {
      if (precision < 0) precision = 6;
      // The precision of "E" counts decimals, but rounding and AppendScientific count all digits,
      // including the one before the point.
      ++precision;
      RoundNumber(b, precision);
      if (b.negative) out += info.negative_sign;
      AppendScientific(out, b, precision, fmt, info);
      return;
    }
    case 'P':
    case 'p': {
      if (precision < 0) precision = info.percent_decimal_digits;
      // Moving the point two places multiplies by 100 without touching the digits: 0.125 goes from
      // scale 0 to 2 and reads 12.5. Zero is left alone, since a scale of 2 would print it as two
      // zeros before the point.
      if (b.count > 0) b.scale += 2;
      RoundNumber(b, b.scale + precision);
      auto body = [&] {
        AppendFixed(out, b, precision, &info.percent_group_sizes, info.percent_decimal_separator,
                    info.percent_group_separator);
      };
      AppendPattern(out,
                    b.negative ? Pick(kPercentNegative, info.percent_negative_pattern, 0)
                               : Pick(kPercentPositive, info.percent_positive_pattern, 0),
                    info, body);
      return;
    }
    case 'G':
    case 'g': {
      if (precision < 1) {
        if (b.kind == NumberBuffer::Kind::Decimal) {
          // Decimals print every digit of their scale, never in scientific form.
          if (b.count > 0 && b.negative) out += info.negative_sign;
          AppendGeneral(out, b, precision, fmt == 'G' ? 'E' : 'e', true, info);
          return;
        }
        precision = std::max(b.count, general_digits);
      }
      // Here the precision counts significant digits: 1234.5 with G3 keeps 123, and because its
      // scale 4 exceeds 3 it prints as 1.23E+03.
      RoundNumber(b, precision);
      if (b.negative) out += info.negative_sign;
      AppendGeneral(out, b, precision, fmt == 'G' ? 'E' : 'e', false, info);
      return;
    }
    default: BadSpecifier();
  }
}

// .NET-style custom formats.
bool IsPerMille(std::string_view f, size_t i) { return f.compare(i, 3, "\u2030") == 0; }

// Length of a UTF-8 character from its first byte. A stray byte counts as 1, so the scan still
// moves forward.
size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}

// Start of section 1 (negative) or 2 (zero); 0 (the first) when absent or empty.
size_t FindSection(std::string_view f, int section) {
  // Semicolons inside quotes or after a backslash do not separate. In "0;(0);-" section 1 starts
  // at 2 and section 2 at 6; in "0;;-" section 1 is empty, so the first is used.
  if (section == 0) return 0;
  size_t i = 0;
  while (i < f.size()) {
    char ch = f[i++];
    switch (ch) {
      case '\'':
      case '"':
        while (i < f.size() && f[i++] != ch) {
        }
        break;
      case '\\':
        if (i < f.size()) i += Utf8Length(static_cast<unsigned char>(f[i]));
        break;
      case ';':
        if (--section != 0) break;
        if (i < f.size() && f[i] != ';') return i;
        return 0;
      default: break;
    }
  }
  return 0;
}

void FormatCustom(std::string& out, NumberBuffer& b, std::string_view f, const NumberFormatInfo& info) {
  size_t section;
  int digit_count, decimal_pos, first_digit, last_digit, thousand_count;
  bool thousand_seps, scientific;

  // Works in two passes over the chosen section: the loop below counts placeholders and scales and
  // rounds the number, then the second pass writes the text.
  section = FindSection(f, b.count == 0 ? 2 : b.negative ? 1 : 0);
  for (;;) {
    digit_count = 0;
    decimal_pos = -1;
    // During the scan first_digit is the number of placeholders before the first '0' and
    // last_digit the number up to and including the last one. The maximum value means that no '0'
    // was seen.
    first_digit = std::numeric_limits<int>::max();
    last_digit = 0;
    int scale_adjust = 0;
    int thousand_pos = -1;
    thousand_count = 0;
    thousand_seps = false;
    scientific = false;
    size_t i = section;
    while (i < f.size() && f[i] != ';') {
      char ch = f[i];
      if (IsPerMille(f, i)) {
        scale_adjust += 3;
        i += 3;
        continue;
      }
      ++i;
      switch (ch) {
        case '#': ++digit_count; break;
        case '0':
          if (first_digit == std::numeric_limits<int>::max()) first_digit = digit_count;
          ++digit_count;
          last_digit = digit_count;
          break;
        case '.':
          if (decimal_pos < 0) decimal_pos = digit_count;
          break;
        case ',':
          // A comma counts only after a placeholder and before the point. Commas in a row add up;
          // a later one elsewhere proves that the earlier one stood between digits and so asks for
          // grouping.
          if (digit_count > 0 && decimal_pos < 0) {
            if (thousand_pos >= 0) {
              if (thousand_pos == digit_count) {
                ++thousand_count;
                break;
              }
              thousand_seps = true;
            }
            thousand_pos = digit_count;
            thousand_count = 1;
          }
          break;
        case '%': scale_adjust += 2; break;
        case '\'':
        case '"':
          while (i < f.size() && f[i++] != ch) {
          }
          break;
        case '\\':
          if (i < f.size()) i += Utf8Length(static_cast<unsigned char>(f[i]));
          break;
        case 'E':
        case 'e':
          // 'E' starts an exponent only before a zero or a sign and a zero; otherwise it is plain
          // text. The zeros are skipped here so that they don't count as digit placeholders.
          if ((i < f.size() && f[i] == '0') ||
              (i + 1 < f.size() && (f[i] == '+' || f[i] == '-') && f[i + 1] == '0')) {
            while (++i < f.size() && f[i] == '0') {
            }
            scientific = true;
          }
          break;
        default: break;
      }
    }
    if (decimal_pos < 0) decimal_pos = digit_count;
    // A comma right before the point, or at the end of the digits, scales: "0,," has two and takes
    // 6 off the scale. In "#,##0" the comma is at 1 and the point at 4, so it groups.
    if (thousand_pos >= 0) {
      if (thousand_pos == decimal_pos) {
        scale_adjust -= thousand_count * 3;  // "0," divides by 1000 per trailing comma
      } else {
        thousand_seps = true;
      }
    }
    if (b.count != 0) {
      b.scale += scale_adjust;
      // Keeps the integer digits plus one for each placeholder after the point: 12.346 with "0.00"
      // keeps 2 + 2 digits and gives 12.35. With an exponent every placeholder is a significant
      // digit.
      int pos = scientific ? digit_count : b.scale + digit_count - decimal_pos;
      RoundNumber(b, pos);
      if (b.count == 0) {
        // A value that rounds to zero belongs in the zero section, so that section is scanned
        // anew. This happens once at most, since an empty buffer takes the other branch next time.
        size_t zero_section = FindSection(f, 2);
        if (zero_section != section) {
          section = zero_section;
          continue;
        }
      }
    } else {
      // A floating-point zero keeps its sign; zeros of other kinds lose it.
      if (b.kind != NumberBuffer::Kind::FloatingPoint) b.negative = false;
      b.scale = 0;
    }
    break;
  }

  // Turns both counts into places relative to the point. "#,##0.00#" gives first_digit 1 and
  // last_digit -2: zeros are forced from the first integer place down to the second decimal.
  first_digit = first_digit < decimal_pos ? decimal_pos - first_digit : 0;
  last_digit = last_digit > decimal_pos ? decimal_pos - last_digit : 0;
  int dig_pos, adjust;
  if (scientific) {
    dig_pos = decimal_pos;
    adjust = 0;
  } else {
    // dig_pos is the place being written, counted down to 0 at the point. adjust is integer digits
    // minus placeholders: 1234 with "00" gives 2 extra digits, 5 with "000" gives -2, two places
    // to fill.
    dig_pos = std::max(b.scale, decimal_pos);
    adjust = b.scale - decimal_pos;
  }

  // Separator positions, counted in digits left of the point, highest last.
  std::vector<int> sep_pos;
  if (thousand_seps && !info.number_group_separator.empty() && !info.number_group_sizes.empty()) {
    const auto& sizes = info.number_group_sizes;
    size_t index = 0;
    int total = sizes[0];
    int size = total;
    // With a negative adjust this comes back to the number's own scale, so unused '#' places get
    // no separators; forced zeros still count through first_digit.
    int total_digits = dig_pos + (adjust < 0 ? adjust : 0);
    int num_digits = std::max(first_digit, total_digits);
    // Seven digits with group size 3 give positions 3 and 6. The last size repeats, and a size of
    // 0 ends the grouping.
    while (num_digits > total) {
      if (size == 0) break;
      sep_pos.push_back(total);
      if (index + 1 < sizes.size()) size = sizes[++index];
      total += size;
    }
  }
  int sep_index = static_cast<int>(sep_pos.size()) - 1;
  auto maybe_separator = [&] {
    // Runs after a digit is written but before dig_pos drops: in 1234 the 1 stands at place 4 = 3
    // + 1, so the separator follows it.
    if (thousand_seps && dig_pos > 1 && sep_index >= 0 && dig_pos == sep_pos[sep_index] + 1) {
      out += info.number_group_separator;
      --sep_index;
    }
  };

  size_t start = out.size();
  // The sign is added only with the first section, because a negative section carries its own
  // marks. At scale 0 the decision waits until the end, when it is known whether anything was
  // written.
  if (b.negative && section == 0 && b.scale != 0) out += info.negative_sign;
  bool decimal_written = false;
  int dig = 0;
  size_t i = section;
  while (i < f.size() && f[i] != ';') {
    char ch = f[i];
    if (IsPerMille(f, i)) {
      out += info.per_mille_symbol;
      i += 3;
      continue;
    }
    ++i;
    // The point also triggers this, so ".00" still shows the integer part of 12.5.
    if (adjust > 0 && (ch == '#' || ch == '0' || ch == '.')) {
      // More integer digits than placeholders: the first placeholder takes them all.
      while (adjust > 0) {
        out += b.At(dig) ? b.digits[dig++] : '0';
        maybe_separator();
        --dig_pos;
        --adjust;
      }
    }
    switch (ch) {
      case '#':
      case '0': {
        char c;
        if (adjust < 0) {
          ++adjust;
          // This place lies above the number's first digit: '0' and '#' alike print a zero from
          // first_digit down and nothing above it, so 5 with "000" is 005.
          c = dig_pos <= first_digit ? '0' : '\0';
        } else {
          // After the digits run out, zeros continue down to last_digit: 1.5 with "0.00#" becomes
          // 1.50, and the last placeholder stays empty.
          c = b.At(dig) ? b.digits[dig++] : dig_pos > last_digit ? '0' : '\0';
        }
        if (c) {
          out += c;
          maybe_separator();
        }
        // Counts down even when nothing was written, because the point and the separators depend
        // on the place.
        --dig_pos;
        break;
      }
      case '.':
        if (dig_pos != 0 || decimal_written) break;
        // The point needs a forced zero or a remaining digit behind it, so 5 with "0.##" prints as
        // 5.
        if (last_digit < 0 || (decimal_pos < digit_count && b.At(dig))) {
          out += info.number_decimal_separator;
          decimal_written = true;
        }
        break;
      case '%': out += info.percent_symbol; break;
      case ',': break;
      case '\'':
      case '"':
        while (i < f.size()) {
          char q = f[i++];
          if (q == ch) break;
          out += q;
        }
        break;
      case '\\':
        if (i < f.size()) {
          // Stops at the end of the format if its last character is cut short.
          size_t n = std::min(Utf8Length(static_cast<unsigned char>(f[i])), f.size() - i);
          out.append(f.substr(i, n));
          i += n;
        }
        break;
      case 'E':
      case 'e': {
        bool positive_sign = false;
        int zeros = 0;
        if (scientific) {
          if (i < f.size() && f[i] == '0') {
            ++zeros;
          } else if (i + 1 < f.size() && f[i] == '+' && f[i + 1] == '0') {
            positive_sign = true;
          } else if (i + 1 < f.size() && f[i] == '-' && f[i + 1] == '0') {
          } else {
            out += ch;
            break;
          }
          while (++i < f.size() && f[i] == '0') ++zeros;
          // Limits the padding to ten digits, however many zeros the format has.
          zeros = std::min(zeros, 10);
          // Placeholders before the point take their share of the exponent: 12345 with "0.00E+00"
          // has scale 5 and one such place, giving 1.23E+04.
          int exp = b.count == 0 ? 0 : b.scale - decimal_pos;
          AppendExponent(out, exp, ch, zeros, positive_sign, info);
          // Just the first exponent is expanded; a later 'E' is copied as text together with its
          // sign and zeros, which the scan has skipped too.
          scientific = false;
        } else {
          out += ch;
          if (i < f.size()) {
            if (f[i] == '+' || f[i] == '-') out += f[i++];
            while (i < f.size() && f[i] == '0') out += f[i++];
          }
        }
        break;
      }
      default: out += ch; break;
    }
  }
  // The sign held back above goes in front of the text, but an empty result stays empty rather
  // than becoming a lone sign.
  if (b.negative && section == 0 && b.scale == 0 && out.size() > start) {
    out.insert(start, info.negative_sign);
  }
}

std::string NonFinite(double value, const NumberFormatInfo& info) {
  if (std::isnan(value)) return info.nan_symbol;
  return value > 0 ? info.positive_infinity_symbol : info.negative_infinity_symbol;
}

template <typename F>
std::string FormatBinary(F value, std::string_view format, const NumberFormatInfo& info, int custom_precision,
                         int general_digits) {
  // Checked before the format is parsed, so NaN and infinities give their symbol even for an
  // invalid specifier.
  if (!std::isfinite(value)) return NonFinite(static_cast<double>(value), info);
  int precision;
  char fmt = ParseSpecifier(format, precision);
  NumberBuffer b;
  std::string out;
  if (fmt == '\0') {
    detail::FillFromDouble(static_cast<double>(value), b);
    // Rounding first hides the binary tail: 0.1 + 0.2 shows as 0.3 followed by zeros, even with 17
    // places in the format.
    RoundNumber(b, custom_precision);
    FormatCustom(out, b, format, info);
    return out;
  }
  switch (fmt) {
    case 'R':
    case 'r':
    case 'G':
    case 'g':
      // "R" ignores its precision. "G" with a positive precision leaves this path and is rounded
      // by FormatStandard.
      if (fmt == 'R' || fmt == 'r' || precision <= 0) {
        FillShortest(value, b);
        if (b.negative) out += info.negative_sign;
        // Using at least the digit count as the limit keeps all shortest digits while the general
        // digits set when large values turn scientific.
        AppendGeneral(out, b, std::max(b.count, general_digits), (fmt == 'G' || fmt == 'R') ? 'E' : 'e', false,
                      info);
        return out;
      }
      break;
    case 'D':
    case 'd':
    case 'X':
    case 'x': BadSpecifier();
    default: break;
  }
  detail::FillFromDouble(static_cast<double>(value), b);
  FormatStandard(out, b, fmt, precision, info, general_digits);
  return out;
}

}  // namespace

std::string detail::FormatInteger(uint64_t magnitude, bool negative, int bits, std::string_view format,
                                  const Culture& culture) {
  const NumberFormatInfo& info = culture.NumberFormat();
  int precision;
  char fmt = ParseSpecifier(format, precision);
  NumberBuffer b;
  detail::FillFromInteger(magnitude, negative, b);
  std::string out;
  if (fmt == '\0') {
    FormatCustom(out, b, format, info);
    return out;
  }
  switch (fmt) {
    case 'D':
    case 'd':
    case 'G':
    case 'g':
      // "D" pads with zeros to the precision, and the sign is not counted: -5 with D3 is -005. "G"
      // without a precision gets -1 or 0 here and is not padded.
      if (fmt == 'D' || fmt == 'd' || precision <= 0) {
        char digits[24];
        auto res = std::to_chars(digits, digits + sizeof digits, magnitude);
        if (negative && magnitude != 0) out += info.negative_sign;
        for (int n = static_cast<int>(res.ptr - digits); n < precision; ++n) out += '0';
        out.append(digits, res.ptr);
        return out;
      }
      break;
    case 'X':
    case 'x': {
      // Negative values show their two's complement at the width of the original type: -1 in 8
      // bits is FF. The mask is left out at 64 bits because shifting by 64 is undefined.
      uint64_t v = negative ? ~magnitude + 1 : magnitude;
      if (bits < 64) v &= (1ull << bits) - 1;
      char digits[24];
      auto res = std::to_chars(digits, digits + sizeof digits, v, 16);
      for (int n = static_cast<int>(res.ptr - digits); n < precision; ++n) out += '0';
      for (char* p = digits; p < res.ptr; ++p) out += fmt == 'X' ? static_cast<char>(std::toupper(*p)) : *p;
      return out;
    }
    case 'R':
    case 'r': BadSpecifier();
    default: break;
  }
  FormatStandard(out, b, fmt, precision, info, 0);
  return out;
}

std::string FormatNumber(double value, std::string_view format, const Culture& culture) {
  return FormatBinary(value, format, culture.NumberFormat(), kDoubleCustomPrecision, kDoubleGeneralDigits);
}

std::string FormatNumber(double value, std::string_view format, const NumberFormatInfo& info) {
  return FormatBinary(value, format, info, kDoubleCustomPrecision, kDoubleGeneralDigits);
}

// The value stays a float down to FillShortest; passing it to the double overload would print the
// digits of the widened number.
std::string FormatNumber(float value, std::string_view format, const Culture& culture) {
  return FormatBinary(value, format, culture.NumberFormat(), kFloatCustomPrecision, kFloatGeneralDigits);
}

std::string FormatNumber(const Decimal& value, std::string_view format, const Culture& culture) {
  const NumberFormatInfo& info = culture.NumberFormat();
  int precision;
  char fmt = ParseSpecifier(format, precision);
  NumberBuffer b;
  detail::FillFromDecimal(value, b);
  std::string out;
  if (fmt == '\0') {
    FormatCustom(out, b, format, info);
    return out;
  }
  // These specifiers are refused for decimals before the shared formats are tried.
  switch (fmt) {
    case 'D':
    case 'd':
    case 'X':
    case 'x':
    case 'R':
    case 'r': BadSpecifier();
    default: break;
  }
  FormatStandard(out, b, fmt, precision, info, 0);
  return out;
}

std::string Decimal::ToString(std::string_view format) const { return FormatNumber(*this, format); }

std::string Decimal::ToString(std::string_view format, const Culture& culture) const {
  return FormatNumber(*this, format, culture);
}

std::string FormatArg::Format(std::string_view format, const Culture& culture) const {
  switch (type_) {
    case Type::Signed:
      // Negating as unsigned also works for the smallest 64-bit value, whose magnitude doesn't fit
      // int64_t.
      return detail::FormatInteger(i_ < 0 ? ~static_cast<uint64_t>(i_) + 1 : static_cast<uint64_t>(i_), i_ < 0, bits_,
                                   format, culture);
    case Type::Unsigned: return detail::FormatInteger(u_, false, bits_, format, culture);
    case Type::Float: return FormatNumber(f_, format, culture);
    case Type::Double: return FormatNumber(d_, format, culture);
    case Type::Decimal: return FormatNumber(m_, format, culture);
    // Text, booleans and characters ignore the format; the alignment is applied later by
    // FormatStringArgs.
    case Type::Text: return std::string(s_);
    case Type::Bool: return b_ ? "True" : "False";
    case Type::Char: return std::string(1, c_);
  }
  return {};
}

namespace {

[[noreturn]] void BadComposite() { throw FormatError("Input string was not in a correct format."); }

// Counts the bytes that start a character, so a three-byte symbol is one column of the alignment
// width.
size_t Utf8Count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

std::string FormatStringArgs(const Culture& culture, std::string_view f, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t i = 0;
  while (i < f.size()) {
    char ch = f[i++];
    if (ch == '}') {
      // A closing brace outside an item must be doubled; a single one is an error.
      if (i < f.size() && f[i] == '}') {
        out += '}';
        ++i;
        continue;
      }
      BadComposite();
    }
    if (ch != '{') {
      out += ch;
      continue;
    }
    if (i < f.size() && f[i] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // {index[,alignment][:format]}
    auto skip_spaces = [&] {
      while (i < f.size() && f[i] == ' ') ++i;
    };
    if (i >= f.size() || f[i] < '0' || f[i] > '9') BadComposite();
    size_t index = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      index = index * 10 + static_cast<size_t>(f[i++] - '0');
      // Checked after each digit, so a long run of digits fails before it can overflow; the width
      // below is bounded in the same way.
      if (index > 1000000) BadComposite();
    }
    if (index >= args.size()) {
      throw FormatError("Index (zero based) must be greater than or equal to zero and less than the size of the "
                        "argument list.");
    }
    skip_spaces();
    // Width 0 means no padding. "{0,5}" pads on the left and "{0,-5}" on the right; text longer
    // than the width is not cut.
    int width = 0;
    bool left = false;
    if (i < f.size() && f[i] == ',') {
      ++i;
      skip_spaces();
      if (i < f.size() && f[i] == '-') {
        left = true;
        ++i;
      }
      if (i >= f.size() || f[i] < '0' || f[i] > '9') BadComposite();
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        width = width * 10 + (f[i++] - '0');
        if (width > 1000000) BadComposite();
      }
      skip_spaces();
    }
    std::string item_format;
    if (i < f.size() && f[i] == ':') {
      ++i;
      for (;;) {
        if (i >= f.size()) BadComposite();
        char c = f[i++];
        if (c == '}') {
          // Doubled braces inside the item format stand for one literal brace, so the first
          // closing brace not followed by another ends the item.
          if (i < f.size() && f[i] == '}') {
            item_format += '}';
            ++i;
            continue;
          }
          // Steps back onto the brace so that the closing check below serves items with and
          // without a format.
          --i;
          break;
        }
        if (c == '{') {
          if (i < f.size() && f[i] == '{') {
            item_format += '{';
            ++i;
            continue;
          }
          BadComposite();
        }
        item_format += c;
      }
    }
    if (i >= f.size() || f[i] != '}') BadComposite();
    ++i;
    std::string text = args[index].Format(item_format, culture);
    size_t len = Utf8Count(text);
    size_t pad = static_cast<size_t>(width) > len ? static_cast<size_t>(width) - len : 0;
    if (!left) out.append(pad, ' ');
    out += text;
    if (left) out.append(pad, ' ');
  }
  return out;
}

}  // namespace kt
