// Culture data from ICU: symbols and patterns of the locale's "latn" numbering
// system mapped onto the .NET-style NumberFormatInfo, plus the locale's collators
// and case mapping. Built once per culture name under a registry lock.
#include "platform/culture/culture.h"

#include <atomic>
#include <map>
#include <mutex>

#include <unicode/coll.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/ucurr.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "platform/engine/errors.h"

namespace kt {

// Turns a culture name into an immutable Culture and answers case-mapping and comparison calls
// from the ICU objects stored in it. Culture::Find passes the name to CultureRegistry, which under
// its mutex tries the names already asked for, then lets ICU parse and canonicalise the name, and
// builds a culture only if the canonical name is new. ReadNumberFormat fills the number data by
// reducing ICU patterns to short forms and looking these up in the pattern tables. The current
// culture is a separate atomic pointer to an object the registry owns, so reading it takes no lock
// once it is set.
struct Culture::Impl {
  icu::Locale locale;
  std::unique_ptr<icu::Collator> tertiary;
  std::unique_ptr<icu::Collator> secondary;
};

namespace {

std::string ToUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool IsPatternSpace(UChar32 c) { return c == 0x00a0 || c == 0x202f || u_isUWhiteSpace(c); }

// Reduces one ICU sub-pattern to the characters the .NET pattern tables use:
// '#' for the number, '$' currency, '%' percent, '-' sign, ' ' for any space.
// Quoted literals and other marks (bidi controls) are dropped, as they carry
// nothing the tables can express.
std::string NormalizeSubpattern(const icu::UnicodeString& p) {
  std::string out;
  bool quoted = false;
  // Walks by code point: i advances by one or two UTF-16 units, so a surrogate pair is read as one
  // character.
  for (int32_t i = 0; i < p.length();) {
    UChar32 c = p.char32At(i);
    i += U16_LENGTH(c);
    // A doubled apostrophe, ICU's escape for a literal one, flips the flag twice and so leaves the
    // quoting state as it was.
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    char mapped = 0;
    // Digits, placeholders and separators all count as part of the number, so "#,##0.###" shrinks
    // to a single '#'.
    if (c == '#' || (c >= '0' && c <= '9') || c == ',' || c == '.' || c == '@') {
      mapped = '#';
    } else if (c == 0x00a4) {
      mapped = '$';
    } else if (c == '%') {
      mapped = '%';
    } else if (c == '-') {
      mapped = '-';
    } else if (IsPatternSpace(c)) {
      mapped = ' ';
    }
    // Runs of '#', ' ' and '$' collapse to one mark, as the tables hold one of each per position:
    // "#,##0.00 ¤" becomes "# $", and a doubled currency sign still gives one '$'. Characters left
    // unmapped (0) add nothing.
    if (mapped && !(out.size() && out.back() == mapped && (mapped == '#' || mapped == ' ' || mapped == '$'))) {
      out += mapped;
    }
  }
  return out;
}

// Positive and negative forms of an ICU pattern; a missing negative form is the
// positive one with a leading minus, as ICU itself reads it.
std::pair<std::string, std::string> NormalizePattern(const icu::UnicodeString& pattern) {
  // Finds the first semicolon outside quotes, which separates the positive from the negative
  // sub-pattern; -1 means there is only a positive one.
  int32_t split = -1;
  bool quoted = false;
  for (int32_t i = 0; i < pattern.length(); ++i) {
    if (pattern[i] == '\'') quoted = !quoted;
    if (pattern[i] == ';' && !quoted) {
      split = i;
      break;
    }
  }
  icu::UnicodeString pos = split < 0 ? pattern : icu::UnicodeString(pattern, 0, split);
  std::string p = NormalizeSubpattern(pos);
  // The minus is put before the already reduced form: "¤#,##0.00" gives "$#" and "-$#". An
  // explicit second half is reduced on its own, so "¤#,##0.00;¤-#,##0.00" gives "$#" and "$-#".
  std::string n = split < 0 ? "-" + p : NormalizeSubpattern(icu::UnicodeString(pattern, split + 1));
  return {p, n};
}

// Returns the position of an exactly equal entry, which is itself the .NET pattern number, or the
// fallback when the table has no such layout.
template <size_t N>
int IndexOf(const char* const (&table)[N], const std::string& form, int fallback) {
  for (size_t i = 0; i < N; ++i) {
    if (form == table[i]) return static_cast<int>(i);
  }
  return fallback;
}

// The order of entries in this and the following tables is the pattern number stored in
// NumberFormatInfo, so moving or inserting an entry changes the meaning of every number after it.
// The spelling must be what NormalizeSubpattern produces, with '#' for the number and a plain
// space.
constexpr const char* kNumberNegative[] = {"(#)", "-#", "- #", "#-", "# -"};
constexpr const char* kPercentPositive[] = {"# %", "#%", "%#", "% #"};
constexpr const char* kPercentNegative[] = {"-# %", "-#%", "-%#", "%-#", "%#-", "#-%",
                                            "#%-", "-% #", "# %-", "% #-", "% -#", "#- %"};
constexpr const char* kCurrencyPositive[] = {"$#", "#$", "$ #", "# $"};
constexpr const char* kCurrencyNegative[] = {"($#)", "-$#", "$-#", "$#-", "(#$)", "-#$", "#-$", "#$-", "-# $",
                                             "-$ #", "# $-", "$ #-", "$ -#", "#- $", "($ #)", "(# $)", "$- #"};

// Returns null when ICU cannot create the format or creates one that is not a DecimalFormat;
// callers then keep the defaults of the fields they would have filled.
std::unique_ptr<icu::DecimalFormat> OpenFormat(const icu::Locale& loc, UNumberFormatStyle style) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(loc, style, st));
  if (U_FAILURE(st) || !f) return nullptr;
  auto* d = dynamic_cast<icu::DecimalFormat*>(f.get());
  if (!d) return nullptr;
  // Ownership moves only after the cast succeeded; on the early return above, f still deletes the
  // object.
  f.release();
  return std::unique_ptr<icu::DecimalFormat>(d);
}

