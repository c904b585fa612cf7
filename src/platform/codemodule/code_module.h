// What a loaded code module offers the shell: its classes by full name, each
// with a factory (the parameterless constructor) and its methods by name and
// parameter types, invoked with kt::ValueArray arguments.
//
// A module describes itself with the SDK templates (class_builder.h) and hands
// the finished CodeModule to the runtime (code_runtime.h), which never changes
// it afterwards; every lookup here is const.
//
// Argument matching (CodeParameter), as the lookups by value (GetMethod, the
// bridge's) and by type (GetMethodByTypes, MakeMethod) both do it:
//  - a parameter matches an argument of its own type or of a derived type (a
//    RectTransform where a Transform is declared), decided by Value::As<T>();
//  - a null argument stands for the general object type, so it matches a
//    kt::Value parameter only: no class, text or array parameter;
//  - numbers and booleans match their own kind only (an Int32 is no Int64).
// Invoke is wider than the lookups: a method found another way (MakeMethod with
// explicit types) may be passed null for any reference parameter (class
// pointers, Ref<T>, shared_ptr<T>, texts and arrays; a null text reads as "",
// a null array as an empty one).
// When several methods of one name accept the arguments, the one whose
// parameters are each at least as specific as every other candidate's wins
// (a derived class over its base, anything over kt::Value); without such a
// one the lookup throws AmbiguousMatchError.
//
// Errors raised inside a method pass through Invoke unchanged.
// Main thread only, like the values the methods receive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/engine/value.h"
#pragma GCC visibility push(default)

namespace kt {

// Version of the interface between the shell and its modules; a module built
// against another one is refused.
inline constexpr int kCodeModuleAbi = 1;

// Bytes that are not a loadable module, or a module whose description is broken.
struct BadImageFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A class without a public parameterless constructor was asked for an instance.
struct MissingMethodError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct AmbiguousMatchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True when `base` is `derived` or one of its public base classes (read from the
// C++ run-time type information, so it works for classes of any module).
bool IsSameOrBaseOf(const std::type_info& base, const std::type_info& derived);

enum class ParameterKind : std::uint8_t { Object, Class, String, Array, Bool, Int32, Int64, Float, Double };

struct CodeParameter {
  ParameterKind kind = ParameterKind::Object;
  // The declared type: the class for Class, kt::Value for Object, std::string,
  // kt::ValueArray, bool, std::int32_t ... for the others.
  const std::type_info* type = &typeid(Value);
  bool nullable = true;  // false for C++ references to classes
  // Whether a value can be passed (see the file comment).
  bool (*accepts)(const Value&) = nullptr;

  // Whether Invoke can pass the value (null fits every reference parameter).
  bool Accepts(const Value& argument) const { return accepts(argument); }
  // Whether a lookup by value picks this parameter for the argument: as
  // Accepts, but a null argument is of the general object type.
  bool Matches(const Value& argument) const {
    return argument.IsNull() ? kind == ParameterKind::Object : accepts(argument);
  }
  // Type-based matching for MakeMethod: `argument_type` is the argument's type,
  // null or kt::Value for the general object type (which fits Object only).
  bool AcceptsType(const std::type_info* argument_type) const;
  // The type as the shell shows it: "string", "object", "object[]", "int",
  // "Kelto.Manager.KTUIManager".
  std::string TypeName() const;
};

enum class MemberAccess : std::uint8_t { Public, NonPublic };
// Which methods a lookup sees: the bridge sees public ones only.
enum class MethodScope : std::uint8_t { PublicOnly, All };

class CodeMethod {
 public:
  using Invoker = std::function<Value(const Value& target, const ValueArray& args)>;

  CodeMethod(std::string name, std::string declaring_type, bool is_static, MemberAccess access,
             std::vector<CodeParameter> parameters, std::string return_type, Invoker invoke);

  const std::string& name() const { return name_; }
  const std::string& declaringType() const { return declaring_type_; }
  bool IsStatic() const { return is_static_; }
  bool IsPublic() const { return access_ == MemberAccess::Public; }
  const std::vector<CodeParameter>& parameters() const { return parameters_; }
  // "void OnNotification(string, object, object[])".
  std::string Signature() const;

  // The lookup by value: every argument Matches its parameter.
  bool AcceptsArguments(const ValueArray& args) const;
  bool AcceptsTypes(std::span<const std::type_info* const> types) const;

  // Calls the method on `target` (ignored for a static method) and returns its
  // result (Null for a method without one). A wrong argument count or an argument
  // the method cannot take throws ArgumentError; an instance method without a
  // target of its class throws NullReferenceError.
  Value Invoke(const Value& target, const ValueArray& args) const;

 private:
  std::string name_;
  std::string declaring_type_;
  bool is_static_;
  MemberAccess access_;
  std::vector<CodeParameter> parameters_;
  std::string return_type_;
  Invoker invoke_;
};

class CodeType {
 public:
  using Factory = std::function<Value()>;

  // An empty factory: the class has no public parameterless constructor.
  CodeType(std::string full_name, const std::type_info& native_type, Factory factory);

  const std::string& FullName() const { return full_name_; }
  const std::type_info& NativeType() const { return *native_type_; }
  bool HasDefaultConstructor() const { return static_cast<bool>(factory_); }
  // A new instance in a value's shared slot; MissingMethodError without a factory.
  Value CreateInstance() const;

  void AddMethod(CodeMethod method);
  const std::vector<std::unique_ptr<CodeMethod>>& Methods() const { return methods_; }

  // The method of that name whose parameters accept `args` (see the file comment),
  // or null. AmbiguousMatchError when no candidate is the most specific.
  const CodeMethod* GetMethod(std::string_view name, const ValueArray& args,
                              MethodScope scope = MethodScope::PublicOnly) const;
  // The same by argument types (null or kt::Value entries: the general object type).
  const CodeMethod* GetMethodByTypes(std::string_view name, std::span<const std::type_info* const> types,
                                     MethodScope scope = MethodScope::PublicOnly) const;

 private:
  template <typename Fits>
  const CodeMethod* Select(std::string_view name, MethodScope scope, size_t arity, Fits fits) const;

  std::string full_name_;
  const std::type_info* native_type_;
  Factory factory_;
  std::vector<std::unique_ptr<CodeMethod>> methods_;
};

class CodeModule {
 public:
  CodeModule() = default;
  CodeModule(const CodeModule&) = delete;
  CodeModule& operator=(const CodeModule&) = delete;

  void SetIdentity(std::string name, std::string version);
  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  // The identity string the loader logs: "Orvik.Example, Version=1.0.0".
  std::string FullName() const;

  // Registration never throws (it runs while the library is being loaded); a
  // duplicate class name is recorded and makes the runtime refuse the module.
  void AddType(std::unique_ptr<CodeType> type);
  const std::vector<std::string>& RegistrationErrors() const { return errors_; }

  // By full name ("Orvik.UI.UIManage"), exact; null when absent.
  const CodeType* GetType(std::string_view full_name) const;
  std::vector<const CodeType*> Types() const;

 private:
  std::string name_;
  std::string version_;
  std::map<std::string, std::unique_ptr<CodeType>, std::less<>> types_;
  std::vector<std::string> errors_;
};

}  // namespace kt
#pragma GCC visibility pop
