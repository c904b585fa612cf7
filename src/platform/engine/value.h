// Value: one value of any kind, the element of notification payloads and of the
// argument arrays handed to downloaded code. ValueArray: the object array.
//
// A Value is one of:
//   Null                      no value
//   Bool, Int32, Int64, Float, Double
//   String                    immutable text, shared between copies
//   Object                    a weak handle to an engine object (scene object or
//                             component); reads as null once the object is destroyed
//   Array                     a ValueArray (reference semantics, see below)
//   Shared                    any other object held by std::shared_ptr: instances
//                             of downloaded classes, shell records, event records
//
// Copies are cheap: 32 bytes, no allocation (strings, arrays and shared objects
// are reference counted; an empty array allocates nothing), so a payload can go
// out every frame.
//
// Run-time types, for matching arguments against parameter types:
//  - RuntimeType() is the dynamic type of what the value holds: the engine
//    object's most derived class, the held class of a shared object (its most
//    derived class when it is polymorphic), or std::int32_t, std::string,
//    ValueArray ... for the plain kinds. Null values (Null, a destroyed object,
//    an empty pointer) have no type: a null argument fits any reference parameter.
//  - As<T>() is the dynamic_cast-like test: engine objects convert to any class
//    they derive from; a shared object converts to its own held type and, when
//    it derives from SharedObject, to every class it derives from.
//
// ValueArray has the reference semantics of the object arrays of the downloaded
// code: copies share the same elements, and writing an element through one copy
// is seen by all; its size is fixed at construction. Clone() makes a new array.
// Braces build a new array of their elements, so ValueArray{other} is an array
// holding `other`, as in the downloaded code; copy with `ValueArray a = other`.
//
// Main thread only, like the engine objects the values refer to.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "platform/engine/errors.h"
#include "platform/engine/object.h"
#pragma GCC visibility push(default)

namespace kt {

class Value;

// Base for classes held in a value's shared slot that want derived-type tests
// (As<Base>() on a value holding a Derived).
class SharedObject {
 public:
  virtual ~SharedObject() = default;
};

class ValueArray {
 public:
  ValueArray() = default;
  ValueArray(std::initializer_list<Value> items);
  explicit ValueArray(std::vector<Value> items);
  // An array of `size` null values.
  static ValueArray OfSize(size_t size);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // Checked: an index outside the array throws ArgumentError.
  const Value& operator[](size_t index) const;
  Value& operator[](size_t index);
  const Value* begin() const;
  const Value* end() const;
  const std::vector<Value>& items() const;

  // A new array with the same elements (a shallow copy).
  ValueArray Clone() const;
  // The same array (not merely equal elements). Two empty arrays are the same.
  bool SameAs(const ValueArray& other) const { return items_ == other.items_ || (empty() && other.empty()); }
  // Element-wise equality.
  bool operator==(const ValueArray& other) const;