// Sizes run from the decimal point leftwards, the last one repeating: "#,##,##0.###" gives {3, 2},
// while "#,##0.###" gives {3}, because an equal secondary size is not added. Without a format or
// without grouping the result is {3}.
std::vector<int> GroupSizes(const icu::DecimalFormat* f) {
  if (!f || !f->isGroupingUsed() || f->getGroupingSize() <= 0) return {3};
  std::vector<int> sizes{f->getGroupingSize()};
  int secondary = f->getSecondaryGroupingSize();
  if (secondary > 0 && secondary != sizes[0]) sizes.push_back(secondary);
  return sizes;
}

NumberFormatInfo ReadNumberFormat(const icu::Locale& base) {
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc(base);
  // The keyword is set on a copy, so the locale kept for collation and case mapping does not carry
  // it.
  loc.setKeywordValue("numbers", "latn", st);
  // ICU calls return at once when handed a failed status, so it is reset before each independent
  // step.
  st = U_ZERO_ERROR;
  icu::DecimalFormatSymbols sym(loc, st);
  NumberFormatInfo n;
  if (U_FAILURE(st)) return n;
  auto get = [&](icu::DecimalFormatSymbols::ENumberFormatSymbol s) { return ToUtf8(sym.getSymbol(s)); };
  using S = icu::DecimalFormatSymbols;

  n.number_decimal_separator = get(S::kDecimalSeparatorSymbol);
  n.number_group_separator = get(S::kGroupingSeparatorSymbol);
  // Percent texts take the separators of plain numbers; only currency has its own pair in the ICU
  // symbols.
  n.percent_decimal_separator = n.number_decimal_separator;
  n.percent_group_separator = n.number_group_separator;
  n.currency_decimal_separator = get(S::kMonetarySeparatorSymbol);
  n.currency_group_separator = get(S::kMonetaryGroupingSeparatorSymbol);
  n.negative_sign = get(S::kMinusSignSymbol);
  n.positive_sign = get(S::kPlusSignSymbol);
  n.percent_symbol = get(S::kPercentSymbol);
  n.per_mille_symbol = get(S::kPerMillSymbol);
  n.currency_symbol = get(S::kCurrencySymbol);
  n.nan_symbol = get(S::kNaNSymbol);
  n.positive_infinity_symbol = get(S::kInfinitySymbol);
  n.negative_infinity_symbol = n.negative_sign + n.positive_infinity_symbol;

  icu::UnicodeString pattern;
  if (auto f = OpenFormat(loc, UNUM_DECIMAL)) {
    n.number_group_sizes = GroupSizes(f.get());
    f->toPattern(pattern);
    // Only the negative form is needed, as .NET has no positive number pattern. The fallback 1 is
    // "-#".
    n.number_negative_pattern = IndexOf(kNumberNegative, NormalizePattern(pattern).second, 1);
  }
  if (auto f = OpenFormat(loc, UNUM_PERCENT)) {
    n.percent_group_sizes = GroupSizes(f.get());
    f->toPattern(pattern);
    auto [p, m] = NormalizePattern(pattern);
    // For example "#,##0%" reduces to "#%" and "-#%", which gives 1 in both percent tables.
    n.percent_positive_pattern = IndexOf(kPercentPositive, p, 0);
    n.percent_negative_pattern = IndexOf(kPercentNegative, m, 0);
  }
  if (auto f = OpenFormat(loc, UNUM_CURRENCY)) {
    n.currency_group_sizes = GroupSizes(f.get());
    f->toPattern(pattern);
    auto [p, m] = NormalizePattern(pattern);
    n.currency_positive_pattern = IndexOf(kCurrencyPositive, p, 0);
    // An unlisted layout falls back to 1, "-$#". The struct's own default of 0 remains only when
    // no currency format could be opened.
    n.currency_negative_pattern = IndexOf(kCurrencyNegative, m, 1);
  }
  // Room for a three-letter ISO 4217 code and its terminator. A locale that yields no currency
  // leaves the default of two decimals; for Japan the code is JPY and the digits become 0.
  UChar code[4] = {0};
  st = U_ZERO_ERROR;
  ucurr_forLocale(loc.getName(), code, 4, &st);
  if (U_SUCCESS(st) && code[0]) {
    st = U_ZERO_ERROR;
    int32_t digits = ucurr_getDefaultFractionDigits(code, &st);
    if (U_SUCCESS(st) && digits >= 0) n.currency_decimal_digits = digits;
  }
  return n;
}

