#include "platform/sfs2x/data_object.h"

#include <bit>
#include <cstring>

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

const DataValue* DataObject::Find(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  for (auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

DataValue* DataObject::Find(std::string_view key) {
  return const_cast<DataValue*>(static_cast<const DataObject*>(this)->Find(key));
}

void DataObject::Reindex() {
  index_.clear();
  if (entries_.size() < kIndexFrom) return;
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

DataObject& DataObject::Put(std::string_view key, DataValue value) {
  if (key.empty()) throw ArgumentError("A data object key can not be empty");
  if (key.size() > 255) throw ArgumentError(fmt::format("Data object key too long ({} bytes, at most 255)", key.size()));
  if (DataValue* existing = Find(key)) {
    *existing = std::move(value);
    return *this;
  }
  entries_.emplace_back(std::string(key), std::move(value));
  if (!index_.empty())
    index_.emplace(entries_.back().first, entries_.size() - 1);
  else if (entries_.size() >= kIndexFrom)
    Reindex();
  return *this;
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
  index_.clear();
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

namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  size_t Left() const { return in_.size() - pos_; }
  void Need(size_t n, std::string_view what) const {
    if (n > Left()) throw ProtocolError(fmt::format("Truncated {} at byte {}", what, pos_));
  }
  std::uint8_t U8(std::string_view what) {
    Need(1, what);
    return in_[pos_++];
  }
  template <typename T>
  T Big(std::string_view what) {
    Need(sizeof(T), what);
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<decltype(u)>((u << 8) | in_[pos_++]);
    return static_cast<T>(u);
  }
  std::string Str(size_t n, std::string_view what) {
    Need(n, what);
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  std::string Utf(std::string_view what) { return Str(Big<std::uint16_t>(what), what); }
  // A count of elements of at least `min_size` bytes each, checked against the
  // input so a forged count cannot make us reserve gigabytes.
  size_t Count16(size_t min_size, std::string_view what) {
    size_t n = Big<std::uint16_t>(what);
    if (n * min_size > Left()) throw ProtocolError(fmt::format("{} count {} beyond the data at byte {}", what, n, pos_));
    return n;
  }
  bool BoolByte(std::string_view what) {
    std::uint8_t b = U8(what);
    if (b > 1) throw ProtocolError(fmt::format("Bad {} value {} at byte {}", what, b, pos_ - 1));
    return b == 1;
  }

  DataValue Value(int depth) {
    auto code = U8("type");
    switch (static_cast<DataType>(code)) {
      case DataType::Null: return DataValue::Null();
      case DataType::Bool: return DataValue::Bool(BoolByte("BOOL"));
      case DataType::Byte: return DataValue::Byte(U8("BYTE"));
      case DataType::Short: return DataValue::Short(Big<std::int16_t>("SHORT"));
      case DataType::Int: return DataValue::Int(Big<std::int32_t>("INT"));
      case DataType::Long: return DataValue::Long(Big<std::int64_t>("LONG"));
      case DataType::Float: return DataValue::Float(std::bit_cast<float>(Big<std::uint32_t>("FLOAT")));
      case DataType::Double: return DataValue::Double(std::bit_cast<double>(Big<std::uint64_t>("DOUBLE")));
      case DataType::UtfString: return DataValue::UtfString(Utf("UTF_STRING"));
      case DataType::Text: return DataValue::Text(Str(Big<std::uint32_t>("TEXT"), "TEXT"));
      case DataType::BoolArray: {
        size_t n = Count16(1, "BOOL_ARRAY");
        std::vector<bool> a(n);
        for (size_t i = 0; i < n; ++i) a[i] = BoolByte("BOOL_ARRAY");
        return DataValue::BoolArray(std::move(a));
      }
      case DataType::ByteArray: {
        auto n = Big<std::int32_t>("BYTE_ARRAY");
        if (n < 0) throw ProtocolError("Negative BYTE_ARRAY length");
        Need(static_cast<size_t>(n), "BYTE_ARRAY");
        std::vector<std::uint8_t> a(in_.begin() + pos_, in_.begin() + pos_ + n);
        pos_ += n;
        return DataValue::ByteArray(std::move(a));
      }
      case DataType::ShortArray: return DataValue::ShortArray(Numbers<std::int16_t>("SHORT_ARRAY"));
      case DataType::IntArray: return DataValue::IntArray(Numbers<std::int32_t>("INT_ARRAY"));
      case DataType::LongArray: return DataValue::LongArray(Numbers<std::int64_t>("LONG_ARRAY"));
      case DataType::FloatArray: {
        size_t n = Count16(4, "FLOAT_ARRAY");
        std::vector<float> a(n);
        for (auto& f : a) f = std::bit_cast<float>(Big<std::uint32_t>("FLOAT_ARRAY"));
        return DataValue::FloatArray(std::move(a));
      }
      case DataType::DoubleArray: {
        size_t n = Count16(8, "DOUBLE_ARRAY");
        std::vector<double> a(n);
        for (auto& d : a) d = std::bit_cast<double>(Big<std::uint64_t>("DOUBLE_ARRAY"));
        return DataValue::DoubleArray(std::move(a));
      }
      case DataType::UtfStringArray: {
        size_t n = Count16(2, "UTF_STRING_ARRAY");
        std::vector<std::string> a;
        a.reserve(n);
        for (size_t i = 0; i < n; ++i) a.push_back(Utf("UTF_STRING_ARRAY"));
        return DataValue::UtfStringArray(std::move(a));
      }
      case DataType::DataArray: return DataValue::Array(ArrayBody(depth + 1));
      case DataType::DataObject: return DataValue::Object(ObjectBody(depth + 1));
      case DataType::Class: break;
    }
    throw ProtocolError(fmt::format("Unknown type code {} at byte {}", code, pos_ - 1));
  }

  template <typename T>
  std::vector<T> Numbers(std::string_view what) {
    size_t n = Count16(sizeof(T), what);
    std::vector<T> a(n);
    for (auto& x : a) x = Big<T>(what);
    return a;
  }

  DataObjectPtr ObjectBody(int depth) {
    if (depth > kMaxDepth) throw ProtocolError("Data object nested too deeply");
    size_t n = Count16(4, "SFS_OBJECT");  // key length (2) + key (>=1) + type (1)
    auto obj = DataObject::Create();
    for (size_t i = 0; i < n; ++i) {
      std::string key = Utf("key");
      if (key.empty() || key.size() > 255) throw ProtocolError(fmt::format("Bad key length {}", key.size()));
      obj->Put(key, Value(depth));  // a repeated key replaces, as the server's map would
    }
    return obj;
  }

  DataArrayPtr ArrayBody(int depth) {
    if (depth > kMaxDepth) throw ProtocolError("Data array nested too deeply");
    size_t n = Count16(1, "SFS_ARRAY");
    auto arr = DataArray::Create();
    for (size_t i = 0; i < n; ++i) arr->Add(Value(depth));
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

DataArrayPtr DecodeArray(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  if (r.U8("type") != static_cast<std::uint8_t>(DataType::DataArray))
    throw ProtocolError("Expected a data array (type 17)");
  auto arr = r.ArrayBody(1);
  r.ExpectEnd();
  return arr;
}

}  // namespace kt::sfs2x
