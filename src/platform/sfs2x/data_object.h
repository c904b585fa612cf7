// The 2X data object: the typed key-value object of the 2X protocol, its array,
// and their big-endian binary form (the codec both the client and the loopback
// server use).
//
// Values keep their wire type: an INT is not a SHORT, a TEXT is not a UTF
// string. Objects keep insertion order for encoding but compare and look up by
// key only (the server's maps have no order). Decoding is the one place where
// server bytes become values: it throws ProtocolError for anything that is not
// the grammar (unknown type codes, counts beyond the input, bad booleans,
// trailing bytes, nesting deeper than kMaxDepth) and never allocates more than
// the input can describe. Plain values, no threads, no state.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#pragma GCC visibility push(default)

namespace kt::sfs2x {

struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class DataType : std::uint8_t {
  Null = 0,
  Bool = 1,
  Byte = 2,
  Short = 3,
  Int = 4,
  Long = 5,
  Float = 6,
  Double = 7,
  UtfString = 8,
  BoolArray = 9,
  ByteArray = 10,
  ShortArray = 11,
  IntArray = 12,
  LongArray = 13,
  FloatArray = 14,
  DoubleArray = 15,
  UtfStringArray = 16,
  DataArray = 17,
  DataObject = 18,
  Class = 19,  // never on the wire
  Text = 20,
};

std::string_view ToString(DataType type);

class DataObject;
class DataArray;
using DataObjectPtr = std::shared_ptr<DataObject>;
using DataArrayPtr = std::shared_ptr<DataArray>;

class DataValue;

namespace detail {
inline void DestroyValue(DataValue& v) noexcept;

// Recycles small blocks per thread (objects, arrays and their element
// storage come and go by the dozen with every packet): freed blocks wait in
// a short list per size and serve the next allocation of that size. The hit
// is inline; a miss, and a list that is full, go to the heap.
// Under AddressSanitizer every block goes back to the heap, where a use after
// free is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPooling = false;
#else
inline constexpr bool kPooling = true;
#endif
inline constexpr std::size_t kPoolGrain = 16;
inline constexpr std::size_t kPoolClasses = 256;  // blocks up to 4 KiB (a 50-field object)
// Idle blocks kept per size: 512, fewer for big ones (at most 64 KiB a size).
inline constexpr auto kPoolKept = [] {
  std::array<std::uint32_t, kPoolClasses> kept{};
  for (std::size_t c = 0; c < kPoolClasses; ++c)
    kept[c] = static_cast<std::uint32_t>(std::min<std::size_t>(512, 65536 / ((c + 1) * kPoolGrain)));
  return kept;
}();
struct PoolState {
  void* lists[kPoolClasses];  // each free block's first word links the next
  std::uint32_t counts[kPoolClasses];
  // kPoolKept once the thread has arranged for its blocks to go back to the
  // heap when it ends (at its first miss); 0 before and after, so that a
  // block freed then goes straight back.
  std::uint32_t kept[kPoolClasses];
};
// Plain data, so that a thread reaches it without a guard.
extern constinit thread_local PoolState pool_state;
void* PoolAllocateFromHeap(std::size_t bytes);

inline void* PoolAllocate(std::size_t bytes) {
  const std::size_t c = (bytes + kPoolGrain - 1) / kPoolGrain - 1;  // wraps for 0
  if (kPooling && c < kPoolClasses) {
    PoolState& s = pool_state;
    if (void* block = s.lists[c]) [[likely]] {
      s.lists[c] = *static_cast<void**>(block);
      --s.counts[c];
      return block;
    }
  }
  return PoolAllocateFromHeap(bytes);
}
inline void PoolFree(void* block, std::size_t bytes) noexcept {
  const std::size_t c = (bytes + kPoolGrain - 1) / kPoolGrain - 1;
  if (kPooling && c < kPoolClasses) {
    PoolState& s = pool_state;
    if (s.counts[c] < s.kept[c]) [[likely]] {
      *static_cast<void**>(block) = s.lists[c];
      s.lists[c] = block;
      ++s.counts[c];
      return;
    }
  }
  ::operator delete(block);
}

template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(PoolAllocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { PoolFree(p, n * sizeof(T)); }
  // Values and entries skip the variant's destructor (an indirect call) when
  // they hold a number, the commonest case when a decoded object goes.
  template <typename U>
  void destroy(U* p) noexcept {
    if constexpr (std::is_same_v<U, DataValue>) {
      DestroyValue(*p);
    } else if constexpr (std::is_same_v<U, std::pair<std::string, DataValue>>) {
      DestroyValue(p->second);
      std::destroy_at(&p->first);
    } else {
      std::destroy_at(p);
    }
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};
}  // namespace detail

// Deepest nesting of objects and arrays accepted from a peer and written to one.
inline constexpr int kMaxDepth = 64;

// One typed value. UtfString and Text share the string storage; the type tells them apart.
class DataValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float,
                               double, std::string, std::vector<bool>, std::vector<std::uint8_t>,
                               std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                               std::vector<float>, std::vector<double>, std::vector<std::string>, DataArrayPtr,
                               DataObjectPtr>;

