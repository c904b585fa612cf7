/*
 * Holds typed key/value objects and value arrays in memory and converts them to and from a
 * big-endian binary form. Values go in through Put or Insert, both of which end in Slot, which
 * keeps the entries in order together with a look-up aid: a 64-bit filter for small objects, a
 * hash index for larger ones. Encode walks the tree and appends bytes; the decode functions read
 * them back through a bounds-checked cursor and fill the objects' private look-up state directly.
 * Reading a value as the wrong type, writing what the wire cannot hold and decoding bad bytes each
 * throw their own error type.
 */
#include "platform/sfs2x/data_object.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <tuple>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "platform/engine/errors.h"

namespace kt::sfs2x {

// The names end up in error texts, both for failed reads and for lengths the wire cannot hold. The
// switch has no default, so a compiler that warns about unhandled enumerators points here when a
// type is added; a value outside the enumeration answers "UNKNOWN".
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
// Constant initialisation spares other code an initialisation check on access. The zeroes also
// mean that a thread starts with every kept value at 0, until PoolRelease copies in the real
// figures.
constinit thread_local PoolState pool_state = {};

namespace {
// Opens a thread's pool, and hands its idle blocks back to the heap when the thread ends.
struct PoolRelease {
  // Runs at the thread's first pooled miss, so a thread that never needs a pooled block does not
  // register a destructor.
  PoolRelease() { std::copy(kPoolKept.begin(), kPoolKept.end(), pool_state.kept); }
  ~PoolRelease() {
    PoolState& s = pool_state;
    for (std::size_t c = 0; c < kPoolClasses; ++c) {
      // Zeroed before the list is drained, so the class is closed again by the time its blocks are
      // gone.
      s.kept[c] = 0;
      while (void* block = s.lists[c]) {
        // An idle block stores the pointer to the next one in its own first bytes, so the link has
        // to be read before the block is deleted.
        s.lists[c] = *static_cast<void**>(block);
        ::operator delete(block);
      }
      s.counts[c] = 0;
    }
  }
};
}  // namespace

// Gets a block from the heap for a request the pool could not serve. The size is rounded up to
// whole grains: with a grain of 16, a request for 20 bytes would give c = 2 and a 32-byte block.
void* PoolAllocateFromHeap(std::size_t bytes) {
  const std::size_t c = (bytes + kPoolGrain - 1) / kPoolGrain;
  // Zero bytes and sizes beyond the largest class go straight to the heap at their exact size, and
  // do not open the thread's pool.
  if (!kPooling || c == 0 || c > kPoolClasses) return ::operator new(bytes);
  thread_local PoolRelease release;  // once per thread, at its first miss
  (void)release;
  // The whole size class, so that the block can serve any size of its class later.
  return ::operator new(c * kPoolGrain);
}
}  // namespace detail

// --- DataValue -----------------------------------------------------------------

DataValue DataValue::Array(DataArrayPtr v) {
  // A null pointer becomes a NULL value, so a value built here with type DataArray has an array
  // behind it. Comparison, cloning and encoding dereference the pointer without a test and depend
  // on this.
  if (!v) return {};
  return {DataType::DataArray, std::move(v)};
}

// The same rule as for arrays: a null object pointer is stored as NULL, not as a DataObject
// without an object.
DataValue DataValue::Object(DataObjectPtr v) {
  if (!v) return {};
  return {DataType::DataObject, std::move(v)};
}

// Widens the three narrower integer types and refuses the rest, LONG included, since it might not
// fit. BYTE is unsigned here, so a stored 200 comes out as 200, not -56. On false, `out` is left
// as it was.
bool DataValue::AsInt32(std::int32_t& out) const {
  switch (type_) {
    case DataType::Byte: out = std::get<std::uint8_t>(value_); return true;
    case DataType::Short: out = std::get<std::int16_t>(value_); return true;
    case DataType::Int: out = std::get<std::int32_t>(value_); return true;
    default: return false;
  }
}

// Takes LONG directly and leaves the narrower types to AsInt32, so BYTE, SHORT, INT and LONG all
// answer. `out` is untouched on false.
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

// The type is compared first because several types share a representation: a UTF_STRING and a TEXT
// with the same characters are both std::string, yet are not equal. Nested containers are followed
// and compared by content, since comparing the variants would only compare the shared pointers'
// addresses.
bool DataValue::operator==(const DataValue& o) const {
  if (type_ != o.type_) return false;
  if (type_ == DataType::DataObject) return *std::get<DataObjectPtr>(value_) == *std::get<DataObjectPtr>(o.value_);
  if (type_ == DataType::DataArray) return *std::get<DataArrayPtr>(value_) == *std::get<DataArrayPtr>(o.value_);
  return value_ == o.value_;
}

// --- DataObject ----------------------------------------------------------------

