/*
 * Stores, reads, compares, names and prints tagged values and the shared arrays they can hold.
 * Most methods dispatch on kind(), which is the index of the variant, so the enum and the list of
 * alternatives must keep the same order. The strict readers take the alternative directly and end
 * in WrongKind(), which throws. Type names run from RuntimeType() through TypeName() to
 * DisplayTypeName(), while engine objects print through ObjectText(). Object handles are weak, so
 * code that reads one has to allow for a target that has been destroyed.
 */
#include "platform/engine/value.h"

#include <fmt/format.h>

#include <ostream>

#include "platform/engine/game_object.h"
#include "platform/engine/type_name.h"

namespace kt {

static_assert(sizeof(Value) == 32, "payload values are copied every frame: keep them small");

namespace {
// One shared empty vector lets items() return a reference even when an array has no storage. Being
// a function-local static, it is built on first use and so also works during static initialization
// elsewhere.
const std::vector<Value>& NoItems() {
  static const std::vector<Value> none;
  return none;
}
}  // namespace

// ---------------------------------------------------------------- ValueArray

ValueArray ValueArray::OfSize(size_t size) { return ValueArray(std::vector<Value>(size)); }

// An array without storage reports size 0, so the range check also keeps a null items_ from being
// dereferenced.
const Value& ValueArray::operator[](size_t index) const {
  if (index >= size()) throw ArgumentError(fmt::format("index {} is outside the array of {}", index, size()));
  return (*items_)[index];
}

Value& ValueArray::operator[](size_t index) {
  if (index >= size()) throw ArgumentError(fmt::format("index {} is outside the array of {}", index, size()));
  return (*items_)[index];
}

// With no elements both pointers come from the same empty vector, so begin() equals end() and a
// range loop runs zero times.
const Value* ValueArray::begin() const { return items().data(); }
const Value* ValueArray::end() const { return items().data() + size(); }
const std::vector<Value>& ValueArray::items() const { return items_ ? *items_ : NoItems(); }

// Copying items() into the by-value constructor parameter gives new storage. An element that is
// itself an array still shares its elements with the original.
ValueArray ValueArray::Clone() const { return ValueArray(items()); }

bool ValueArray::operator==(const ValueArray& other) const {
  // Besides saving the element walk, the identity test makes an array holding a NaN equal to
  // itself, which the comparison by element would deny.
  if (SameAs(other)) return true;
  return items() == other.items();
}

// ---------------------------------------------------------------- Value

Value::Value(const char* text) {
  if (text) data_.emplace<String>(std::make_shared<const std::string>(text));
}

Value::Value(std::string text) : data_(std::make_shared<const std::string>(std::move(text))) {}

Value::Value(Object* object) {
  if (object) data_.emplace<Ref<Object>>(object);
}

// The kind stays Object after the target is destroyed, so testing kind() for Null is narrower than
// calling IsNull().
bool Value::IsNull() const {
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Object: return std::get<Ref<Object>>(data_).IsNull();
    default: return false;
  }
}

// Declared noreturn, which lets the readers end in this call without a return statement. AsInt32()
// on a text reports "a string value read as int32".
void Value::WrongKind(const char* wanted) const {
  throw InvalidCastError(fmt::format("Specified cast is not valid: a {} value read as {}", kt::ToString(kind()), wanted));
}

bool Value::AsBool() const {
  if (auto* v = std::get_if<bool>(&data_)) return *v;
  WrongKind("bool");
}

std::int32_t Value::AsInt32() const {
  if (auto* v = std::get_if<std::int32_t>(&data_)) return *v;
  WrongKind("int32");
}

// Widening an Int32 loses nothing. The reverse is refused: AsInt32() on an Int64 throws even when
// the number would fit.
std::int64_t Value::AsInt64() const {
  if (auto* v = std::get_if<std::int64_t>(&data_)) return *v;
  if (auto* v = std::get_if<std::int32_t>(&data_)) return *v;
  WrongKind("int64");
}

float Value::AsFloat() const {
  if (auto* v = std::get_if<float>(&data_)) return *v;
  WrongKind("float");
}

// Integers are refused here: Value(3).AsDouble() throws, while AsNumber() gives 3.0.
double Value::AsDouble() const {
  if (auto* v = std::get_if<double>(&data_)) return *v;
  if (auto* v = std::get_if<float>(&data_)) return *v;
  WrongKind("double");
}

double Value::AsNumber() const {
  switch (kind()) {
    case Kind::Int32: return std::get<std::int32_t>(data_);
    // Above 2^53 the conversion may round: 9007199254740993 comes back as 9007199254740992.
    case Kind::Int64: return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::Float: return std::get<float>(data_);
    case Kind::Double: return std::get<double>(data_);
    default: WrongKind("number");
  }
}

const std::string& Value::AsString() const {
  if (auto* v = std::get_if<String>(&data_)) return **v;
  WrongKind("string");
}

const ValueArray& Value::AsArray() const {
  if (auto* v = std::get_if<ValueArray>(&data_)) return *v;
  WrongKind("array");
}

// Throws for a foreign kind, where As<T>() would return null.
Object* Value::AsObject() const {
  if (auto* v = std::get_if<Ref<Object>>(&data_)) return v->get();
  if (kind() == Kind::Null) return nullptr;
  WrongKind("engine object");
}

