// JSON reading and writing of plain records over nlohmann-json.
//
// A record lists its members once, in the order they are written:
//
//   struct KTFileInfo {
//     std::string Name;
//     std::string Version;
//     static void JsonFields(auto& self, auto& map) {
//       map("Name", self.Name);
//       map("Version", self.Version);
//     }
//   };
//
// Reading rules (the same for every record):
//  - members the record does not list are ignored;
//  - a listed member that is missing, or null, reads as the empty value of its
//    type (empty text, empty list, false, 0, an empty record);
//  - a member of the wrong type (a number where text belongs, an integer out of
//    range, a fraction where an integer belongs) is a ReadError naming the member
//    by its path, e.g. "Infos[2].Version" should be text, not a number.
// Member names match exactly (letter case counts).
//
// Supported member types: std::string, bool, integers, floating point, records,
// std::vector<T>, std::shared_ptr<T> (never null after reading), std::optional<T>
// (empty when missing or null, so that a reader can tell), std::map of text to
// T, and nlohmann::json (taken as is). Writing gives members in listed
// order; a null shared_ptr is written as null.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#pragma GCC visibility push(default)

namespace kt::json {

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsTextMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsJson : std::false_type {};
template <template <typename, typename, typename...> class O, template <typename, typename...> class A, class S,
          class B, class I, class U, class F, template <typename> class Al, template <typename, typename = void> class Se,
          class Bin>
struct IsJson<nlohmann::basic_json<O, A, S, B, I, U, F, Al, Se, Bin>> : std::true_type {};

inline std::string Describe(const char* type_name) {
  std::string_view t(type_name);
  if (t == "string") return "text";
  if (t == "array") return "a list";
  if (t == "object") return "an object";
  if (t == "boolean") return "true or false";
  if (t == "number") return "a number";
  return std::string(t);
}

template <typename J>
[[noreturn]] void WrongType(const std::string& path, std::string_view expected, const J& value) {
  throw ReadError("\"" + path + "\" should be " + std::string(expected) + ", not " + Describe(value.type_name()));
}

template <typename J, typename T>
void ReadValue(const J& j, T& out, const std::string& path);

template <typename T>
void SetEmpty(T& out) {
  if constexpr (IsSharedPtr<T>::value)
    out = std::make_shared<typename T::element_type>();
  else
    out = T{};
}

template <typename J>
class Reader {
 public:
  Reader(const J& obj, const std::string& path) : obj_(obj), path_(path) {}
  template <typename T>
  void operator()(const char* name, T& field) const {
    std::string path = path_.empty() ? std::string(name) : path_ + "." + name;
    auto it = obj_.find(name);
    if (it == obj_.end() || it->is_null()) {
      SetEmpty(field);
      return;
    }
    ReadValue(*it, field, path);
  }

 private:
  const J& obj_;
  const std::string& path_;
};

template <typename J, typename T>
void ReadValue(const J& j, T& out, const std::string& path) {
  if constexpr (IsJson<T>::value) {
    out = T(j);
  } else if (j.is_null()) {
    SetEmpty(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) WrongType(path, "text", j);
    out = j.template get_ref<const typename J::string_t&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) WrongType(path, "true or false", j);
    out = j.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    if (j.is_number_unsigned()) {
      auto v = j.template get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(L::max())) throw ReadError("\"" + path + "\" is out of range");
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      auto v = j.template get<std::int64_t>();
      if ((L::is_signed && v < static_cast<std::int64_t>(L::min())) || (!L::is_signed && v < 0) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(L::max())))
        throw ReadError("\"" + path + "\" is out of range");
      out = static_cast<T>(v);
    } else if (j.is_number_float()) {
      // 12.0 is an integer written loosely; 12.5 is not.
      double d = j.template get<double>();
      if (std::trunc(d) != d) WrongType(path, "a whole number", j);
      if (d < static_cast<double>(L::min()) || d >= std::ldexp(1.0, L::digits)) throw ReadError("\"" + path + "\" is out of range");
      out = static_cast<T>(d);
    } else {
      WrongType(path, "a whole number", j);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) WrongType(path, "a number", j);
    out = j.template get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) WrongType(path, "a list", j);
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) ReadValue(j[i], out[i], path + "[" + std::to_string(i) + "]");
  } else if constexpr (IsSharedPtr<T>::value) {
    auto v = std::make_shared<typename T::element_type>();
    ReadValue(j, *v, path);
    out = std::move(v);
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    ReadValue(j, *out, path);
  } else if constexpr (IsTextMap<T>::value) {
    if (!j.is_object()) WrongType(path, "an object", j);
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) ReadValue(it.value(), out[it.key()], path + "." + it.key());
  } else {
    if (!j.is_object()) WrongType(path.empty() ? std::string("the text") : path, "an object", j);
    out = T{};
    Reader<J> reader(j, path);
    T::JsonFields(out, reader);
  }
}

template <typename J>
class Writer;

template <typename J, typename T>
J WriteValue(const T& v) {
  if constexpr (IsJson<T>::value) {
    return J(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return J(v);
  } else if constexpr (IsVector<T>::value) {
    J out = J::array();
    for (const auto& e : v) out.push_back(WriteValue<J>(e));
    return out;
  } else if constexpr (IsSharedPtr<T>::value || IsOptional<T>::value) {
    return v ? WriteValue<J>(*v) : J(nullptr);
  } else if constexpr (IsTextMap<T>::value) {
    J out = J::object();
    for (const auto& [k, e] : v) out[k] = WriteValue<J>(e);
    return out;
  } else {
    J out = J::object();
    Writer<J> writer(out);
    T::JsonFields(v, writer);
    return out;
  }
}

template <typename J>
class Writer {
 public:
  explicit Writer(J& out) : out_(out) {}
  template <typename T>
  void operator()(const char* name, const T& field) const {
    out_[name] = WriteValue<J>(field);
  }

 private:
  J& out_;
};

}  // namespace detail