namespace {
// The size at which a hash index replaces the filter and linear scan. Reindex, Reserve, Slot and
// the decoder's Prepare all decide by it, so an object gets the same kind of look-up however it
// was filled.
constexpr size_t kIndexFrom = 12;

// The common path of the typed getters of objects and arrays. A missing value answers T{}: 0,
// false, an empty string or a null pointer. A value that is there must have exactly the wanted
// type, so a stored NULL throws as well. The result is a copy, but for nested containers it is a
// copy of the shared pointer, and changes made through it show in the parent.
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
// Multiplies to 128 bits and folds the high half onto the low one, so that both ends of the result
// depend on the whole input. Both ends are used: the index takes the low bits, the filter the top
// six.
inline std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ull) * (b ^ 0xD6E8FEB86659FD93ull);
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
// Keys of up to 16 bytes hash as the two little-endian words that hold them
// (zero past the key), so that the decoder can hash a key from two loads.
inline std::uint64_t ShortKeyHash(std::uint64_t lo, std::uint64_t hi, std::size_t n) { return Mix(lo, hi ^ n); }
// For up to 16 bytes this must give the same hash as the decoder's shortcut, which calls
// ShortKeyHash on two masked words. If one changes, the other has to follow, or keys stored by a
// decode would no longer be found by Find.
inline std::uint64_t KeyHash(std::string_view key) {
  const char* p = key.data();
  const std::size_t n = key.size();
  if (n > 16) {
    std::uint64_t a = n, b = 0;
    std::size_t i = 0;
    // Takes whole 16-byte blocks while more than 16 bytes remain; the last 16 bytes are then read
    // from the end and may overlap the block before. For n = 20 the loop runs once over bytes 0 to
    // 15 and the tail covers bytes 4 to 19, with no read past the key.
    for (; i + 16 < n; i += 16) a = Mix(a ^ Load8(p + i), b ^ Load8(p + i + 8));
    a ^= Load8(p + n - 16);
    b ^= Load8(p + n - 8);
    return Mix(a, b);
  }
  std::uint64_t lo = 0, hi = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      lo = Load8(p);
      // Reads the key's last 8 bytes and shifts out those already in lo. For n = 10 the load
      // covers bytes 2 to 9 and the shift by 48 bits leaves bytes 8 and 9. With n = 8 the shift
      // would be 64 bits, which is undefined, hence the test.
      if (n > 8) hi = Load8(p + n - 8) >> (8 * (16 - n));
    } else if (n >= 4) {
      // The two loads overlap for n below 8, but the shift puts the shared bytes at the same
      // positions, so OR leaves them unchanged. For n = 5 the second load holds bytes 1 to 4 and
      // moves up by 8 bits.
      lo = Load4(p) | (Load4(p + n - 4) << (8 * (n - 4)));
    } else if (n > 0) {
      // First, middle and last byte cover the lengths 1 to 3: for n = 3 they are bytes 0, 1 and 2,
      // for n = 2 bytes 0, 1 and 1, and for n = 1 byte 0 three times at the same place.
      lo = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
           (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << (8 * (n >> 1))) |
           (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << (8 * (n - 1)));
    }
  } else {
    char words[16] = {};
    std::memcpy(words, p, n);
    lo = Load8(words);
    hi = Load8(words + 8);
  }
  return ShortKeyHash(lo, hi, n);
}
// One bit per key in a small object's filter: a clear bit means "not there".
inline std::uint64_t FilterBit(std::uint64_t hash) { return 1ull << (hash >> 58); }
inline bool SameKey(const std::string& a, std::string_view b) {
  // Testing for empty first keeps a[0] and memcmp away from an empty key, whose data pointer may
  // be null. The first-character test spares most unequal keys of the same length the memcmp.
  return a.size() == b.size() && (b.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), b.size()) == 0));
}
}  // namespace

// Indexed objects are probed linearly from the hash's home slot. A slot holds the entry's position
// plus one, so 0 can mean empty, and an empty slot ends the search. At most half of the slots are
// filled, which is why the loop terminates. Small objects ask the filter first and scan only on a
// set bit. The pointer is good only until entries are added or removed.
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

// Enters an entry at the first free slot from its home position. It does not look for an equal
// key, so it may be called only for entries whose keys are known to be distinct.
void DataObject::Link(std::uint32_t entry) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = KeyHash(entries_[entry].first) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = entry + 1;
}

// Rebuilds the look-up state from the entries alone. Only one kind is in use at a time: a small
// object has a filter and no slots, a large one has slots and a filter of 0. Callers need it
// whenever entry positions change, because the slots store positions.
void DataObject::Reindex() {
  slots_.clear();
  filter_ = 0;
  // Capacity counts as well as size, so an object with room for 12 entries or more is indexed even
  // while nearly empty. With 12 entries and a capacity of 12, the table below gets bit_ceil(24) =
  // 32 slots; the power of two lets a mask stand in for a modulo.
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

// Finds the value for a key or appends a NULL under it, and returns a reference for the caller to
// fill. A replaced value keeps its key's old place in the order. The reference must not be held
// across another insertion, which may move the entries. Key length is not checked here.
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
    // The twelfth entry ends the small form: Reindex drops the filter and links all entries, the
    // new one included.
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
  // Keeps the table at most half full. With 32 slots the sixteenth entry still fits (32 > 32 is
  // false), while the seventeenth forces a rebuild with at least 64 slots. Reindex links the new
  // entry itself; otherwise it goes into the free slot where the probe above stopped, as its
  // position plus one.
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

// Adds the length check that Insert leaves out. The limit of 255 is the one the decoder enforces,
// so a key accepted here can also be read back.
DataObject& DataObject::Put(std::string_view key, DataValue value) {
  if (key.size() > 255) throw ArgumentError(fmt::format("Data object key too long ({} bytes, at most 255)", key.size()));
  return Insert(key, std::move(value));
}

bool DataObject::Remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      // Erasing shifts the later entries down by one, which makes their slot numbers stale, and
      // the removed key's filter bit may belong to other keys too. Neither can be patched simply,
      // so both are rebuilt; a removal therefore costs time in proportion to the object's size.
      Reindex();
      return true;
    }
  }
  return false;
}