  // NULL. Written out (not defaulted) so that a value-initialised one is not zero-filled first.
  DataValue() noexcept {}
  static DataValue Null() { return {}; }
  static DataValue Bool(bool v) { return {DataType::Bool, v}; }
  static DataValue Byte(std::uint8_t v) { return {DataType::Byte, v}; }
  static DataValue Short(std::int16_t v) { return {DataType::Short, v}; }
  static DataValue Int(std::int32_t v) { return {DataType::Int, v}; }
  static DataValue Long(std::int64_t v) { return {DataType::Long, v}; }
  static DataValue Float(float v) { return {DataType::Float, v}; }
  static DataValue Double(double v) { return {DataType::Double, v}; }
  static DataValue UtfString(std::string v) { return {DataType::UtfString, std::move(v)}; }
  static DataValue Text(std::string v) { return {DataType::Text, std::move(v)}; }
  static DataValue BoolArray(std::vector<bool> v) { return {DataType::BoolArray, std::move(v)}; }
  static DataValue ByteArray(std::vector<std::uint8_t> v) { return {DataType::ByteArray, std::move(v)}; }
  static DataValue ShortArray(std::vector<std::int16_t> v) { return {DataType::ShortArray, std::move(v)}; }
  static DataValue IntArray(std::vector<std::int32_t> v) { return {DataType::IntArray, std::move(v)}; }
  static DataValue LongArray(std::vector<std::int64_t> v) { return {DataType::LongArray, std::move(v)}; }
  static DataValue FloatArray(std::vector<float> v) { return {DataType::FloatArray, std::move(v)}; }
  static DataValue DoubleArray(std::vector<double> v) { return {DataType::DoubleArray, std::move(v)}; }
  static DataValue UtfStringArray(std::vector<std::string> v) { return {DataType::UtfStringArray, std::move(v)}; }
  // A null pointer is stored as NULL.
  static DataValue Array(DataArrayPtr v);
  static DataValue Object(DataObjectPtr v);

  DataType type() const { return type_; }
  bool IsNull() const { return type_ == DataType::Null; }
  const Storage& storage() const { return value_; }

  // The stored value when it has exactly that C++ type, else nullptr.
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&value_);
  }
  // Integers of the types BYTE, SHORT, INT (and LONG for AsInt64) widened; false otherwise.
  bool AsInt32(std::int32_t& out) const;
  bool AsInt64(std::int64_t& out) const;

  // Deep equality: same type and value; objects compare by key, not by order.
  bool operator==(const DataValue& o) const;

 private:
  friend struct DataObjectFiller;
  template <typename T>
  DataValue(DataType t, T&& v) : type_(t), value_(std::forward<T>(v)) {}
  DataType type_ = DataType::Null;
  Storage value_;
};

namespace detail {
// NULL, BOOL and the numbers (the first alternatives) own nothing: their storage just ends.
inline constexpr std::size_t kLastPlain = 7;
static_assert(std::is_same_v<std::variant_alternative_t<kLastPlain, DataValue::Storage>, double> &&
              std::is_trivially_destructible_v<std::variant_alternative_t<kLastPlain, DataValue::Storage>>);
inline void DestroyValue(DataValue& v) noexcept {
  if (v.storage().index() > kLastPlain) std::destroy_at(&v);
}
}  // namespace detail

// String keys of at most 255 UTF-8 bytes (the wire limit; "" is a key like any
// other, the official clients write it) to typed values.
// Typed getters answer a default (false, 0, "", empty, nullptr) for an absent
// key and throw InvalidCastError (platform/engine/errors.h) for a present value
// of another type, so a reader never confuses "missing" with "wrong".
class DataObject {
 public:
  static DataObjectPtr Create() { return std::allocate_shared<DataObject>(detail::PoolAllocator<DataObject>()); }

  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  bool ContainsKey(std::string_view key) const { return Find(key) != nullptr; }
  std::vector<std::string> GetKeys() const;
  // Entries in insertion order (a replaced key keeps its place).
  using Entry = std::pair<std::string, DataValue>;
  using EntryList = std::vector<Entry, detail::PoolAllocator<Entry>>;
  const EntryList& Entries() const { return entries_; }