// Falls back to the root collation when the locale's cannot be opened. The result can still be
// null, which Compare handles. Strength is a setting of the collator object, hence one object per
// strength.
std::unique_ptr<icu::Collator> OpenCollator(const icu::Locale& loc, icu::Collator::ECollationStrength strength) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(loc, st));
  if (U_FAILURE(st) || !c) {
    st = U_ZERO_ERROR;
    c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), st));
  }
  if (c) c->setStrength(strength);
  return c;
}

// Null until the first Current or SetCurrent. It does not own the culture: the registry does, and
// it erases no entry.
std::atomic<const Culture*> g_current{nullptr};

}  // namespace

// Owns the cultures in by_name; aliases only points at them, so "en_US" and "en-US" lead to the
// same object. Both maps are to be touched only with the mutex held.
struct CultureRegistry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Culture>, std::less<>> by_name;  // canonical names
  std::map<std::string, const Culture*, std::less<>> aliases;           // names as asked for

  static CultureRegistry& Instance() {
    static CultureRegistry r;
    return r;
  }

  // Number data is passed in rather than read here, so that the invariant culture can use the
  // plain NumberFormatInfo defaults instead of ICU's root data.
  static std::unique_ptr<Culture> Build(std::string name, const icu::Locale& loc, NumberFormatInfo number) {
    auto impl = std::make_unique<Culture::Impl>();
    impl->locale = loc;
    impl->tertiary = OpenCollator(loc, icu::Collator::TERTIARY);
    impl->secondary = OpenCollator(loc, icu::Collator::SECONDARY);
    return std::unique_ptr<Culture>(new Culture(std::move(name), std::move(impl), std::move(number)));
  }

  const Culture& Invariant() {
    std::lock_guard lock(mutex);
    return InvariantLocked();
  }

  // Requires the mutex to be held already. Find calls it from inside its own lock, where calling
  // Invariant would lock a non-recursive mutex twice.
  const Culture& InvariantLocked() {
    auto it = by_name.find("");
    if (it != by_name.end()) return *it->second;
    auto c = Build("", icu::Locale::getRoot(), NumberFormatInfo{});
    const Culture& ref = *c;
    by_name.emplace("", std::move(c));
    return ref;
  }

  // The lock covers the ICU work too, so two threads asking for a new culture cannot both build
  // it. Rejected names are not remembered and are parsed again each time.
  const Culture* Find(std::string_view asked) {
    std::lock_guard lock(mutex);
    if (asked.empty()) return &InvariantLocked();
    if (auto it = aliases.find(asked); it != aliases.end()) return it->second;

    // Language tags are written with hyphens, so "en_US" is parsed as "en-US".
    std::string tag(asked);
    for (char& ch : tag) {
      if (ch == '_') ch = '-';
    }
    UErrorCode st = U_ZERO_ERROR;
    icu::Locale loc = icu::Locale::forLanguageTag(tag, st);
    // A well-formed tag is not enough: an empty three-letter code means ICU does not know the
    // language. The region is checked the same way below, but only when present, so "en" alone
    // passes.
    if (U_FAILURE(st) || loc.isBogus() || !*loc.getLanguage() || !*loc.getISO3Language()) return nullptr;
    if (*loc.getCountry() && !*loc.getISO3Country()) return nullptr;
    st = U_ZERO_ERROR;
    std::string canonical = loc.toLanguageTag<std::string>(st);
    if (U_FAILURE(st) || canonical.empty()) return nullptr;

    const Culture* result = nullptr;
    if (auto it = by_name.find(canonical); it != by_name.end()) {
      result = it->second.get();
    } else {
      auto c = Build(canonical, loc, ReadNumberFormat(loc));
      // The pointer is taken before the owner moves into the map; the move leaves the object at
      // its address.
      result = c.get();
      by_name.emplace(canonical, std::move(c));
    }
    aliases.emplace(std::string(asked), result);
    return result;
  }
};

