// The templates with which a code module (or any binary) describes its classes
// to the code-module runtime: parameter and result conversions between C++
// types and kt::Value, ClassBuilder<T>, and the per-binary registry.
//
// Studios use them through codehost/sdk/game_module.h (KT_GAME_MODULE, KT_CLASS).
//
// Parameter types a method may declare (see code_module.h for matching):
//   kt::Value                          the general object type, takes anything;
//                                      the only one a null argument is looked up by
//   T*, const T*, kt::Ref<T>           a class: engine objects (Transform ...) or
//                                      shared objects (instances, records)
//   std::shared_ptr<T>                 a shared object of class T
//   T&, const T&                       a class, not null
//   std::string (by value or const&)   a text
//   kt::ValueArray (by value or const&) an object array
//   bool, std::int32_t, std::int64_t, float, double
// The bridge's lookups never pick a class, text or array parameter for a null
// argument; a method found by explicit types and invoked with null gets a null
// pointer, "" for a text or an empty array.
// Results: void, kt::Value, anything a Value is built from, std::shared_ptr<T>.
//
// The registry of a binary (ThisModule) has hidden visibility: every shared
// library and executable keeps its own, so two modules never mix their classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/codemodule/code_module.h"
#include "platform/engine/errors.h"
#include "platform/engine/object.h"
#include "platform/engine/type_name.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