// The slots must go together with the entries, since they would otherwise point at positions that
// no longer exist.
void DataObject::Clear() {
  entries_.clear();
  slots_.clear();
  filter_ = 0;
}

// Keys come in the order in which they were first added.
std::vector<std::string> DataObject::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (auto& e : entries_) keys.push_back(e.first);
  return keys;
}

// True only for a key that is present with a NULL value; a missing key answers false.
bool DataObject::IsNull(std::string_view key) const {
  const DataValue* v = Find(key);
  return v && v->IsNull();
}
// The typed getters from here on do not convert: GetLong on a stored INT throws InvalidCastError.
// Callers that accept several integer widths can use AsInt32 or AsInt64 on the result of Find.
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
// Makes the copy deep by cloning nested containers, which share their content through pointers.
// The other types are held by value and copy as they are.
DataValue CloneValue(const DataValue& v) {
  if (auto* o = v.As<DataObjectPtr>()) return DataValue::Object((*o)->Clone());
  if (auto* a = v.As<DataArrayPtr>()) return DataValue::Array((*a)->Clone());
  return v;
}
}  // namespace

// The source's keys are already distinct, so the entries are appended without a look-up and the
// filter or index is built once at the end. Until that Reindex the copy cannot be searched.
DataObjectPtr DataObject::Clone() const {
  auto copy = Create();
  copy->entries_.reserve(entries_.size());
  for (auto& [k, v] : entries_) copy->entries_.emplace_back(k, CloneValue(v));
  copy->Reindex();
  return copy;
}

// Entry order does not matter. Equal sizes and distinct keys mean that finding each key of this
// object in the other one also rules out extra keys there.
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
// Makes a position look like a key in Typed's message, such as: Value of "[3]" is INT, not LONG.
// The getters below build it on each call, even when nothing fails.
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

template <typename U>
U ByteSwap(U u) {
  if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(u));
  if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(u));
  if constexpr (sizeof(U) == 8) return static_cast<U>(__builtin_bswap64(u));
  return u;
}

