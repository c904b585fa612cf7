#include "platform/sfs2x/data_object.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <tuple>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/engine/errors.h"

namespace kt::sfs2x {

std::string_view ToString(DataType type) {
  switch (type) {
    case DataType::Null: return "NULL";
    case DataType::Bool: return "BOOL";
    case DataType::Byte: return "BYTE";
    case DataType::Short: return "SHORT";
    case DataType::Int: return "INT";
    case DataType::Long: return "LONG";
    case DataType::Float: return "FLOAT";
    case DataType::Double: return "DOUBLE";
    case DataType::UtfString: return "UTF_STRING";
    case DataType::BoolArray: return "BOOL_ARRAY";
    case DataType::ByteArray: return "BYTE_ARRAY";
    case DataType::ShortArray: return "SHORT_ARRAY";
    case DataType::IntArray: return "INT_ARRAY";
    case DataType::LongArray: return "LONG_ARRAY";
    case DataType::FloatArray: return "FLOAT_ARRAY";
    case DataType::DoubleArray: return "DOUBLE_ARRAY";
    case DataType::UtfStringArray: return "UTF_STRING_ARRAY";
    case DataType::DataArray: return "SFS_ARRAY";
    case DataType::DataObject: return "SFS_OBJECT";
    case DataType::Class: return "CLASS";
    case DataType::Text: return "TEXT";
  }
  return "UNKNOWN";
}

// --- block pool ------------------------------------------------------------------

namespace detail {
namespace {
// Under AddressSanitizer every block goes back to the heap, where a use after
// free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif
constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 256;       // blocks up to 4 KiB (a 50-field object)
// Idle blocks kept per size: 512, fewer for big ones (at most 64 KiB a size).
constexpr auto kKept = [] {
  std::array<std::uint32_t, kClasses + 1> kept{};
  for (std::size_t c = 1; c <= kClasses; ++c) kept[c] = static_cast<std::uint32_t>(std::min<std::size_t>(512, 65536 / (c * kGrain)));
  return kept;
}();

struct Pool {
  struct Free {
    Free* next;
  };
  Free* lists[kClasses] = {};
  std::uint32_t counts[kClasses] = {};
  ~Pool() {
    for (auto* list : lists) {
      while (list) {
        Free* next = list->next;
        ::operator delete(list);
        list = next;
      }
    }
  }
};
thread_local Pool pool;
}  // namespace

void* PoolAllocate(std::size_t bytes) {
  std::size_t c = (bytes + kGrain - 1) / kGrain;
  if (!kPooling || c == 0 || c > kClasses) return ::operator new(bytes);
  Pool& p = pool;
  if (Pool::Free* block = p.lists[c - 1]) {
    p.lists[c - 1] = block->next;
    --p.counts[c - 1];
    return block;
  }
  return ::operator new(c * kGrain);
}

void PoolFree(void* block, std::size_t bytes) noexcept {
  std::size_t c = (bytes + kGrain - 1) / kGrain;
  if (!kPooling || c == 0 || c > kClasses) return ::operator delete(block);
  Pool& p = pool;
  if (p.counts[c - 1] >= kKept[c]) return ::operator delete(block);
  auto* free = static_cast<Pool::Free*>(block);
  free->next = p.lists[c - 1];
  p.lists[c - 1] = free;
  ++p.counts[c - 1];
}
}  // namespace detail

// --- DataValue -----------------------------------------------------------------

DataValue DataValue::Array(DataArrayPtr v) {
  if (!v) return {};
  return {DataType::DataArray, std::move(v)};
}

DataValue DataValue::Object(DataObjectPtr v) {
  if (!v) return {};
  return {DataType::DataObject, std::move(v)};
}

bool DataValue::AsInt32(std::int32_t& out) const {
  switch (type_) {
    case DataType::Byte: out = std::get<std::uint8_t>(value_); return true;
    case DataType::Short: out = std::get<std::int16_t>(value_); return true;
    case DataType::Int: out = std::get<std::int32_t>(value_); return true;
    default: return false;
  }
}

bool DataValue::AsInt64(std::int64_t& out) const {
  if (type_ == DataType::Long) {
    out = std::get<std::int64_t>(value_);
    return true;
  }
  std::int32_t v;
  if (!AsInt32(v)) return false;
  out = v;
  return true;
}

bool DataValue::operator==(const DataValue& o) const {
  if (type_ != o.type_) return false;
  if (type_ == DataType::DataObject) return *std::get<DataObjectPtr>(value_) == *std::get<DataObjectPtr>(o.value_);
  if (type_ == DataType::DataArray) return *std::get<DataArrayPtr>(value_) == *std::get<DataArrayPtr>(o.value_);
  return value_ == o.value_;
}

// --- DataObject ----------------------------------------------------------------

namespace {
constexpr size_t kIndexFrom = 12;

template <typename T>
T Typed(const DataValue* v, DataType want, std::string_view key) {
  if (!v) return T{};
  if (v->type() != want)
    throw InvalidCastError(fmt::format("Value of \"{}\" is {}, not {}", key, ToString(v->type()), ToString(want)));
  return *v->As<T>();
}
}  // namespace

namespace {
// Keys are short: a few fixed-size loads and one multiply, inlined (the
// look-ups are most of a decode's time otherwise).
inline std::uint64_t Load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ull) * (b ^ 0xD6E8FEB86659FD93ull);
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
inline std::uint64_t KeyHash(std::string_view key) {
  const char* p = key.data();
  const std::size_t n = key.size();
  std::uint64_t a = n, b = 0;
  if (n > 16) {
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) a = Mix(a ^ Load8(p + i), b ^ Load8(p + i + 8));
    a ^= Load8(p + n - 16);
    b ^= Load8(p + n - 8);
  } else if (n >= 8) {
    a ^= Load8(p);
    b ^= Load8(p + n - 8);
  } else if (n >= 4) {
    a ^= Load4(p) << 32;
    b ^= Load4(p + n - 4);
  } else if (n > 0) {
    b ^= (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
         (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
         static_cast<unsigned char>(p[n - 1]);
  }
  return Mix(a, b);
}
// One bit per key in a small object's filter: a clear bit means "not there".
inline std::uint64_t FilterBit(std::uint64_t hash) { return 1ull << (hash >> 58); }
inline bool SameKey(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (b.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), b.size()) == 0));
}
}  // namespace