namespace kt::sdk {

namespace detail {

template <typename T>
using Bare = std::remove_cvref_t<T>;

inline const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

template <ParameterKind K, typename Declared>
CodeParameter MakeParameter(bool (*accepts)(const Value&), bool nullable = true) {
  CodeParameter p;
  p.kind = K;
  p.type = &typeid(Declared);
  p.nullable = nullable;
  p.accepts = accepts;
  return p;
}

template <typename P, typename = void>
struct Param {
  static_assert(sizeof(P) == 0, "unsupported parameter type for a module method (see class_builder.h)");
};

template <typename P>
  requires std::is_same_v<Bare<P>, Value>
struct Param<P> {
  static CodeParameter Describe() {
    return MakeParameter<ParameterKind::Object, Value>([](const Value&) { return true; });
  }
  static const Value& Convert(const Value& v) { return v; }
};

template <typename P>
  requires std::is_same_v<Bare<P>, ValueArray>
struct Param<P> {
  static CodeParameter Describe() {
    return MakeParameter<ParameterKind::Array, ValueArray>(
        [](const Value& v) { return v.IsNull() || v.kind() == Value::Kind::Array; });
  }
  static ValueArray Convert(const Value& v) { return v.IsNull() ? ValueArray() : v.AsArray(); }
};

template <typename P>
  requires std::is_same_v<Bare<P>, std::string>
struct Param<P> {
  static CodeParameter Describe() {
    return MakeParameter<ParameterKind::String, std::string>(
        [](const Value& v) { return v.IsNull() || v.kind() == Value::Kind::String; });
  }
  static const std::string& Convert(const Value& v) { return v.IsNull() ? EmptyText() : v.AsString(); }
};

template <typename N, ParameterKind K>
struct NumberParam {
  static CodeParameter Describe() {
    return MakeParameter<K, N>([](const Value& v) { return v.Is<N>(); });
  }
  static N Convert(const Value& v) {
    if constexpr (std::is_same_v<N, bool>) return v.AsBool();
    else if constexpr (std::is_same_v<N, std::int32_t>) return v.AsInt32();
    else if constexpr (std::is_same_v<N, std::int64_t>) return v.AsInt64();
    else if constexpr (std::is_same_v<N, float>) return v.AsFloat();
    else return v.AsDouble();
  }
};
template <typename P>
  requires std::is_same_v<Bare<P>, bool>
struct Param<P> : NumberParam<bool, ParameterKind::Bool> {};
template <typename P>
  requires std::is_same_v<Bare<P>, std::int32_t>
struct Param<P> : NumberParam<std::int32_t, ParameterKind::Int32> {};
template <typename P>
  requires std::is_same_v<Bare<P>, std::int64_t>
struct Param<P> : NumberParam<std::int64_t, ParameterKind::Int64> {};
template <typename P>
  requires std::is_same_v<Bare<P>, float>
struct Param<P> : NumberParam<float, ParameterKind::Float> {};
template <typename P>
  requires std::is_same_v<Bare<P>, double>
struct Param<P> : NumberParam<double, ParameterKind::Double> {};

// T*, const T*
template <typename P>
  requires(std::is_pointer_v<P> && std::is_class_v<std::remove_cv_t<std::remove_pointer_t<P>>>)
struct Param<P> {
  using T = std::remove_cv_t<std::remove_pointer_t<P>>;
  static CodeParameter Describe() {
    return MakeParameter<ParameterKind::Class, T>([](const Value& v) { return v.IsNull() || v.As<T>() != nullptr; });
  }
  static T* Convert(const Value& v) { return v.As<T>(); }
};

template <typename T>
struct IsRef : std::false_type {};
template <typename T>
struct IsRef<Ref<T>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <typename P>
  requires IsRef<Bare<P>>::value
struct Param<P> {
  using R = Bare<P>;
  using T = std::remove_cvref_t<decltype(*std::declval<R>().get())>;
  static CodeParameter Describe() {
    return MakeParameter<ParameterKind::Class, T>([](const Value& v) { return v.IsNull() || v.As<T>() != nullptr; });
  }
  static R Convert(const Value& v) { return R(v.As<T>()); }
};

template <typename P>
  requires IsShared<Bare<P>>::value
struct Param<P> {
  using S = Bare<P>;
  using T = std::remove_cv_t<typename S::element_type>;
  static CodeParameter Describe() {
    return MakeParameter<ParameterKind::Class, T>(
        [](const Value& v) { return v.IsNull() || v.AsShared<T>() != nullptr; });
  }
  static S Convert(const Value& v) { return v.AsShared<T>(); }
};

// T&, const T& of other classes: not null.
template <typename P>
  requires(std::is_reference_v<P> && std::is_class_v<Bare<P>> && !std::is_same_v<Bare<P>, Value> &&
           !std::is_same_v<Bare<P>, ValueArray> && !std::is_same_v<Bare<P>, std::string> && !IsRef<Bare<P>>::value &&
           !IsShared<Bare<P>>::value)
struct Param<P> {
  using T = Bare<P>;
  static CodeParameter Describe() {
    return MakeParameter<ParameterKind::Class, T>([](const Value& v) { return v.As<T>() != nullptr; }, false);
  }
  static T& Convert(const Value& v) {
    T* p = v.As<T>();
    if (!p) throw NullReferenceError();
    return *p;
  }
};

template <typename R>
Value ToValue(R&& result) {
  using B = Bare<R>;
  if constexpr (std::is_same_v<B, Value>) {
    return std::forward<R>(result);
  } else if constexpr (IsShared<B>::value) {
    return Value::Shared(std::forward<R>(result));
  } else {
    static_assert(std::is_constructible_v<Value, R>, "unsupported result type for a module method (see class_builder.h)");
    return Value(std::forward<R>(result));
  }
}

template <typename R>
std::string ResultName() {
  if constexpr (std::is_void_v<R>) return "void";
  else if constexpr (std::is_same_v<Bare<R>, std::string>) return "string";
  else if constexpr (std::is_same_v<Bare<R>, Value>) return "object";
  else if constexpr (std::is_same_v<Bare<R>, ValueArray>) return "object[]";
  else return DisplayTypeName(typeid(Bare<R>));
}

// Calls `fn` with the arguments converted to A..., and wraps the result.
template <typename R, typename... A, typename Fn, size_t... I>
Value CallConverted(Fn&& fn, const ValueArray& args, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    fn(Param<A>::Convert(args[I])...);
    return Value();
  } else {
    return ToValue<R>(fn(Param<A>::Convert(args[I])...));
  }
}

template <typename Sig>
struct Signature;
template <typename R, typename... A>
struct Signature<R(A...)> {
  using Result = R;
  template <typename Fn>
  static Value Call(Fn&& fn, const ValueArray& args) {
    return CallConverted<R, A...>(std::forward<Fn>(fn), args, std::index_sequence_for<A...>{});
  }
  static std::vector<CodeParameter> Parameters() { return {Param<A>::Describe()...}; }
};
template <typename R, typename... A>
struct Signature<R(A...) const> : Signature<R(A...)> {};
template <typename R, typename... A>
struct Signature<R(A...) noexcept> : Signature<R(A...)> {};
template <typename R, typename... A>
struct Signature<R(A...) const noexcept> : Signature<R(A...)> {};

}  // namespace detail