// Writes through a cursor into room made ahead in `out` (grown by doubling,
// cut to what was written when the writer goes), not a push_back per byte.
class Writer {
 public:
  // Starts at the present end of `out`, so encoding appends to what is there. The destructor cuts
  // the spare room off again, also when an encode throws; `out` then still holds the bytes written
  // up to that point.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out), pos_(out.size()) {}
  ~Writer() { out_.resize(pos_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Hands out n bytes and moves the cursor past them. The pointer is valid only until the next
  // call, which may reallocate the buffer, and the caller has to fill all n bytes.
  std::uint8_t* Room(size_t n) {
    if (out_.size() - pos_ < n) [[unlikely]]
      Grow(n);
    std::uint8_t* p = out_.data() + pos_;
    pos_ += n;
    return p;
  }
  // Taking the capacity into account uses memory the vector already owns before more is allocated.
  // For an empty vector without capacity and n = 1, the largest term is 0 + 1 + 256, so it grows
  // to 257 bytes.
  [[gnu::noinline]] void Grow(size_t n) { out_.resize(std::max<size_t>({out_.capacity(), out_.size() * 2, pos_ + n + 256})); }

  void U8(std::uint8_t v) { *Room(1) = v; }
  template <typename T>
  static void Store(std::uint8_t* p, T v) {
    // The swap needs an unsigned type. An INT of 1 is stored as 00 00 00 01 whatever the machine's
    // byte order; memcpy is used because p may be unaligned.
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) u = ByteSwap(u);
    std::memcpy(p, &u, sizeof(T));
  }
  template <typename T>
  void Big(T v) {
    Store(Room(sizeof(T)), v);
  }
  void F32(float v) { Big(std::bit_cast<std::uint32_t>(v)); }
  void F64(double v) { Big(std::bit_cast<std::uint64_t>(v)); }
  void Count16(size_t n, std::string_view what) {
    if (n > 0xFFFF) [[unlikely]]
      TooMany(n, what);
    Big(static_cast<std::uint16_t>(n));
  }
  [[noreturn, gnu::noinline, gnu::cold]] static void TooMany(size_t n, std::string_view what) {
    throw ArgumentError(fmt::format("{} too long for the wire ({} > 65535)", what, n));
  }
  // Writes a 16-bit length and the bytes, reserving room for both at once. The length counts
  // bytes, not characters: "id" becomes 00 02 69 64.
  void Utf(std::string_view s) {
    if (s.size() > 0xFFFF) [[unlikely]]
      TooLong(s.size());
    std::uint8_t* p = Room(2 + s.size());
    Store(p, static_cast<std::uint16_t>(s.size()));
    if (!s.empty()) std::memcpy(p + 2, s.data(), s.size());
  }
  [[noreturn, gnu::noinline, gnu::cold]] static void TooLong(size_t n) {
    throw ArgumentError(fmt::format("UTF string too long for the wire ({} bytes > 65535); put it as TEXT", n));
  }
  void Bytes(std::string_view s) {
    if (!s.empty()) std::memcpy(Room(s.size()), s.data(), s.size());
  }

  // Writes one type byte and then the payload, which for NULL is empty. Reader::Value mirrors this
  // switch case by case, so a change to a payload here needs the matching change there.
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
        // TEXT has a 32-bit length in place of the 16 bits of UTF_STRING, and is held to the
        // positive range of a signed 32-bit number, as is BYTE_ARRAY.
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
        Bytes(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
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

  // Reserves room for the whole array once and then stores without further checks, which is why
  // the count has to be written first: it makes its own call to Room.
  template <typename T>
  void Numbers(const std::vector<T>& a, std::string_view what) {
    Count16(a.size(), what);
    std::uint8_t* p = Room(a.size() * sizeof(T));
    for (T n : a) {
      Store(p, n);
      p += sizeof(T);
    }
  }

  void ObjectBody(const DataObject& obj, int depth) {
    // The outermost container has depth 1 and each level of nesting adds 1. The decoder applies
    // the same limit, so a tree that passes here is not refused for its depth when read. The check
    // also stops a container that holds itself from recursing without end.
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
  size_t pos_;  // the end of what is written; out_ beyond it is room
};

}  // namespace

// The leading type byte makes the output what DecodeObject expects. The body is written at depth
// 1, as the decoder counts it.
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

// The decoder's way in: values are built where they belong, keys are checked
// as they are read, and the object's look-up structures are filled on the way.
struct DataObjectFiller {
  // `v` is a fresh NULL (the decoder writes each value once): its monostate
  // needs no destruction, so the value is built over it without the
  // variant's reset, an indirect call per value otherwise.
  template <typename V, typename... A>
  static V& Emplace(DataValue& v, DataType type, A&&... a) {
    // type_ and the variant's alternative have to be set as a pair, because readers choose the
    // alternative by type_.
    v.type_ = type;
    std::construct_at(&v.value_, std::in_place_type<V>, std::forward<A>(a)...);
    return *std::get_if<V>(&v.value_);
  }
  template <typename T>
  static std::decay_t<T>& Set(DataValue& v, DataType type, T&& x) {
    return Emplace<std::decay_t<T>>(v, type, std::forward<T>(x));
  }
  static DataObject::EntryList& Entries(DataObject& obj) { return obj.entries_; }
  static DataArray::ItemList& Items(DataArray& arr) { return arr.items_; }
  // Index sized for the `n` entries the wire announces (a small object has its filter).
  static void Prepare(DataObject& obj, size_t n) {
    obj.entries_.reserve(n);
    // Uses the same threshold and the same half-full rule as Reindex: 100 announced entries give
    // bit_ceil(200) = 256 slots. Repeated keys only leave the table emptier.
    if (n >= kIndexFrom) obj.slots_.assign(std::bit_ceil(n * 2), 0);
  }
  static bool Indexed(const DataObject& obj) { return !obj.slots_.empty(); }
  static std::uint64_t& Filter(DataObject& obj) { return obj.filter_; }
  static auto& Slots(DataObject& obj) { return obj.slots_; }
};

namespace {

template <typename T>
inline T Load(const std::uint8_t* p) {
  // Copied through memcpy because numbers in the input lie at arbitrary offsets, where a direct
  // load could be misaligned.
  std::make_unsigned_t<T> u;
  std::memcpy(&u, p, sizeof(T));
  if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) u = ByteSwap(u);
  return static_cast<T>(u);
}

// The big-endian numbers of a typed array as an iterator, so that the vector
// is built from them in one pass.
template <typename T>
struct WireNumbers {
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;
  // The place of the current number in the input, moved by sizeof(T) at a time. Since end is
  // compared by equality, the range must span a whole number of elements. The forward category
  // lets the vector measure the range first and allocate once.
  const std::uint8_t* p;
  T operator*() const {
    if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      return std::bit_cast<T>(Load<U>(p));
    } else {
      return Load<T>(p);
    }
  }
  WireNumbers& operator++() {
    p += sizeof(T);
    return *this;
  }
  WireNumbers operator++(int) {
    WireNumbers was = *this;
    p += sizeof(T);
    return was;
  }
  bool operator==(const WireNumbers& o) const { return p == o.p; }
};

// The first n bytes (n < 16) of the two words a short key is loaded as.
struct KeyMask {
  std::uint64_t lo, hi;
};
constexpr auto kKeyMasks = [] {
  std::array<KeyMask, 16> m{};
  for (std::size_t n = 0; n < 16; ++n) {
    // For n = 3 lo keeps three bytes (0xFFFFFF) and hi none; for n = 10 lo is all ones and hi
    // keeps two bytes. The cases n >= 8 and n <= 8 are split off so that no shift reaches 64 bits.
    m[n].lo = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
    m[n].hi = n <= 8 ? 0 : (1ull << (8 * (n - 8))) - 1;
  }
  return m;
}();
// Short keys and short strings are copied 15 bytes at a time (a fixed-size
// copy is a pair of moves; the exact length is a call) when the input holds
// that much, then cut to their length.
constexpr std::size_t kShort = 15;
// Flattened so that the fixed-size copy and the cut are inlined (left to
// itself the compiler calls out for both). `at` holds an empty string.
[[gnu::flatten]] inline void ShortString(std::string& at, const char* p, std::size_t n) {
  // A promise to the compiler, not a check: a call with n above 15 is undefined. The caller must
  // also have made sure that 15 bytes can be read at p, however short the string is.
  if (n > kShort) __builtin_unreachable();
  std::construct_at(&at, p, kShort);
  at.resize(n);
}

// A key already in an object against a short key read from the wire as its
// two masked words: no call to compare. A string of at most 15 bytes has 16
// bytes of storage in every implementation this builds with (libstdc++ keeps
// them in the object, and a buffer on the heap is always longer).
inline bool SameShortKey(const std::string& k, std::string_view key, std::uint64_t lo, std::uint64_t hi) {
#if defined(__GLIBCXX__)
  const std::size_t n = key.size();
  if (k.size() != n) return false;
  std::uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  // The stored string's bytes beyond its length are arbitrary and are masked away here; lo and hi
  // must arrive already masked. Lengths were compared before, so keys that differ only in trailing
  // zero bytes are not confused.
  return (a & kKeyMasks[n].lo) == lo && (b & kKeyMasks[n].hi) == hi;
#else
  (void)lo, (void)hi;
  return SameKey(k, key);
#endif
}

// The cursor travels as a value (a register), not as a member the compiler
// must reload after every byte it stores.
class Reader {
 public:
  using Ptr = const std::uint8_t*;
  // Only points into the input, which must outlive the reader. Decoded values copy what they need
  // and do not refer back to it.
  explicit Reader(std::span<const std::uint8_t> in) : begin_(in.data()), end_(in.data() + in.size()) {}

