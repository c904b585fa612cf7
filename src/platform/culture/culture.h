// Cultures: the number symbols, number patterns, case mapping and collation of a
// locale, read from ICU once per culture and kept for the life of the process.
//
// Contracts:
//  - A Culture is immutable once built; Get/Find return references that stay valid
//    until the process ends, so callers may keep `const Culture&`.
//  - The current culture is a process-wide setting (en-US until changed). It is
//    read on every format and parse call that takes no culture, so setting it
//    affects those calls at once.
//  - Digits are always ASCII: the symbols are those of the locale's "latn"
//    numbering system, whatever the locale's native digits are.
//  - Strings are UTF-8 in and out. Ill-formed UTF-8 is replaced by U+FFFD in
//    case mapping; collation compares it as ICU does (as U+FFFD).
//  - Lookups and SetCurrent may come from any thread; the culture objects
//    themselves are read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>
#pragma GCC visibility push(default)

namespace kt {

// The number symbols and layouts of a culture, named as .NET's NumberFormatInfo
// names them. Pattern numbers index the usual .NET pattern tables:
//   number negative:   0 "(n)"  1 "-n"  2 "- n"  3 "n-"  4 "n -"
//   percent positive:  0 "n %"  1 "n%"  2 "%n"  3 "% n"
//   percent negative:  0 "-n %" 1 "-n%" 2 "-%n" 3 "%-n" 4 "%n-" 5 "n-%" 6 "n%-"
//                      7 "-% n" 8 "n %-" 9 "% n-" 10 "% -n" 11 "n- %"
//   currency positive: 0 "$n"  1 "n$"  2 "$ n"  3 "n $"
//   currency negative: 0 "($n)" 1 "-$n" 2 "$-n" 3 "$n-" 4 "(n$)" 5 "-n$" 6 "n-$"
//                      7 "n$-" 8 "-n $" 9 "-$ n" 10 "n $-" 11 "$ n-" 12 "$ -n"
//                      13 "n- $" 14 "($ n)" 15 "(n $)" 16 "$- n"
struct NumberFormatInfo {
  std::string number_decimal_separator = ".";
  std::string number_group_separator = ",";
  std::vector<int> number_group_sizes = {3};
  // Decimals of "N" and "F" without a precision. ICU has no such figure (its
  // decimal pattern allows up to three); like the desktop platforms we use 2.
  int number_decimal_digits = 2;
  int number_negative_pattern = 1;

  std::string percent_decimal_separator = ".";
  std::string percent_group_separator = ",";
  std::vector<int> percent_group_sizes = {3};
  int percent_decimal_digits = 2;
  int percent_positive_pattern = 0;
  int percent_negative_pattern = 0;
  std::string percent_symbol = "%";
  std::string per_mille_symbol = "\u2030";

  std::string currency_symbol = "\u00a4";
  std::string currency_decimal_separator = ".";
  std::string currency_group_separator = ",";
  std::vector<int> currency_group_sizes = {3};
  int currency_decimal_digits = 2;
  int currency_positive_pattern = 0;
  int currency_negative_pattern = 0;

  std::string negative_sign = "-";
  std::string positive_sign = "+";
  std::string nan_symbol = "NaN";
  std::string positive_infinity_symbol = "Infinity";
  std::string negative_infinity_symbol = "-Infinity";
};

enum class CompareOptions {
  None,        // culture collation, tertiary strength: case and accents count
  IgnoreCase,  // culture collation, secondary strength: accents count, case does not
};

class Culture {
 public:
  // A culture by BCP 47 name ("en-US", "id-ID"; "en_US" and legacy codes such as
  // Android's "in-ID" are accepted and canonicalised). The empty name is the
  // invariant culture. Throws ArgumentError for a name whose
  // language (or region, when one is given) ICU does not know.
  static const Culture& Get(std::string_view name);
  // As Get, but nullptr instead of the exception.
  static const Culture* Find(std::string_view name);
  static const Culture& Invariant();

  static const Culture& Current();
  static void SetCurrent(std::string_view name);  // ArgumentError as Get
  static void SetCurrent(const Culture& culture);

  ~Culture();
  Culture(const Culture&) = delete;
  Culture& operator=(const Culture&) = delete;

  // The canonical BCP 47 name ("en-US"); "" for the invariant culture.
  const std::string& Name() const { return name_; }
  bool IsInvariant() const { return name_.empty(); }
  const NumberFormatInfo& NumberFormat() const { return number_; }

  // Full Unicode case mapping with the culture's rules (Turkish dotted i, Greek
  // final sigma ...); the result may be longer than the input ("ß" -> "SS").
  std::string ToUpper(std::string_view text) const;
  std::string ToLower(std::string_view text) const;
  // The first code point upper-cased, the rest of the bytes unchanged. A first
  // character whose upper case is several characters ("ß") keeps its one-to-one
  // mapping, as a single-character upper-casing does. Empty stays empty;
  // ill-formed UTF-8 at the start is returned unchanged.
  std::string ToUpperFirst(std::string_view text) const;

  // Culture-aware ordering by the culture's collation: <0, 0 or >0. As in any
  // culture-aware comparison, canonically equivalent texts are equal ("é" and
  // "e" + U+0301) and ignorable characters (controls, zero-width marks) do not
  // count; compare bytes where that matters.
  int Compare(std::string_view a, std::string_view b, CompareOptions options = CompareOptions::None) const;
  bool Equals(std::string_view a, std::string_view b, CompareOptions options = CompareOptions::None) const {
    return Compare(a, b, options) == 0;
  }

 private:
  struct Impl;
  Culture(std::string name, std::unique_ptr<Impl> impl, NumberFormatInfo number);
  friend struct CultureRegistry;

  std::string name_;
  std::unique_ptr<Impl> impl_;
  NumberFormatInfo number_;
};

// Sets the current culture for a scope and restores the previous one (tests,
// tools that format for a given market).
class ScopedCulture {
 public:
  explicit ScopedCulture(std::string_view name) : previous_(&Culture::Current()) { Culture::SetCurrent(name); }
  explicit ScopedCulture(const Culture& culture) : previous_(&Culture::Current()) { Culture::SetCurrent(culture); }
  ~ScopedCulture() { Culture::SetCurrent(*previous_); }
  ScopedCulture(const ScopedCulture&) = delete;
  ScopedCulture& operator=(const ScopedCulture&) = delete;

 private:
  const Culture* previous_;
};

}  // namespace kt
#pragma GCC visibility pop