  const DataValue* Get(std::string_view key) const { return Find(key); }
  // Adds or replaces. Throws ArgumentError for a key longer than 255 bytes.
  DataObject& Put(std::string_view key, DataValue value);
  // Room for `n` entries, so that filling them allocates once.
  void Reserve(size_t n);
  bool Remove(std::string_view key);
  void Clear();

  DataObject& PutNull(std::string_view key) { return Put(key, DataValue::Null()); }
  DataObject& PutBool(std::string_view key, bool v) { return Put(key, DataValue::Bool(v)); }
  DataObject& PutByte(std::string_view key, std::uint8_t v) { return Put(key, DataValue::Byte(v)); }
  DataObject& PutShort(std::string_view key, std::int16_t v) { return Put(key, DataValue::Short(v)); }
  DataObject& PutInt(std::string_view key, std::int32_t v) { return Put(key, DataValue::Int(v)); }
  DataObject& PutLong(std::string_view key, std::int64_t v) { return Put(key, DataValue::Long(v)); }
  DataObject& PutFloat(std::string_view key, float v) { return Put(key, DataValue::Float(v)); }
  DataObject& PutDouble(std::string_view key, double v) { return Put(key, DataValue::Double(v)); }
  DataObject& PutUtfString(std::string_view key, std::string v) { return Put(key, DataValue::UtfString(std::move(v))); }
  DataObject& PutText(std::string_view key, std::string v) { return Put(key, DataValue::Text(std::move(v))); }
  DataObject& PutBoolArray(std::string_view key, std::vector<bool> v) { return Put(key, DataValue::BoolArray(std::move(v))); }
  DataObject& PutByteArray(std::string_view key, std::vector<std::uint8_t> v) {
    return Put(key, DataValue::ByteArray(std::move(v)));
  }
  DataObject& PutShortArray(std::string_view key, std::vector<std::int16_t> v) {
    return Put(key, DataValue::ShortArray(std::move(v)));
  }
  DataObject& PutIntArray(std::string_view key, std::vector<std::int32_t> v) {
    return Put(key, DataValue::IntArray(std::move(v)));
  }
  DataObject& PutLongArray(std::string_view key, std::vector<std::int64_t> v) {
    return Put(key, DataValue::LongArray(std::move(v)));
  }
  DataObject& PutFloatArray(std::string_view key, std::vector<float> v) {
    return Put(key, DataValue::FloatArray(std::move(v)));
  }
  DataObject& PutDoubleArray(std::string_view key, std::vector<double> v) {
    return Put(key, DataValue::DoubleArray(std::move(v)));
  }
  DataObject& PutUtfStringArray(std::string_view key, std::vector<std::string> v) {
    return Put(key, DataValue::UtfStringArray(std::move(v)));
  }
  DataObject& PutDataArray(std::string_view key, DataArrayPtr v) { return Put(key, DataValue::Array(std::move(v))); }
  DataObject& PutDataObject(std::string_view key, DataObjectPtr v) { return Put(key, DataValue::Object(std::move(v))); }

  bool IsNull(std::string_view key) const;  // present and NULL
  bool GetBool(std::string_view key) const;
  std::uint8_t GetByte(std::string_view key) const;
  std::int16_t GetShort(std::string_view key) const;
  std::int32_t GetInt(std::string_view key) const;
  std::int64_t GetLong(std::string_view key) const;
  float GetFloat(std::string_view key) const;
  double GetDouble(std::string_view key) const;
  std::string GetUtfString(std::string_view key) const;
  std::string GetText(std::string_view key) const;
  std::vector<bool> GetBoolArray(std::string_view key) const;
  std::vector<std::uint8_t> GetByteArray(std::string_view key) const;
  std::vector<std::int16_t> GetShortArray(std::string_view key) const;
  std::vector<std::int32_t> GetIntArray(std::string_view key) const;
  std::vector<std::int64_t> GetLongArray(std::string_view key) const;
  std::vector<float> GetFloatArray(std::string_view key) const;
  std::vector<double> GetDoubleArray(std::string_view key) const;
  std::vector<std::string> GetUtfStringArray(std::string_view key) const;
  DataArrayPtr GetDataArray(std::string_view key) const;
  DataObjectPtr GetDataObject(std::string_view key) const;

  // Deep copy (nested objects and arrays are copied too).
  DataObjectPtr Clone() const;

  bool operator==(const DataObject& o) const;

 private:
  friend struct DataObjectFiller;
  const DataValue* Find(std::string_view key) const;
  DataValue* Find(std::string_view key);
  DataObject& Insert(std::string_view key, DataValue&& value);
  // The value of `key`, a new NULL entry when absent: where a decoder writes.
  DataValue& Slot(std::string_view key);
  void Reindex();
  void Link(std::uint32_t entry);