  Ptr Begin() const { return begin_; }
  size_t Left(Ptr p) const { return static_cast<size_t>(end_ - p); }
  void Need(Ptr p, size_t n, std::string_view what) const {
    // Compares with the number of bytes left instead of computing p + n, which could run past the
    // end of the buffer for a large n.
    if (n > Left(p)) [[unlikely]]
      Truncated(what, p);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void Truncated(std::string_view what, Ptr at) const {
    throw ProtocolError(fmt::format("Truncated {} at byte {}", what, at - begin_));
  }
  // Out of line, so that the checks on the hot path stay small enough to inline.
  template <typename... A>
  [[noreturn, gnu::noinline, gnu::cold]] static void Fail(fmt::format_string<A...> f, A&&... a) {
    throw ProtocolError(fmt::format(f, std::forward<A>(a)...));
  }

  std::uint8_t U8(Ptr& p, std::string_view what) const {
    Need(p, 1, what);
    return *p++;
  }
  template <typename T>
  T Big(Ptr& p, std::string_view what) const {
    Need(p, sizeof(T), what);
    T v = Load<T>(p);
    p += sizeof(T);
    return v;
  }
  // A count of elements of at least `min_size` bytes each, checked against the
  // input so a forged count cannot make us reserve gigabytes.
  [[gnu::always_inline]] size_t Count16(Ptr& p, size_t min_size, std::string_view what) const {
    size_t n = Big<std::uint16_t>(p, what);
    // An INT_ARRAY announcing 1000 numbers with 100 bytes left fails here, since 4000 > 100,
    // before anything is allocated. The minimum size is a lower bound, so elements of variable
    // length are still checked one by one as they are read.
    if (n * min_size > Left(p)) [[unlikely]]
      Fail("{} count {} beyond the data at byte {}", what, n, p - begin_);
    return n;
  }
  bool BoolByte(Ptr& p, std::string_view what) const {
    std::uint8_t b = U8(p, what);
    if (b > 1) [[unlikely]]
      Fail("Bad {} value {} at byte {}", what, b, p - 1 - begin_);
    return b == 1;
  }
  // A string value built where it belongs, not moved there.
  Ptr StrInto(Ptr p, DataValue& out, DataType type, size_t n, std::string_view what) const {
    Need(p, n, what);
    DataObjectFiller::Emplace<std::string>(out, type, reinterpret_cast<const char*>(p), n);
    return p + n;
  }
  std::string Utf(Ptr& p, std::string_view what) const {
    size_t n = Big<std::uint16_t>(p, what);
    Need(p, n, what);
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }

  // The commonest values, read without the call and the full dispatch of
  // Value when the input surely holds them.
  // `end` is end_ held by the caller in a register.
  [[gnu::always_inline]] Ptr Element(Ptr p, const Ptr end, DataValue& out, int depth) {
    using F = DataObjectFiller;
    const size_t left = static_cast<size_t>(end - p);
    // Nine bytes are one type byte and the widest fixed payload, LONG or DOUBLE, so one test
    // covers the fixed-size cases below. Near the end of the input, and for types not listed,
    // Value does the work with a check per read. A case that breaks out must leave `out` NULL,
    // because Value builds into it.
    if (left >= 9) [[likely]] {
      switch (static_cast<DataType>(p[0])) {
        case DataType::Int: F::Set(out, DataType::Int, Load<std::int32_t>(p + 1)); return p + 5;
        case DataType::Long: F::Set(out, DataType::Long, Load<std::int64_t>(p + 1)); return p + 9;
        case DataType::Byte: F::Set(out, DataType::Byte, p[1]); return p + 2;
        case DataType::Short: F::Set(out, DataType::Short, Load<std::int16_t>(p + 1)); return p + 3;
        case DataType::Double: F::Set(out, DataType::Double, std::bit_cast<double>(Load<std::uint64_t>(p + 1))); return p + 9;
        case DataType::Bool:
          if (p[1] > 1) break;  // Value tells what is wrong
          F::Set(out, DataType::Bool, p[1] == 1);
          return p + 2;
        case DataType::UtfString: {
          const size_t n = Load<std::uint16_t>(p + 1);
          // ShortString reads 15 bytes whatever n is, so 3 bytes of type and length plus 15 must
          // be there: 18 in all. A short string closer to the end takes the exact copy below.
          if (n <= kShort && left >= 3 + kShort) {
            ShortString(F::Emplace<std::string>(out, DataType::UtfString), reinterpret_cast<const char*>(p + 3), n);
            return p + 3 + n;
          }
          if (n + 3 > left) break;
          F::Emplace<std::string>(out, DataType::UtfString, reinterpret_cast<const char*>(p + 3), n);
          return p + 3 + n;
        }
        case DataType::DataObject:
          // Breaking off before anything is created leaves the depth error to Value, which throws
          // it.
          if (depth + 1 > kMaxDepth) break;
          return ObjectBody(p + 1, *F::Set(out, DataType::DataObject, DataObject::Create()), depth + 1);
        case DataType::DataArray:
          if (depth + 1 > kMaxDepth) break;
          return ArrayBody(p + 1, *F::Set(out, DataType::DataArray, DataArray::Create()), depth + 1);
        default: break;
      }
    }
    return Value(p, out, depth);
  }

  // Decodes the value at `p` (its type byte) straight into `out` (a NULL).
  Ptr Value(Ptr p, DataValue& out, int depth) {
    using F = DataObjectFiller;
    // Kept for the error at the end, because reading the type moves p.
    const Ptr at = p;
    auto code = U8(p, "type");
    switch (static_cast<DataType>(code)) {
      case DataType::Null: return p;
      case DataType::Bool: F::Set(out, DataType::Bool, BoolByte(p, "BOOL")); return p;
      case DataType::Byte: F::Set(out, DataType::Byte, U8(p, "BYTE")); return p;
      case DataType::Short: F::Set(out, DataType::Short, Big<std::int16_t>(p, "SHORT")); return p;
      case DataType::Int: F::Set(out, DataType::Int, Big<std::int32_t>(p, "INT")); return p;
      case DataType::Long: F::Set(out, DataType::Long, Big<std::int64_t>(p, "LONG")); return p;
      case DataType::Float: F::Set(out, DataType::Float, std::bit_cast<float>(Big<std::uint32_t>(p, "FLOAT"))); return p;
      case DataType::Double:
        F::Set(out, DataType::Double, std::bit_cast<double>(Big<std::uint64_t>(p, "DOUBLE")));
        return p;
      case DataType::UtfString: {
        size_t n = Big<std::uint16_t>(p, "UTF_STRING");
        return StrInto(p, out, DataType::UtfString, n, "UTF_STRING");
      }
      case DataType::Text: {
        // The 32-bit length may be anything up to 4 GiB; StrInto checks it against the bytes left
        // before it builds the string.
        size_t n = Big<std::uint32_t>(p, "TEXT");
        return StrInto(p, out, DataType::Text, n, "TEXT");
      }
      case DataType::BoolArray: {
        size_t n = Count16(p, 1, "BOOL_ARRAY");
        auto& a = F::Emplace<std::vector<bool>>(out, DataType::BoolArray);
        a.resize(n);
        for (size_t i = 0; i < n; ++i) a[i] = BoolByte(p, "BOOL_ARRAY");
        return p;
      }
      case DataType::ByteArray: {
        auto n = Big<std::int32_t>(p, "BYTE_ARRAY");
        // Tested before the cast to size_t, which would turn -1 into a huge length.
        if (n < 0) throw ProtocolError("Negative BYTE_ARRAY length");
        Need(p, static_cast<size_t>(n), "BYTE_ARRAY");
        F::Emplace<std::vector<std::uint8_t>>(out, DataType::ByteArray, p, p + n);
        return p + n;
      }
      case DataType::ShortArray: return Numbers<std::int16_t>(p, out, DataType::ShortArray, "SHORT_ARRAY");
      case DataType::IntArray: return Numbers<std::int32_t>(p, out, DataType::IntArray, "INT_ARRAY");
      case DataType::LongArray: return Numbers<std::int64_t>(p, out, DataType::LongArray, "LONG_ARRAY");
      case DataType::FloatArray: return Numbers<float>(p, out, DataType::FloatArray, "FLOAT_ARRAY");
      case DataType::DoubleArray: return Numbers<double>(p, out, DataType::DoubleArray, "DOUBLE_ARRAY");
      case DataType::UtfStringArray: {
        // Each string takes at least its two length bytes, which bounds the reserve below by half
        // of the bytes left.
        size_t n = Count16(p, 2, "UTF_STRING_ARRAY");
        auto& a = F::Emplace<std::vector<std::string>>(out, DataType::UtfStringArray);
        a.reserve(n);
        for (size_t i = 0; i < n; ++i) a.push_back(Utf(p, "UTF_STRING_ARRAY"));
        return p;
      }
      case DataType::DataArray: {
        if (depth + 1 > kMaxDepth) throw ProtocolError("Data array nested too deeply");
        return ArrayBody(p, *F::Set(out, DataType::DataArray, DataArray::Create()), depth + 1);
      }
      case DataType::DataObject: {
        if (depth + 1 > kMaxDepth) throw ProtocolError("Data object nested too deeply");
        return ObjectBody(p, *F::Set(out, DataType::DataObject, DataObject::Create()), depth + 1);
      }
      case DataType::Class: break;
    }
    // Reached by codes outside the enumeration and by CLASS, which the encoder does not write
    // either.
    Fail("Unknown type code {} at byte {}", code, at - begin_);
  }

  // A typed array built in one pass from where its numbers lie (no zero fill first).
  template <typename T>
  Ptr Numbers(Ptr p, DataValue& out, DataType type, std::string_view what) const {
    size_t n = Count16(p, sizeof(T), what);  // checked against what is left: one check for all
    const Ptr end = p + n * sizeof(T);
    DataObjectFiller::Emplace<std::vector<T>>(out, type, WireNumbers<T>{p}, WireNumbers<T>{end});
    return end;
  }

  // A key of 0 to 255 bytes: the official clients write "" as readily as any.
  std::string_view KeyView(Ptr& p) const {
    size_t n = Big<std::uint16_t>(p, "key");
    // The same limit as in Put.
    if (n > 255) [[unlikely]]
      Fail("Bad key length {}", n);
    Need(p, n, "key");
    std::string_view key(reinterpret_cast<const char*>(p), n);
    p += n;
    return key;
  }

  // The body of an object whose depth was checked (`p` at its count).
  Ptr ObjectBody(Ptr p, DataObject& obj, int depth) {
    using F = DataObjectFiller;
    const size_t n = Count16(p, 3, "SFS_OBJECT");  // key length (2) + key (>=0) + type (1)
    F::Prepare(obj, n);
    auto& entries = F::Entries(obj);
    // Held in registers: the stores of every key and value would make the
    // compiler reload them from the object otherwise. Reserved for n, the
    // entries stay where they are.
    auto* const first = entries.data();
    std::uint32_t* const slots = F::Slots(obj).data();
    // Without slots this wraps around to all ones, but it is used only on the indexed path.
    const std::size_t mask = F::Slots(obj).size() - 1;
    const bool indexed = F::Indexed(obj);
    const Ptr end = end_;
    // Collected locally for small objects and stored at the end. For an indexed object it stays 0,
    // as Reindex leaves it.
    std::uint64_t filter = 0;
    std::uint32_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      std::string_view key;
      std::uint64_t hash;
      bool short_key = false;
      std::uint64_t lo = 0, hi = 0;  // a short key's bytes, as hashed
      auto same = [&](const std::string& k) { return short_key ? SameShortKey(k, key, lo, hi) : SameKey(k, key); };
      if constexpr (std::endian::native == std::endian::little) {
        // Two length bytes and the two 8-byte loads that follow. A key of at most 15 bytes then
        // moves p by at most 17, so no further bounds check is needed for the key, and ShortString
        // may read its fixed 15 bytes.
        if (end - p >= 2 + 16) [[likely]] {
          const size_t len = Load<std::uint16_t>(p);
          if (len <= kShort) {
            std::memcpy(&lo, p + 2, 8);
            std::memcpy(&hi, p + 10, 8);
            // The loads also picked up bytes of the value behind the key; masking them leaves what
            // KeyHash would compute from the key alone. For "id" lo becomes 0x6469 and hi 0,
            // hashed with length 2.
            lo &= kKeyMasks[len].lo;
            hi &= kKeyMasks[len].hi;
            hash = ShortKeyHash(lo, hi, len);
            key = std::string_view(reinterpret_cast<const char*>(p + 2), len);
            p += 2 + len;
            short_key = true;
          }
        }
      }
      // Taken by keys of 16 bytes and more, by keys near the end of the input and on big-endian
      // machines.
      if (!short_key) {
        key = KeyView(p);
        hash = KeyHash(key);
      }
      // A repeated key's old value is replaced, as the server's map would.
      DataValue* slot = nullptr;
      if (!indexed) {
        const std::uint64_t bit = FilterBit(hash);
        // A set bit may come from another key, so the scan decides. If it finds no equal key, slot
        // stays null and the entry is appended as usual.
        if (filter & bit) [[unlikely]] {
          for (std::uint32_t j = 0; j < count; ++j) {
            if (same(first[j].first)) {
              slot = &first[j].second;
              break;
            }
          }
        }
        filter |= bit;
      } else {
        // Stops either at the entry with the same key or at a free slot. The free slot is claimed
        // at once for the entry appended below: its position will be count, stored as count + 1.
        std::size_t s = hash & mask;
        for (; slots[s] != 0; s = (s + 1) & mask) {
          auto& e = first[slots[s] - 1];
          if (same(e.first)) {
            slot = &e.second;
            break;
          }
        }
        if (!slot) slots[s] = count + 1;
      }
      if (!slot) [[likely]] {
        // count keeps step with the number of entries, which the scan and the slot numbers rely
        // on.
        ++count;
        // Reserved for n: the slot stays put while its value is decoded.
        if (short_key) {
          // Appended with an empty key, which is the state ShortString requires of the string it
          // builds over.
          auto& e = entries.emplace_back();
          ShortString(e.first, key.data(), key.size());
          slot = &e.second;
        } else {
          slot = &entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>()).second;
        }
      } else if (!slot->IsNull()) {
        *slot = DataValue();
      }
      // The slot is NULL at this point, whether new or just reset for a repeated key; Element
      // builds over it without destroying anything, so an old value left there would leak.
      p = Element(p, end, *slot, depth);
    }
    F::Filter(obj) = filter;
    return p;
  }