const DataValue* DataObject::Find(std::string_view key) const {
  const std::uint64_t hash = KeyHash(key);
  if (!slots_.empty()) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
      auto& e = entries_[slots_[i] - 1];
      if (SameKey(e.first, key)) return &e.second;
    }
    return nullptr;
  }
  if (!(filter_ & FilterBit(hash))) return nullptr;
  for (auto& [k, v] : entries_)
    if (SameKey(k, key)) return &v;
  return nullptr;
}

DataValue* DataObject::Find(std::string_view key) {
  return const_cast<DataValue*>(static_cast<const DataObject*>(this)->Find(key));
}

void DataObject::Link(std::uint32_t entry) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = KeyHash(entries_[entry].first) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = entry + 1;
}

void DataObject::Reindex() {
  slots_.clear();
  filter_ = 0;
  if (std::max(entries_.size(), entries_.capacity()) < kIndexFrom) {
    for (auto& e : entries_) filter_ |= FilterBit(KeyHash(e.first));
    return;
  }
  // Sized for what was reserved too, so a decoded object is indexed once.
  slots_.assign(std::bit_ceil(std::max(entries_.size(), entries_.capacity()) * 2), 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) Link(static_cast<std::uint32_t>(i));
}

void DataObject::Reserve(size_t n) {
  entries_.reserve(n);
  // An object known to grow big is indexed from its first entry on.
  if (slots_.empty() && n >= kIndexFrom) Reindex();
}

DataValue& DataObject::Slot(std::string_view key) {
  // One hash for the look-up and the new slot (or filter bit).
  const std::uint64_t hash = KeyHash(key);
  if (slots_.empty()) {
    const std::uint64_t bit = FilterBit(hash);
    if (filter_ & bit) {
      for (auto& [k, v] : entries_)
        if (SameKey(k, key)) return v;
    }
    filter_ |= bit;
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>());
    if (entries_.size() >= kIndexFrom) Reindex();
    return entries_.back().second;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    auto& e = entries_[slots_[i] - 1];
    if (SameKey(e.first, key)) return e.second;
  }
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>());
  if (entries_.size() * 2 > slots_.size())
    Reindex();
  else
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
  return entries_.back().second;
}