 private:
  std::shared_ptr<std::vector<Value>> items_;
};

namespace detail {
struct SharedType {
  const std::type_info& held;                     // the type the value was made with
  const std::type_info& (*dynamic)(const void*);  // most derived type of the object
  SharedObject* (*root)(void*);                   // null unless it derives from SharedObject
};

template <typename T>
const std::type_info& DynamicTypeOf(const void* p) {
  if constexpr (std::is_polymorphic_v<T>) {
    return typeid(*static_cast<const T*>(p));
  } else {
    return typeid(T);
  }
}

template <typename T>
SharedObject* SharedRootOf(void* p) {
  return static_cast<SharedObject*>(static_cast<T*>(p));
}

template <typename T>
constexpr SharedObject* (*RootFn())(void*) {
  if constexpr (std::is_base_of_v<SharedObject, T>) {
    return &SharedRootOf<T>;
  } else {
    return nullptr;
  }
}

template <typename T>
const SharedType& SharedTypeOf() {
  static const SharedType type{typeid(T), &DynamicTypeOf<T>,
                               RootFn<T>()};
  return type;
}

struct SharedSlot {
  std::shared_ptr<void> object;
  const SharedType* type = nullptr;
};

template <typename T>
concept ValueInteger = std::integral<T> && !std::same_as<T, bool>;
}  // namespace detail

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int32, Int64, Float, Double, String, Object, Array, Shared };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}  // NOLINT: payloads are written as {nullptr, 3, "x"}
  Value(bool v) : data_(v) {}        // NOLINT
  // Signed integers of up to 32 bits are Int32; wider or unsigned ones are Int64.
  template <detail::ValueInteger I>
  Value(I v) {  // NOLINT
    if constexpr (std::is_signed_v<I> && sizeof(I) <= 4) {
      data_.emplace<std::int32_t>(static_cast<std::int32_t>(v));
    } else {
      data_.emplace<std::int64_t>(static_cast<std::int64_t>(v));
    }
  }
  Value(float v) : data_(v) {}   // NOLINT
  Value(double v) : data_(v) {}  // NOLINT
  Value(const char* text);       // NOLINT; a null pointer gives Null
  Value(std::string text);       // NOLINT
  Value(std::string_view text) : Value(std::string(text)) {}  // NOLINT
  // An engine object; a null pointer gives Null.
  Value(Object* object);  // NOLINT
  template <typename T>
    requires std::derived_from<std::remove_const_t<T>, Object>
  Value(T* object) : Value(static_cast<Object*>(const_cast<std::remove_const_t<T>*>(object))) {}  // NOLINT
  template <typename T>
    requires std::derived_from<T, Object>
  Value(const Ref<T>& ref) : Value(ref.get()) {}  // NOLINT
  // Any other pointer would silently become a bool: hold it with Shared instead.
  template <typename T>
  Value(T*) = delete;
  Value(ValueArray array) : data_(std::move(array)) {}  // NOLINT

  // An object of any class in the shared slot; an empty pointer gives Null.
  template <typename T>
  static Value Shared(std::shared_ptr<T> object) {
    Value v;
    if (object) {
      v.data_.emplace<detail::SharedSlot>(
          detail::SharedSlot{std::const_pointer_cast<void>(std::static_pointer_cast<const void>(object)),
                             &detail::SharedTypeOf<std::remove_const_t<T>>()});
    }
    return v;
  }
  template <typename T, typename... Args>
  static Value MakeShared(Args&&... args) {
    return Shared(std::make_shared<T>(std::forward<Args>(args)...));
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  // Null, a destroyed engine object.
  bool IsNull() const;

  // Strict readers: a value of another kind throws InvalidCastError. The wider
  // readers take the narrower kinds too (AsInt64 an Int32, AsDouble a Float).
  bool AsBool() const;
  std::int32_t AsInt32() const;
  std::int64_t AsInt64() const;
  float AsFloat() const;
  double AsDouble() const;
  // Any of the four number kinds.
  double AsNumber() const;
  const std::string& AsString() const;
  const ValueArray& AsArray() const;
  // The engine object, or null when the value is Null or the object is gone.
  Object* AsObject() const;

  // The dynamic_cast-like test (see the file comment); null when the value holds
  // no such object. For class types only; plain kinds use the readers above.
  template <typename T>
  T* As() const {
    static_assert(std::is_class_v<T>, "As<T> tests class types; use AsInt32, AsString ... for plain values");
    if (auto* ref = std::get_if<Ref<Object>>(&data_)) {
      if constexpr (std::is_polymorphic_v<T>) {
        return dynamic_cast<T*>(ref->get());
      } else {
        return nullptr;
      }
    }
    if (auto* slot = std::get_if<detail::SharedSlot>(&data_)) {
      if (slot->type->held == typeid(T)) return static_cast<T*>(slot->object.get());
      if constexpr (std::is_polymorphic_v<T>) {
        if (slot->type->root) return dynamic_cast<T*>(slot->type->root(slot->object.get()));
      }
    }
    return nullptr;
  }
  // As<T>() sharing ownership of the object in the shared slot (empty for engine objects).
  template <typename T>
  std::shared_ptr<T> AsShared() const {
    auto* slot = std::get_if<detail::SharedSlot>(&data_);
    T* p = slot ? As<T>() : nullptr;
    return p ? std::shared_ptr<T>(slot->object, p) : nullptr;
  }
  // Run-time type test for every kind: bool, std::int32_t, std::int64_t, float,
  // double, std::string and ValueArray by kind, classes as As<T>(). Null is no T.
  template <typename T>
  bool Is() const {
    if constexpr (std::is_same_v<T, bool>) return kind() == Kind::Bool;
    else if constexpr (std::is_same_v<T, std::int32_t>) return kind() == Kind::Int32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return kind() == Kind::Int64;
    else if constexpr (std::is_same_v<T, float>) return kind() == Kind::Float;
    else if constexpr (std::is_same_v<T, double>) return kind() == Kind::Double;
    else if constexpr (std::is_same_v<T, std::string>) return kind() == Kind::String;
    else if constexpr (std::is_same_v<T, ValueArray>) return kind() == Kind::Array;
    else return As<T>() != nullptr;
  }

  // See the file comment; null for null values.
  const std::type_info* RuntimeType() const;
  // Dotted name of RuntimeType() ("Frameworks.MVC.UI.ButtonView", "int", "double"),
  // "string" and "object[]" for texts and arrays, "null" for null values.
  std::string TypeName() const;
  // Text for logs: numbers and strings as they are, engine objects as
  // "name (Type)", arrays as "[a, b]", shared objects by type name.
  std::string ToString() const;

  // Same kind and equal content; engine and shared objects by identity, arrays
  // element by element. A destroyed object equals Null.
  bool operator==(const Value& other) const;

 private:
  using String = std::shared_ptr<const std::string>;
  std::variant<std::monostate, bool, std::int32_t, std::int64_t, float, double, String, Ref<Object>, ValueArray,
               detail::SharedSlot>
      data_;
  [[noreturn]] void WrongKind(const char* wanted) const;
};

std::string_view ToString(Value::Kind kind);
// The dotted type name the shell shows: a class template whose arguments are all
// void is the plain, non-generic class ("Frameworks.MVC.UI.ButtonView" rather than
// "...ButtonView<void>"). Without the namespace when `with_namespace` is false.
std::string DisplayTypeName(const std::type_info& type, bool with_namespace = true);
// "name (Full.Type)" for a live component or scene object, "" for null or destroyed.
std::string ObjectText(const Object* object);
// Test output (GoogleTest picks these up).
void PrintTo(const Value& value, std::ostream* os);
void PrintTo(const ValueArray& array, std::ostream* os);

// ---------------------------------------------------------------- ValueArray inline

inline ValueArray::ValueArray(std::initializer_list<Value> items)
    : items_(items.size() ? std::make_shared<std::vector<Value>>(items) : nullptr) {}
inline ValueArray::ValueArray(std::vector<Value> items)
    : items_(items.empty() ? nullptr : std::make_shared<std::vector<Value>>(std::move(items))) {}

inline size_t ValueArray::size() const { return items_ ? items_->size() : 0; }

}  // namespace kt
#pragma GCC visibility pop