  // Reads an object's entries one at a time and hands each to the sink without building a
  // DataObject. Repeated keys are therefore delivered each time they occur. Bad data further on
  // throws only after the earlier entries were handed over, so a sink must be prepared for a
  // partial run.
  void Entries(Ptr& p, detail::EntrySink sink) {
    const size_t n = Count16(p, 3, "SFS_OBJECT");
    for (size_t i = 0; i < n; ++i) {
      std::string key(KeyView(p));
      DataValue value;
      p = Value(p, value, 1);
      sink.call(sink.context, key, value);
    }
  }

  // The body of an array whose depth was checked (`p` at its count).
  Ptr ArrayBody(Ptr p, DataArray& arr, int depth) {
    const size_t n = Count16(p, 1, "SFS_ARRAY");
    auto& items = DataObjectFiller::Items(arr);
    items.reserve(n);
    const Ptr end = end_;
    // emplace_back supplies the fresh NULL that Element needs. The count was checked for one byte
    // per item, the least a value can take, since a NULL is just its type byte.
    for (size_t i = 0; i < n; ++i) p = Element(p, end, items.emplace_back(), depth);
    return p;
  }

  void ExpectEnd(Ptr p) const {
    // Requires the input to be exactly one value: leftover bytes mean that lengths and data do not
    // agree, and count as an error.
    if (Left(p) != 0) throw ProtocolError(fmt::format("{} bytes after the end of the data", Left(p)));
  }