Culture::Culture(std::string name, std::unique_ptr<Impl> impl, NumberFormatInfo number)
    : name_(std::move(name)), impl_(std::move(impl)), number_(std::move(number)) {}

// Defined here because unique_ptr<Impl> needs the complete Impl to delete it, and the header only
// declares that type.
Culture::~Culture() = default;

const Culture* Culture::Find(std::string_view name) { return CultureRegistry::Instance().Find(name); }

const Culture& Culture::Get(std::string_view name) {
  if (const Culture* c = Find(name)) return *c;
  throw ArgumentError("Culture is not supported: \"" + std::string(name) +
                      "\". Use a BCP 47 name such as \"en-US\" or \"id-ID\", or \"\" for the invariant culture.");
}

const Culture& Culture::Invariant() { return CultureRegistry::Instance().Invariant(); }

const Culture& Culture::Current() {
  const Culture* c = g_current.load(std::memory_order_acquire);
  if (!c) {
    c = &Get("en-US");
    g_current.store(c, std::memory_order_release);
  }
  return *c;
}

// Get runs first, so an unknown name throws and leaves the current culture as it was.
void Culture::SetCurrent(std::string_view name) { SetCurrent(Get(name)); }

// Keeps the address, not a copy.
void Culture::SetCurrent(const Culture& culture) { g_current.store(&culture, std::memory_order_release); }

std::string Culture::ToUpper(std::string_view text) const {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return ToUtf8(s.toUpper(impl_->locale));
}

std::string Culture::ToLower(std::string_view text) const {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return ToUtf8(s.toLower(impl_->locale));
}

std::string Culture::ToUpperFirst(std::string_view text) const {
  if (text.empty()) return {};
  int32_t i = 0;
  UChar32 c;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Decodes one code point and moves i to the byte after it: 1 for "i", 2 for "é". A negative c
  // marks an ill-formed sequence.
  U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  if (c < 0) return std::string(text);
  icu::UnicodeString first(c);
  first.toUpper(impl_->locale);
  // Full mapping turns "ß" into two characters, so the simple one-to-one mapping replaces it, and
  // "ßa" comes back unchanged. A single-character result keeps the culture's rule: under Turkish
  // "izmir" starts with "İ".
  if (first.countChar32() != 1) first = icu::UnicodeString(u_toupper(c));
  std::string out = ToUtf8(first);
  out.append(text.substr(static_cast<size_t>(i)));
  return out;
}

int Culture::Compare(std::string_view a, std::string_view b, CompareOptions options) const {
  const icu::Collator* c = options == CompareOptions::IgnoreCase ? impl_->secondary.get() : impl_->tertiary.get();
  // Without any collator the order is that of the bytes, whichever option was given.
  if (!c) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  UErrorCode st = U_ZERO_ERROR;
  UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), st);
  return r == UCOL_LESS ? -1 : r == UCOL_EQUAL ? 0 : 1;
}

}  // namespace kt