DataObject& DataObject::Insert(std::string_view key, DataValue&& value) {
  Slot(key) = std::move(value);
  return *this;
}

DataObject& DataObject::Put(std::string_view key, DataValue value) {
  if (key.size() > 255) throw ArgumentError(fmt::format("Data object key too long ({} bytes, at most 255)", key.size()));
  return Insert(key, std::move(value));
}

bool DataObject::Remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      Reindex();
      return true;
    }
  }
  return false;
}

void DataObject::Clear() {
  entries_.clear();
  slots_.clear();
  filter_ = 0;
}

std::vector<std::string> DataObject::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (auto& e : entries_) keys.push_back(e.first);
  return keys;
}

bool DataObject::IsNull(std::string_view key) const {
  const DataValue* v = Find(key);
  return v && v->IsNull();
}
bool DataObject::GetBool(std::string_view k) const { return Typed<bool>(Find(k), DataType::Bool, k); }
std::uint8_t DataObject::GetByte(std::string_view k) const { return Typed<std::uint8_t>(Find(k), DataType::Byte, k); }
std::int16_t DataObject::GetShort(std::string_view k) const { return Typed<std::int16_t>(Find(k), DataType::Short, k); }
std::int32_t DataObject::GetInt(std::string_view k) const { return Typed<std::int32_t>(Find(k), DataType::Int, k); }
std::int64_t DataObject::GetLong(std::string_view k) const { return Typed<std::int64_t>(Find(k), DataType::Long, k); }
float DataObject::GetFloat(std::string_view k) const { return Typed<float>(Find(k), DataType::Float, k); }
double DataObject::GetDouble(std::string_view k) const { return Typed<double>(Find(k), DataType::Double, k); }
std::string DataObject::GetUtfString(std::string_view k) const {
  return Typed<std::string>(Find(k), DataType::UtfString, k);
}
std::string DataObject::GetText(std::string_view k) const { return Typed<std::string>(Find(k), DataType::Text, k); }
std::vector<bool> DataObject::GetBoolArray(std::string_view k) const {
  return Typed<std::vector<bool>>(Find(k), DataType::BoolArray, k);
}
std::vector<std::uint8_t> DataObject::GetByteArray(std::string_view k) const {
  return Typed<std::vector<std::uint8_t>>(Find(k), DataType::ByteArray, k);
}
std::vector<std::int16_t> DataObject::GetShortArray(std::string_view k) const {
  return Typed<std::vector<std::int16_t>>(Find(k), DataType::ShortArray, k);
}
std::vector<std::int32_t> DataObject::GetIntArray(std::string_view k) const {
  return Typed<std::vector<std::int32_t>>(Find(k), DataType::IntArray, k);
}
std::vector<std::int64_t> DataObject::GetLongArray(std::string_view k) const {
  return Typed<std::vector<std::int64_t>>(Find(k), DataType::LongArray, k);
}
std::vector<float> DataObject::GetFloatArray(std::string_view k) const {
  return Typed<std::vector<float>>(Find(k), DataType::FloatArray, k);
}
std::vector<double> DataObject::GetDoubleArray(std::string_view k) const {
  return Typed<std::vector<double>>(Find(k), DataType::DoubleArray, k);
}
std::vector<std::string> DataObject::GetUtfStringArray(std::string_view k) const {
  return Typed<std::vector<std::string>>(Find(k), DataType::UtfStringArray, k);
}
DataArrayPtr DataObject::GetDataArray(std::string_view k) const {
  return Typed<DataArrayPtr>(Find(k), DataType::DataArray, k);
}
DataObjectPtr DataObject::GetDataObject(std::string_view k) const {
  return Typed<DataObjectPtr>(Find(k), DataType::DataObject, k);
}