const std::type_info* Value::RuntimeType() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return &typeid(bool);
    case Kind::Int32: return &typeid(std::int32_t);
    case Kind::Int64: return &typeid(std::int64_t);
    case Kind::Float: return &typeid(float);
    case Kind::Double: return &typeid(double);
    case Kind::String: return &typeid(std::string);
    case Kind::Array: return &typeid(ValueArray);
    case Kind::Object: {
      Object* o = std::get<Ref<Object>>(data_).get();
      // The null test comes first because typeid on a dereferenced null pointer throws
      // std::bad_typeid.
      return o ? &typeid(*o) : nullptr;
    }
    case Kind::Shared: {
      auto& slot = std::get<detail::SharedSlot>(data_);
      // The slot keeps only a void pointer, so the type comes from the function stored with it,
      // which casts back to the held type before applying typeid.
      return &slot.type->dynamic(slot.object.get());
    }
  }
  return nullptr;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::String: return "string";  // rather than the standard library's spelled-out name
    case Kind::Array: return "object[]";
    default: break;
  }
  // A destroyed object has kind Object but no run-time type, so it is named "null" like an empty
  // value.
  const std::type_info* t = RuntimeType();
  return t ? DisplayTypeName(*t) : "null";
}

std::string Value::ToString() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::get<bool>(data_) ? "true" : "false";
    case Kind::Int32: return std::to_string(std::get<std::int32_t>(data_));
    case Kind::Int64: return std::to_string(std::get<std::int64_t>(data_));
    // The {} format writes the shortest digits that read back as the same number: 0.1f prints as
    // 0.1 rather than 0.100000.
    case Kind::Float: return fmt::format("{}", std::get<float>(data_));
    case Kind::Double: return fmt::format("{}", std::get<double>(data_));
    case Kind::String: return *std::get<String>(data_);
    case Kind::Object: {
      Object* o = AsObject();
      return o ? ObjectText(o) : "null";
    }
    case Kind::Array: {
      std::string out = "[";
      const ValueArray& a = std::get<ValueArray>(data_);
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        // Elements print through their own ToString(), so texts carry no quotes here: the number 1
        // and the text a give [1, a].
        out += a[i].ToString();
      }
      return out + "]";
    }
    case Kind::Shared: {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "<" + string&&.
      std::string out = "<";
      out += TypeName();
      out += '>';
      return out;
    }
  }
  return {};
}

bool Value::operator==(const Value& other) const {
  // Nullness is settled before kinds are compared, because a destroyed object has to equal Null
  // although their kinds differ.
  if (IsNull() || other.IsNull()) return IsNull() && other.IsNull();
  // No numeric conversion takes place: Int32 3 differs from Int64 3 and from Float 3.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::String: return *std::get<String>(data_) == *std::get<String>(other.data_);
    case Kind::Object: return AsObject() == other.AsObject();
    case Kind::Array: return std::get<ValueArray>(data_) == std::get<ValueArray>(other.data_);
    case Kind::Shared: return std::get<detail::SharedSlot>(data_).object == std::get<detail::SharedSlot>(other.data_).object;
    case Kind::Bool: return std::get<bool>(data_) == std::get<bool>(other.data_);
    case Kind::Int32: return std::get<std::int32_t>(data_) == std::get<std::int32_t>(other.data_);
    case Kind::Int64: return std::get<std::int64_t>(data_) == std::get<std::int64_t>(other.data_);
    case Kind::Float: return std::get<float>(data_) == std::get<float>(other.data_);
    case Kind::Double: return std::get<double>(data_) == std::get<double>(other.data_);
    case Kind::Null: return true;
  }
  return false;
}

std::string_view ToString(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int32: return "int32";
    case Value::Kind::Int64: return "int64";
    case Value::Kind::Float: return "float";
    case Value::Kind::Double: return "double";
    case Value::Kind::String: return "string";
    case Value::Kind::Object: return "engine object";
    case Value::Kind::Array: return "array";
    case Value::Kind::Shared: return "shared object";
  }
  return "?";
}

// Drops an argument list made up of void alone, then the namespace if asked: A.B<void, void>
// becomes A.B, or just B, while A.B<int> keeps its argument.
std::string DisplayTypeName(const std::type_info& type, bool with_namespace) {
  std::string name = DottedName(type);
  auto lt = name.find('<');
  if (lt != std::string::npos && name.back() == '>') {
    // Only "<void>", "<void, void>" ... : the plain class.
    std::string args = name.substr(lt + 1, name.size() - lt - 2);
    bool all_void = true;
    size_t pos = 0;
    // The split ignores nesting. For an argument Pair<void, void> the pieces are "Pair<void" and
    // "void>", neither of which equals void, so the list is kept.
    while (pos <= args.size()) {
      size_t comma = args.find(',', pos);
      std::string arg = args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      arg.erase(0, arg.find_first_not_of(' '));
      if (arg != "void") all_void = false;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    if (all_void) name.erase(lt);
  }
  if (!with_namespace) {
    // The last dot is sought only before the '<', since arguments may have dots of their own:
    // A.List<B.C> becomes List<B.C>, not C>.
    auto head = name.substr(0, name.find('<'));
    auto dot = head.rfind('.');
    if (dot != std::string::npos) name.erase(0, dot + 1);
  }
  return name;
}

std::string ObjectText(const Object* object) {
  if (!IsAlive(object)) return {};
  const std::string type = DisplayTypeName(typeid(*object));
  if (auto* c = dynamic_cast<const Component*>(object)) return c->name() + " (" + type + ")";
  if (auto* go = dynamic_cast<const GameObject*>(object)) return go->name() + " (" + type + ")";
  return type;
}

// Quotes let test output tell the text "3" from the number 3. Texts nested in an array still print
// bare.
void PrintTo(const Value& value, std::ostream* os) {
  if (value.kind() == Value::Kind::String) {
    *os << '"' << value.AsString() << '"';
  } else {
    *os << value.ToString();
  }
}

void PrintTo(const ValueArray& array, std::ostream* os) { PrintTo(Value(array), os); }

}  // namespace kt