  EntryList entries_;
  // Built once an object grows past a handful of keys, so that decoding a huge
  // object stays linear: open addressing over entry positions (+1; 0 is a free
  // slot), at most half full. Positions survive the entries' reallocation,
  // which pointers into their keys would not.
  std::vector<std::uint32_t, detail::PoolAllocator<std::uint32_t>> slots_;
  // Below that size: one bit per key's hash, so most look-ups of a key that is
  // not there (every new key of a decode) end without a comparison.
  std::uint64_t filter_ = 0;
};

// An ordered list of typed values.
class DataArray {
 public:
  static DataArrayPtr Create() { return std::allocate_shared<DataArray>(detail::PoolAllocator<DataArray>()); }

  size_t Size() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  using ItemList = std::vector<DataValue, detail::PoolAllocator<DataValue>>;
  const ItemList& Items() const { return items_; }
  // nullptr past the end.
  const DataValue* Get(size_t index) const { return index < items_.size() ? &items_[index] : nullptr; }

  DataArray& Add(DataValue v) {
    items_.push_back(std::move(v));
    return *this;
  }
  void Reserve(size_t n) { items_.reserve(n); }
  DataArray& AddNull() { return Add(DataValue::Null()); }
  DataArray& AddBool(bool v) { return Add(DataValue::Bool(v)); }
  DataArray& AddByte(std::uint8_t v) { return Add(DataValue::Byte(v)); }
  DataArray& AddShort(std::int16_t v) { return Add(DataValue::Short(v)); }
  DataArray& AddInt(std::int32_t v) { return Add(DataValue::Int(v)); }
  DataArray& AddLong(std::int64_t v) { return Add(DataValue::Long(v)); }
  DataArray& AddFloat(float v) { return Add(DataValue::Float(v)); }
  DataArray& AddDouble(double v) { return Add(DataValue::Double(v)); }
  DataArray& AddUtfString(std::string v) { return Add(DataValue::UtfString(std::move(v))); }
  DataArray& AddText(std::string v) { return Add(DataValue::Text(std::move(v))); }
  DataArray& AddIntArray(std::vector<std::int32_t> v) { return Add(DataValue::IntArray(std::move(v))); }
  DataArray& AddUtfStringArray(std::vector<std::string> v) { return Add(DataValue::UtfStringArray(std::move(v))); }
  DataArray& AddDataArray(DataArrayPtr v) { return Add(DataValue::Array(std::move(v))); }
  DataArray& AddDataObject(DataObjectPtr v) { return Add(DataValue::Object(std::move(v))); }

  // Same contract as DataObject's getters: a default past the end, InvalidCastError for another type.
  bool GetBool(size_t i) const;
  std::uint8_t GetByte(size_t i) const;
  std::int16_t GetShort(size_t i) const;
  std::int32_t GetInt(size_t i) const;
  std::int64_t GetLong(size_t i) const;
  double GetDouble(size_t i) const;
  std::string GetUtfString(size_t i) const;
  DataArrayPtr GetDataArray(size_t i) const;
  DataObjectPtr GetDataObject(size_t i) const;

  DataArrayPtr Clone() const;
  bool operator==(const DataArray& o) const;

 private:
  friend struct DataObjectFiller;
  ItemList items_;
};

// --- binary form ----------------------------------------------------------------

// Appends the object (type byte 0x12 first) / array (0x11 first). Throws
// ArgumentError when a value cannot be written: a UTF string or key longer than
// the u16 length allows (use Text), more than 65535 elements, nesting deeper
// than kMaxDepth, or a CLASS value.
void Encode(const DataObject& obj, std::vector<std::uint8_t>& out);
void Encode(const DataArray& arr, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> Encode(const DataObject& obj);

// Reads one whole top-level object / array; the input must hold exactly one.
DataObjectPtr DecodeObject(std::span<const std::uint8_t> bytes);
DataArrayPtr DecodeArray(std::span<const std::uint8_t> bytes);
// Reads one whole top-level object like DecodeObject, but hands each entry to
// `entry` in wire order instead of building the object (the envelope of every
// packet is read this way). A repeated key is handed over twice.
template <typename F>
void DecodeEntries(std::span<const std::uint8_t> bytes, F&& entry);

namespace detail {
struct EntrySink {
  void* context;
  void (*call)(void* context, std::string& key, DataValue& value);
};
void DecodeEntries(std::span<const std::uint8_t> bytes, EntrySink sink);
}  // namespace detail

template <typename F>
void DecodeEntries(std::span<const std::uint8_t> bytes, F&& entry) {
  detail::DecodeEntries(bytes, detail::EntrySink{&entry, [](void* c, std::string& key, DataValue& value) {
                                                  (*static_cast<std::remove_reference_t<F>*>(c))(key, value);
                                                }});
}

}  // namespace kt::sfs2x
#pragma GCC visibility pop