namespace {
DataValue CloneValue(const DataValue& v) {
  if (auto* o = v.As<DataObjectPtr>()) return DataValue::Object((*o)->Clone());
  if (auto* a = v.As<DataArrayPtr>()) return DataValue::Array((*a)->Clone());
  return v;
}
}  // namespace

DataObjectPtr DataObject::Clone() const {
  auto copy = Create();
  copy->entries_.reserve(entries_.size());
  for (auto& [k, v] : entries_) copy->entries_.emplace_back(k, CloneValue(v));
  copy->Reindex();
  return copy;
}

bool DataObject::operator==(const DataObject& o) const {
  if (entries_.size() != o.entries_.size()) return false;
  for (auto& [k, v] : entries_) {
    const DataValue* other = o.Find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

// --- DataArray -----------------------------------------------------------------

namespace {
std::string IndexKey(size_t i) { return fmt::format("[{}]", i); }
}  // namespace

bool DataArray::GetBool(size_t i) const { return Typed<bool>(Get(i), DataType::Bool, IndexKey(i)); }
std::uint8_t DataArray::GetByte(size_t i) const { return Typed<std::uint8_t>(Get(i), DataType::Byte, IndexKey(i)); }
std::int16_t DataArray::GetShort(size_t i) const { return Typed<std::int16_t>(Get(i), DataType::Short, IndexKey(i)); }
std::int32_t DataArray::GetInt(size_t i) const { return Typed<std::int32_t>(Get(i), DataType::Int, IndexKey(i)); }
std::int64_t DataArray::GetLong(size_t i) const { return Typed<std::int64_t>(Get(i), DataType::Long, IndexKey(i)); }
double DataArray::GetDouble(size_t i) const { return Typed<double>(Get(i), DataType::Double, IndexKey(i)); }
std::string DataArray::GetUtfString(size_t i) const {
  return Typed<std::string>(Get(i), DataType::UtfString, IndexKey(i));
}
DataArrayPtr DataArray::GetDataArray(size_t i) const {
  return Typed<DataArrayPtr>(Get(i), DataType::DataArray, IndexKey(i));
}
DataObjectPtr DataArray::GetDataObject(size_t i) const {
  return Typed<DataObjectPtr>(Get(i), DataType::DataObject, IndexKey(i));
}

DataArrayPtr DataArray::Clone() const {
  auto copy = Create();
  copy->items_.reserve(items_.size());
  for (auto& v : items_) copy->items_.push_back(CloneValue(v));
  return copy;
}

bool DataArray::operator==(const DataArray& o) const { return items_ == o.items_; }

// --- encoder -------------------------------------------------------------------

namespace {

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void U8(std::uint8_t v) { out_.push_back(v); }
  template <typename T>
  void Big(T v) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    for (int s = (sizeof(T) - 1) * 8; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(u >> s));
  }
  void F32(float v) { Big(std::bit_cast<std::uint32_t>(v)); }
  void F64(double v) { Big(std::bit_cast<std::uint64_t>(v)); }
  void Count16(size_t n, std::string_view what) {
    if (n > 0xFFFF) throw ArgumentError(fmt::format("{} too long for the wire ({} > 65535)", what, n));
    Big(static_cast<std::uint16_t>(n));
  }
  void Utf(std::string_view s) {
    if (s.size() > 0xFFFF)
      throw ArgumentError(fmt::format("UTF string too long for the wire ({} bytes > 65535); put it as TEXT", s.size()));
    Big(static_cast<std::uint16_t>(s.size()));
    Bytes(s);
  }
  void Bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  void Value(const DataValue& v, int depth) {
    U8(static_cast<std::uint8_t>(v.type()));
    switch (v.type()) {
      case DataType::Null: break;
      case DataType::Bool: U8(*v.As<bool>() ? 1 : 0); break;
      case DataType::Byte: U8(*v.As<std::uint8_t>()); break;
      case DataType::Short: Big(*v.As<std::int16_t>()); break;
      case DataType::Int: Big(*v.As<std::int32_t>()); break;
      case DataType::Long: Big(*v.As<std::int64_t>()); break;
      case DataType::Float: F32(*v.As<float>()); break;
      case DataType::Double: F64(*v.As<double>()); break;
      case DataType::UtfString: Utf(*v.As<std::string>()); break;
      case DataType::Text: {
        auto& s = *v.As<std::string>();
        if (s.size() > 0x7FFFFFFF) throw ArgumentError("TEXT too long for the wire");
        Big(static_cast<std::uint32_t>(s.size()));
        Bytes(s);
        break;
      }
      case DataType::BoolArray: {
        auto& a = *v.As<std::vector<bool>>();
        Count16(a.size(), "BOOL_ARRAY");
        for (bool b : a) U8(b ? 1 : 0);
        break;
      }
      case DataType::ByteArray: {
        auto& a = *v.As<std::vector<std::uint8_t>>();
        if (a.size() > 0x7FFFFFFF) throw ArgumentError("BYTE_ARRAY too long for the wire");
        Big(static_cast<std::int32_t>(a.size()));
        out_.insert(out_.end(), a.begin(), a.end());
        break;
      }
      case DataType::ShortArray: Numbers(*v.As<std::vector<std::int16_t>>(), "SHORT_ARRAY"); break;
      case DataType::IntArray: Numbers(*v.As<std::vector<std::int32_t>>(), "INT_ARRAY"); break;
      case DataType::LongArray: Numbers(*v.As<std::vector<std::int64_t>>(), "LONG_ARRAY"); break;
      case DataType::FloatArray: {
        auto& a = *v.As<std::vector<float>>();
        Count16(a.size(), "FLOAT_ARRAY");
        for (float f : a) F32(f);
        break;
      }
      case DataType::DoubleArray: {
        auto& a = *v.As<std::vector<double>>();
        Count16(a.size(), "DOUBLE_ARRAY");
        for (double d : a) F64(d);
        break;
      }
      case DataType::UtfStringArray: {
        auto& a = *v.As<std::vector<std::string>>();
        Count16(a.size(), "UTF_STRING_ARRAY");
        for (auto& s : a) Utf(s);
        break;
      }
      case DataType::DataArray: ArrayBody(**v.As<DataArrayPtr>(), depth + 1); break;
      case DataType::DataObject: ObjectBody(**v.As<DataObjectPtr>(), depth + 1); break;
      case DataType::Class: throw ArgumentError("CLASS values are not written to the wire");
    }
  }

  template <typename T>
  void Numbers(const std::vector<T>& a, std::string_view what) {
    Count16(a.size(), what);
    for (T n : a) Big(n);
  }

  void ObjectBody(const DataObject& obj, int depth) {
    if (depth > kMaxDepth) throw ArgumentError("Data object nested too deeply for the wire");
    Count16(obj.Size(), "SFS_OBJECT");
    for (auto& [k, v] : obj.Entries()) {
      Utf(k);
      Value(v, depth);
    }
  }
  void ArrayBody(const DataArray& arr, int depth) {
    if (depth > kMaxDepth) throw ArgumentError("Data array nested too deeply for the wire");
    Count16(arr.Size(), "SFS_ARRAY");
    for (auto& v : arr.Items()) Value(v, depth);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace

void Encode(const DataObject& obj, std::vector<std::uint8_t>& out) {
  Writer w(out);
  w.U8(static_cast<std::uint8_t>(DataType::DataObject));
  w.ObjectBody(obj, 1);
}

void Encode(const DataArray& arr, std::vector<std::uint8_t>& out) {
  Writer w(out);
  w.U8(static_cast<std::uint8_t>(DataType::DataArray));
  w.ArrayBody(arr, 1);
}

std::vector<std::uint8_t> Encode(const DataObject& obj) {
  std::vector<std::uint8_t> out;
  Encode(obj, out);
  return out;
}

// --- decoder -------------------------------------------------------------------

// The decoder's way in: a decoded key is moved into place, not copied, and its
// length was checked when it was read.
struct DataObjectFiller {
  // Where the value of `key` goes; a repeated key's old value is replaced, as
  // the server's map would.
  static DataValue& Slot(DataObject& obj, std::string_view key) { return obj.Slot(key); }
  static DataValue& Slot(DataArray& arr) { return arr.items_.emplace_back(); }
  // `v` is a fresh NULL (the decoder writes each value once): its monostate
  // needs no destruction, so the value is built over it without the
  // variant's reset, an indirect call per value otherwise.
  template <typename T, typename V = std::conditional_t<std::is_same_v<std::decay_t<T>, std::string_view>, std::string, std::decay_t<T>>>
  static V& Set(DataValue& v, DataType type, T&& x) {
    v.type_ = type;
    std::construct_at(&v.value_, std::in_place_type<V>, std::forward<T>(x));
    return *std::get_if<V>(&v.value_);
  }
  template <typename T>
  static T& Make(DataValue& v, DataType type) {
    v.type_ = type;
    std::construct_at(&v.value_, std::in_place_type<T>);
    return *std::get_if<T>(&v.value_);
  }
};

namespace {

template <typename U>
U ByteSwap(U u) {
  if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(u));
  if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(u));
  if constexpr (sizeof(U) == 8) return static_cast<U>(__builtin_bswap64(u));
  return u;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  size_t Left() const { return in_.size() - pos_; }
  void Need(size_t n, std::string_view what) const {
    if (n > Left()) [[unlikely]]
      Truncated(what);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void Truncated(std::string_view what) const {
    throw ProtocolError(fmt::format("Truncated {} at byte {}", what, pos_));
  }
  std::uint8_t U8(std::string_view what) {
    Need(1, what);
    return in_[pos_++];
  }
  template <typename T>
  T Big(std::string_view what) {
    Need(sizeof(T), what);
    std::make_unsigned_t<T> u;
    std::memcpy(&u, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) u = ByteSwap(u);
    return static_cast<T>(u);
  }
  std::string Str(size_t n, std::string_view what) {
    Need(n, what);
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  // A string value built where it belongs, not moved there.
  void StrInto(DataValue& out, DataType type, size_t n, std::string_view what) {
    Need(n, what);
    DataObjectFiller::Set(out, type, std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), n));
    pos_ += n;
  }
  std::string Utf(std::string_view what) { return Str(Big<std::uint16_t>(what), what); }
  // A count of elements of at least `min_size` bytes each, checked against the
  // input so a forged count cannot make us reserve gigabytes.
  size_t Count16(size_t min_size, std::string_view what) {
    size_t n = Big<std::uint16_t>(what);
    if (n * min_size > Left()) [[unlikely]]
      Fail("{} count {} beyond the data at byte {}", what, n, pos_);
    return n;
  }
  bool BoolByte(std::string_view what) {
    std::uint8_t b = U8(what);
    if (b > 1) [[unlikely]]
      Fail("Bad {} value {} at byte {}", what, b, pos_ - 1);
    return b == 1;
  }
  // Out of line, so that the checks on the hot path stay small enough to inline.
  template <typename... A>
  [[noreturn, gnu::noinline, gnu::cold]] static void Fail(fmt::format_string<A...> f, A&&... a) {
    throw ProtocolError(fmt::format(f, std::forward<A>(a)...));
  }

  // The commonest fixed-size values, read without the call and the full
  // dispatch of Into when the input surely holds them.
  [[gnu::always_inline]] void Element(DataValue& out, int depth) {
    using F = DataObjectFiller;
    if (Left() >= 9) [[likely]] {
      const std::uint8_t* p = in_.data() + pos_;
      switch (static_cast<DataType>(p[0])) {
        case DataType::Int: F::Set(out, DataType::Int, Load<std::int32_t>(p + 1)); pos_ += 5; return;
        case DataType::Long: F::Set(out, DataType::Long, Load<std::int64_t>(p + 1)); pos_ += 9; return;
        case DataType::Byte: F::Set(out, DataType::Byte, p[1]); pos_ += 2; return;
        case DataType::Short: F::Set(out, DataType::Short, Load<std::int16_t>(p + 1)); pos_ += 3; return;
        case DataType::Double:
          F::Set(out, DataType::Double, std::bit_cast<double>(Load<std::uint64_t>(p + 1)));
          pos_ += 9;
          return;
        case DataType::Bool:
          if (p[1] > 1) break;  // Into tells what is wrong
          F::Set(out, DataType::Bool, p[1] == 1);
          pos_ += 2;
          return;
        case DataType::UtfString: {
          const size_t n = Load<std::uint16_t>(p + 1);
          if (n + 3 > Left()) break;
          F::Set(out, DataType::UtfString, std::string_view(reinterpret_cast<const char*>(p + 3), n));
          pos_ += 3 + n;
          return;
        }
        default: break;
      }
    }
    Into(out, depth);
  }
  template <typename T>
  static T Load(const std::uint8_t* p) {
    std::make_unsigned_t<T> u;
    std::memcpy(&u, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) u = ByteSwap(u);
    return static_cast<T>(u);
  }

  DataValue Value(int depth) {
    DataValue v;
    Into(v, depth);
    return v;
  }

  // Decodes the next value straight into `out` (a NULL), without a temporary.
  void Into(DataValue& out, int depth) {
    using F = DataObjectFiller;
    auto code = U8("type");
    switch (static_cast<DataType>(code)) {
      case DataType::Null: return;
      case DataType::Bool: F::Set(out, DataType::Bool, BoolByte("BOOL")); return;
      case DataType::Byte: F::Set(out, DataType::Byte, U8("BYTE")); return;
      case DataType::Short: F::Set(out, DataType::Short, Big<std::int16_t>("SHORT")); return;
      case DataType::Int: F::Set(out, DataType::Int, Big<std::int32_t>("INT")); return;
      case DataType::Long: F::Set(out, DataType::Long, Big<std::int64_t>("LONG")); return;
      case DataType::Float: F::Set(out, DataType::Float, std::bit_cast<float>(Big<std::uint32_t>("FLOAT"))); return;
      case DataType::Double: F::Set(out, DataType::Double, std::bit_cast<double>(Big<std::uint64_t>("DOUBLE"))); return;
      case DataType::UtfString: StrInto(out, DataType::UtfString, Big<std::uint16_t>("UTF_STRING"), "UTF_STRING"); return;
      case DataType::Text: StrInto(out, DataType::Text, Big<std::uint32_t>("TEXT"), "TEXT"); return;
      case DataType::BoolArray: {
        size_t n = Count16(1, "BOOL_ARRAY");
        auto& a = F::Make<std::vector<bool>>(out, DataType::BoolArray);
        a.resize(n);
        for (size_t i = 0; i < n; ++i) a[i] = BoolByte("BOOL_ARRAY");
        return;
      }
      case DataType::ByteArray: {
        auto n = Big<std::int32_t>("BYTE_ARRAY");
        if (n < 0) throw ProtocolError("Negative BYTE_ARRAY length");
        Need(static_cast<size_t>(n), "BYTE_ARRAY");
        F::Set(out, DataType::ByteArray, std::vector<std::uint8_t>(in_.begin() + pos_, in_.begin() + pos_ + n));
        pos_ += n;
        return;
      }
      case DataType::ShortArray: Numbers(F::Make<std::vector<std::int16_t>>(out, DataType::ShortArray), "SHORT_ARRAY"); return;
      case DataType::IntArray: Numbers(F::Make<std::vector<std::int32_t>>(out, DataType::IntArray), "INT_ARRAY"); return;
      case DataType::LongArray: Numbers(F::Make<std::vector<std::int64_t>>(out, DataType::LongArray), "LONG_ARRAY"); return;
      case DataType::FloatArray: {
        size_t n = Count16(4, "FLOAT_ARRAY");
        auto& a = F::Make<std::vector<float>>(out, DataType::FloatArray);
        a.resize(n);
        const std::uint8_t* p = in_.data() + pos_;
        for (size_t i = 0; i < n; ++i) a[i] = std::bit_cast<float>(Load<std::uint32_t>(p + i * 4));
        pos_ += n * 4;
        return;
      }
      case DataType::DoubleArray: {
        size_t n = Count16(8, "DOUBLE_ARRAY");
        auto& a = F::Make<std::vector<double>>(out, DataType::DoubleArray);
        a.resize(n);
        const std::uint8_t* p = in_.data() + pos_;
        for (size_t i = 0; i < n; ++i) a[i] = std::bit_cast<double>(Load<std::uint64_t>(p + i * 8));
        pos_ += n * 8;
        return;
      }
      case DataType::UtfStringArray: {
        size_t n = Count16(2, "UTF_STRING_ARRAY");
        auto& a = F::Make<std::vector<std::string>>(out, DataType::UtfStringArray);
        a.reserve(n);
        for (size_t i = 0; i < n; ++i) a.push_back(Utf("UTF_STRING_ARRAY"));
        return;
      }
      case DataType::DataArray: F::Set(out, DataType::DataArray, ArrayBody(depth + 1)); return;
      case DataType::DataObject: F::Set(out, DataType::DataObject, ObjectBody(depth + 1)); return;
      case DataType::Class: break;
    }
    Fail("Unknown type code {} at byte {}", code, pos_ - 1);
  }

  template <typename T>
  void Numbers(std::vector<T>& a, std::string_view what) {
    size_t n = Count16(sizeof(T), what);  // checked against what is left: one check for all
    a.resize(n);
    const std::uint8_t* p = in_.data() + pos_;
    for (size_t i = 0; i < n; ++i) a[i] = Load<T>(p + i * sizeof(T));
    pos_ += n * sizeof(T);
  }

  // A key of 0 to 255 bytes: the official clients write "" as readily as any.
  std::string Key() { return std::string(KeyView()); }
  std::string_view KeyView() {
    size_t n = Big<std::uint16_t>("key");
    if (n > 255) [[unlikely]]
      Fail("Bad key length {}", n);
    Need(n, "key");
    std::string_view key(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return key;
  }

  size_t ObjectCount(int depth) {
    if (depth > kMaxDepth) throw ProtocolError("Data object nested too deeply");
    return Count16(3, "SFS_OBJECT");  // key length (2) + key (>=0) + type (1)
  }

  DataObjectPtr ObjectBody(int depth) {
    size_t n = ObjectCount(depth);
    auto obj = DataObject::Create();
    obj->Reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Reserved for n: the slot stays put while its value is decoded.
      DataValue& slot = DataObjectFiller::Slot(*obj, KeyView());
      if (!slot.IsNull()) slot = DataValue();  // a repeated key
      Element(slot, depth);
    }
    return obj;
  }

  void Entries(detail::EntrySink sink) {
    size_t n = ObjectCount(1);
    for (size_t i = 0; i < n; ++i) {
      std::string key = Key();
      DataValue value = Value(1);
      sink.call(sink.context, key, value);
    }
  }

  DataArrayPtr ArrayBody(int depth) {
    if (depth > kMaxDepth) throw ProtocolError("Data array nested too deeply");
    size_t n = Count16(1, "SFS_ARRAY");
    auto arr = DataArray::Create();
    arr->Reserve(n);
    for (size_t i = 0; i < n; ++i) Element(DataObjectFiller::Slot(*arr), depth);
    return arr;
  }

  void ExpectEnd() const {
    if (Left() != 0) throw ProtocolError(fmt::format("{} bytes after the end of the data", Left()));
  }

 private:
  std::span<const std::uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace

DataObjectPtr DecodeObject(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  if (r.U8("type") != static_cast<std::uint8_t>(DataType::DataObject))
    throw ProtocolError("Expected a data object (type 18)");
  auto obj = r.ObjectBody(1);
  r.ExpectEnd();
  return obj;
}

void detail::DecodeEntries(std::span<const std::uint8_t> bytes, EntrySink sink) {
  Reader r(bytes);
  if (r.U8("type") != static_cast<std::uint8_t>(DataType::DataObject))
    throw ProtocolError("Expected a data object (type 18)");
  r.Entries(sink);
  r.ExpectEnd();
}

DataArrayPtr DecodeArray(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  if (r.U8("type") != static_cast<std::uint8_t>(DataType::DataArray))
    throw ProtocolError("Expected a data array (type 17)");
  auto arr = r.ArrayBody(1);
  r.ExpectEnd();
  return arr;
}

}  // namespace kt::sfs2x