// The registry of the calling binary (see the file comment).
[[gnu::visibility("hidden")]] inline CodeModule& ThisModule() {
  static CodeModule module;
  return module;
}

template <typename T>
class ClassBuilder {
 public:
  explicit ClassBuilder(CodeType& type) : type_(type) {}

  // An instance method, of T or of a base class of T: c.Method("Awake", &T::Awake).
  // An overloaded name needs its signature: c.Method<void(int)>("Go", &T::Go).
  template <typename Sig, typename B>
    requires(std::is_function_v<Sig> && std::is_base_of_v<B, T>)
  ClassBuilder& Method(std::string name, Sig B::*method, MemberAccess access = MemberAccess::Public) {
    using S = detail::Signature<Sig>;
    std::string declaring = type_.FullName();
    type_.AddMethod(CodeMethod(
        std::move(name), declaring, false, access, S::Parameters(), detail::ResultName<typename S::Result>(),
        [method, declaring](const Value& target, const ValueArray& args) -> Value {
          T* self = target.As<T>();
          if (!self) throw NullReferenceError("Non-static method of " + declaring + " requires a target.");
          return S::Call([self, method](auto&&... a) -> decltype(auto) {
            return (self->*method)(std::forward<decltype(a)>(a)...);
          }, args);
        }));
    return *this;
  }
  // A method that only the widened lookup (MakeMethod) finds.
  template <typename Sig, typename B>
    requires(std::is_function_v<Sig> && std::is_base_of_v<B, T>)
  ClassBuilder& NonPublicMethod(std::string name, Sig B::*method) {
    return Method<Sig, B>(std::move(name), method, MemberAccess::NonPublic);
  }

  // A static method: c.StaticMethod("Version", &T::Version).
  template <typename R, typename... A>
  ClassBuilder& StaticMethod(std::string name, R (*fn)(A...), MemberAccess access = MemberAccess::Public) {
    using S = detail::Signature<R(A...)>;
    type_.AddMethod(CodeMethod(std::move(name), type_.FullName(), true, access, S::Parameters(),
                               detail::ResultName<R>(), [fn](const Value&, const ValueArray& args) -> Value {
                                 return S::Call([fn](auto&&... a) -> decltype(auto) {
                                   return fn(std::forward<decltype(a)>(a)...);
                                 }, args);
                               }));
    return *this;
  }

 private:
  CodeType& type_;
};

// The body of a KT_CLASS registration; specialised per class by the macro.
template <typename T>
struct ClassDescriber;

// Registers T under `full_name` in this binary's registry when constructed.
template <typename T>
struct ClassRegistrar {
  explicit ClassRegistrar(const char* full_name) {
    static_assert(!std::is_base_of_v<Object, T>, "module classes are plain classes, not engine objects");
    CodeType::Factory factory;
    if constexpr (std::is_default_constructible_v<T>) {
      factory = [] { return Value::Shared(std::make_shared<T>()); };
    }
    auto type = std::make_unique<CodeType>(full_name, typeid(T), std::move(factory));
    ClassBuilder<T> builder(*type);
    ClassDescriber<T>::Describe(builder);
    ThisModule().AddType(std::move(type));
  }
};

}  // namespace kt::sdk
#pragma GCC visibility pop