// Reads a value (usually a record) from parsed JSON under the rules above.
template <typename T, typename J>
T Read(const J& j) {
  T out{};
  detail::ReadValue(j, out, std::string());
  return out;
}

// Parses text that must hold a JSON object. Throws ReadError with the parser's
// position on bad text and when the top level is anything but an object.
nlohmann::json ParseObject(std::string_view text);

// The parser's message without its library tag and without the piece of input
// it quotes ("last read: '...'"): the text read may be a key, a password or a
// token cut short, and these messages end up in logs.
std::string ParseErrorText(const nlohmann::json::exception& error);

// Parses text holding a JSON object into a record.
template <typename T>
T ReadText(std::string_view text) {
  return Read<T>(ParseObject(text));
}

namespace detail {

template <typename T>
concept Record = requires(T& t) { T::JsonFields(t, std::declval<void (&)(const char*, int&)>()); };

// One pass over text that holds only plain JSON: strings of printable ASCII
// without escapes, integers of up to 18 digits, true, false, null, lists and
// objects, at most 64 levels deep. Reads a record under the same rules as
// ReadValue; gives up (returns false) on anything else, and on anything those
// rules would refuse, so that the full reader gives the exact result or error.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  template <typename T>
  bool Top(T& out) {
    SkipSpace();
    if (p_ == end_ || *p_ != '{' || !Value(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Eat(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* begin = p_;
    for (; p_ < end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(begin, static_cast<size_t>(p_ - begin));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }
  bool Integer(std::int64_t& out) {
    SkipSpace();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::int64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - digits == 18) return false;  // a 19th digit could overflow: the full reader decides
      v = v * 10 + (*p_++ - '0');
    }
    const auto n = p_ - digits;
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -v : v;
    return true;
  }
  bool Skip(int depth) {
    SkipSpace();
    if (p_ == end_ || depth > 64) return false;
    std::string_view text;
    std::int64_t number;
    switch (*p_) {
      case '"':
        return String(text);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      case '[':
        ++p_;
        if (Eat(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      case '{':
        ++p_;
        if (Eat('}')) return true;
        do {
          if (!String(text) || !Eat(':') || !Skip(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      default:
        return Integer(number);
    }
  }

  template <typename T>
  bool Value(T& out, int depth) {
    SkipSpace();
    if (p_ == end_ || depth > 64) return false;
    if (*p_ == 'n') {
      if (!Word("null")) return false;
      SetEmpty(out);
      return true;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      std::string_view text;
      if (!String(text)) return false;
      out.assign(text);
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!Word("true") && !Word("false")) return false;
      out = p_[-1] == 'e' && p_[-2] == 'u';  // "true" ends in "ue", "false" in "se"
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      std::int64_t v;
      if (!Integer(v)) return false;
      using L = std::numeric_limits<T>;
      if (v < static_cast<std::int64_t>(L::min()) || static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)) >
                                                         static_cast<std::uint64_t>(L::max()))
        return false;
      out = static_cast<T>(v);
      return true;
    } else if constexpr (IsOptional<T>::value) {
      out.emplace();
      return Value(*out, depth);
    } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
      if (!Eat('[')) return false;
      out.clear();
      if (Eat(']')) return true;
      do {
        out.emplace_back();
        if (!Value(out.back(), depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    } else if constexpr (Record<T>) {
      if (!Eat('{')) return false;
      out = T{};
      std::uint64_t seen = 0;
      bool ok = true;
      if (!Eat('}')) {
        do {
          std::string_view key;
          if (!String(key) || !Eat(':')) return false;
          int index = 0;
          bool matched = false;
          auto match = [&](const char* name, auto& field) {
            const int at = index++;
            if (matched || !ok || key != name) return;
            matched = true;
            // A member given twice is left to the full reader, as are records
            // too wide for the mask.
            if (at >= 64 || (seen >> at & 1)) {
              ok = false;
              return;
            }
            seen |= std::uint64_t{1} << at;
            ok = Value(field, depth + 1);
          };
          T::JsonFields(out, match);
          if (!ok || (!matched && !Skip(depth + 1))) return false;
        } while (Eat(','));
        if (!Eat('}')) return false;
      }
      int index = 0;
      auto fill = [&](const char*, auto& field) {
        const int at = index++;
        if (at >= 64 || !(seen >> at & 1)) SetEmpty(field);  // missing: the empty value, as ReadValue gives it
      };
      T::JsonFields(out, fill);
      return true;
    } else {
      return false;  // a kind the full reader handles alone
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace detail

// The record read from text holding only plain JSON (see detail::PlainReader),
// in one pass without a document; nothing for any other text.
template <typename T>
std::optional<T> TryReadPlainText(std::string_view text) {
  std::optional<T> out(std::in_place);
  detail::PlainReader reader(text);
  if (!reader.Top(*out)) out.reset();
  return out;
}

// ReadText with a fast road for plain text: the same record, the same errors.
template <typename T>
T ReadTextFast(std::string_view text) {
  if (auto plain = TryReadPlainText<T>(text)) return std::move(*plain);
  return ReadText<T>(text);
}

// Members in listed order.
template <typename T>
nlohmann::ordered_json Write(const T& value) {
  return detail::WriteValue<nlohmann::ordered_json>(value);
}

template <typename T>
std::string WriteText(const T& value, int indent = -1) {
  return Write(value).dump(indent);
}

}  // namespace kt::json
#pragma GCC visibility pop