 private:
  Ptr begin_;
  Ptr end_;
};

}  // namespace

// Expects the type byte first and then a body at depth 1 that fills the span completely. Any
// violation throws ProtocolError, and the partly built object is released with its pointer, so the
// caller gets a whole object or none.
DataObjectPtr DecodeObject(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto p = r.Begin();
  if (r.U8(p, "type") != static_cast<std::uint8_t>(DataType::DataObject))
    throw ProtocolError("Expected a data object (type 18)");
  auto obj = DataObject::Create();
  p = r.ObjectBody(p, *obj, 1);
  r.ExpectEnd(p);
  return obj;
}

// Checks the same frame as DecodeObject but streams the top-level entries to the sink. The check
// for trailing bytes comes last, after the sink has seen all entries.
void detail::DecodeEntries(std::span<const std::uint8_t> bytes, EntrySink sink) {
  Reader r(bytes);
  auto p = r.Begin();
  if (r.U8(p, "type") != static_cast<std::uint8_t>(DataType::DataObject))
    throw ProtocolError("Expected a data object (type 18)");
  r.Entries(p, sink);
  r.ExpectEnd(p);
}

// The counterpart of DecodeObject for a top-level array, with the same depth count and the same
// demand that no bytes are left over.
DataArrayPtr DecodeArray(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto p = r.Begin();
  if (r.U8(p, "type") != static_cast<std::uint8_t>(DataType::DataArray))
    throw ProtocolError("Expected a data array (type 17)");
  auto arr = DataArray::Create();
  p = r.ArrayBody(p, *arr, 1);
  r.ExpectEnd(p);
  return arr;
}

}  // namespace kt::sfs2x
