// Lookup and invocation over module descriptions; see code_module.h.
#include "platform/codemodule/code_module.h"

#include <cxxabi.h>

#include <fmt/format.h>

#include "platform/engine/errors.h"
#include "platform/engine/type_name.h"

namespace kt {

namespace {

// Climbs from the derived class towards its bases, using the type information of the Itanium C++
// ABI. A class without bases matches neither cast and ends the climb with false.
bool WalkBases(const std::type_info& base, const std::type_info& derived) {
  if (derived == base) return true;
  // This kind describes a class with one public, non-virtual base; other inheritance, including a
  // single private base, is described by the kind below.
  if (auto* si = dynamic_cast<const abi::__si_class_type_info*>(&derived)) return WalkBases(base, *si->__base_type);
  if (auto* vmi = dynamic_cast<const abi::__vmi_class_type_info*>(&derived)) {
    for (unsigned i = 0; i < vmi->__base_count; ++i) {
      const auto& b = vmi->__base_info[i];
      // Non-public bases are skipped, so a privately inherited class does not count as a base.
      if (!(b.__offset_flags & abi::__base_class_type_info::__public_mask)) continue;
      if (WalkBases(base, *b.__base_type)) return true;
    }
  }
  return false;
}

// Parameter a is at least as specific as b.
bool AtLeastAsSpecific(const CodeParameter& a, const CodeParameter& b) {
  if (*a.type == *b.type) return true;
  // Object takes anything, so every other kind is at least as specific as it.
  if (b.kind == ParameterKind::Object) return true;
  // Between two classes, the derived one is the more specific. Different numeric kinds are never
  // ranked against each other.
  return a.kind == ParameterKind::Class && b.kind == ParameterKind::Class && IsSameOrBaseOf(*b.type, *a.type);
}

// Every parameter of a at least as specific as b's, and one strictly more.
bool Dominates(const CodeMethod& a, const CodeMethod& b) {
  // Both methods must have the same number of parameters, which Select ensures. (Derived, object)
  // dominates (Base, object) through its first parameter, but (Derived, object) and (object,
  // Derived) do not dominate each other. Equal lists are not strict, so neither wins.
  bool strict = false;
  for (size_t i = 0; i < a.parameters().size(); ++i) {
    const auto& pa = a.parameters()[i];
    const auto& pb = b.parameters()[i];
    if (!AtLeastAsSpecific(pa, pb)) return false;
    if (!AtLeastAsSpecific(pb, pa)) strict = true;
  }
  return strict;
}

}  // namespace

bool IsSameOrBaseOf(const std::type_info& base, const std::type_info& derived) { return WalkBases(base, derived); }

bool CodeParameter::AcceptsType(const std::type_info* argument_type) const {
  if (kind == ParameterKind::Object) return true;
  // An argument with no known type, or known only as a Value, fits nothing but an object
  // parameter.
  if (!argument_type || *argument_type == typeid(Value)) return false;
  if (kind == ParameterKind::Class) return IsSameOrBaseOf(*type, *argument_type);
  // Outside classes the type must be exact: an int32 argument does not fit an int64 parameter.
  return *type == *argument_type;
}

std::string CodeParameter::TypeName() const {
  switch (kind) {
    case ParameterKind::Object: return "object";
    case ParameterKind::String: return "string";
    case ParameterKind::Array: return "object[]";
    case ParameterKind::Bool: return "bool";
    case ParameterKind::Int32: return "int";
    case ParameterKind::Int64: return "long";
    case ParameterKind::Float: return "float";
    case ParameterKind::Double: return "double";
    // Classes have no fixed name, so they leave the switch and take their display name from the
    // type information.
    case ParameterKind::Class: break;
  }
  return DisplayTypeName(*type);
}

// ---------------------------------------------------------------- CodeMethod

CodeMethod::CodeMethod(std::string name, std::string declaring_type, bool is_static, MemberAccess access,
                       std::vector<CodeParameter> parameters, std::string return_type, Invoker invoke)
    : name_(std::move(name)),
      declaring_type_(std::move(declaring_type)),
      is_static_(is_static),
      access_(access),
      parameters_(std::move(parameters)),
      return_type_(std::move(return_type)),
      invoke_(std::move(invoke)) {}

// Builds readable text for error messages, for example "static void Go(int, string)".
std::string CodeMethod::Signature() const {
  std::string params;
  for (const auto& p : parameters_) {
    if (!params.empty()) params += ", ";
    params += p.TypeName();
  }
  return fmt::format("{}{} {}({})", is_static_ ? "static " : "", return_type_, name_, params);
}

// Lookup by values asks Matches, while Invoke asks Accepts. The two treat null differently: a
// method found by explicit types may be invoked with a null that a lookup by values would not
// match to a class, text or array parameter.
bool CodeMethod::AcceptsArguments(const ValueArray& args) const {
  if (args.size() != parameters_.size()) return false;
  for (size_t i = 0; i < parameters_.size(); ++i)
    if (!parameters_[i].Matches(args[i])) return false;
  return true;
}

bool CodeMethod::AcceptsTypes(std::span<const std::type_info* const> types) const {
  if (types.size() != parameters_.size()) return false;
  for (size_t i = 0; i < parameters_.size(); ++i)
    if (!parameters_[i].AcceptsType(types[i])) return false;
  return true;
}

Value CodeMethod::Invoke(const Value& target, const ValueArray& args) const {
  // The count is checked before any indexing, here and in the invoker, because the invokers made
  // by ClassBuilder read args by position without a check of their own.
  if (args.size() != parameters_.size())
    throw ArgumentError(fmt::format("{}.{}: expected {} argument(s), got {}", declaring_type_, Signature(),
                                    parameters_.size(), args.size()));
  for (size_t i = 0; i < parameters_.size(); ++i) {
    if (!parameters_[i].Accepts(args[i]))
      throw ArgumentError(fmt::format("{}.{}: an argument of type '{}' cannot be passed as parameter {} ({})",
                                      declaring_type_, Signature(), args[i].TypeName(), i + 1,
                                      parameters_[i].TypeName()));
  }
  // The target is not checked here. Invokers for instance methods throw on a target of the wrong
  // class, and those for static methods ignore it.
  return invoke_(target, args);
}

// ---------------------------------------------------------------- CodeType

CodeType::CodeType(std::string full_name, const std::type_info& native_type, Factory factory)
    : full_name_(std::move(full_name)), native_type_(&native_type), factory_(std::move(factory)) {}

Value CodeType::CreateInstance() const {
  // ClassRegistrar leaves the factory empty for a class that is not default constructible.
  if (!factory_) throw MissingMethodError("No parameterless constructor defined for type '" + full_name_ + "'.");
  return factory_();
}

// Each method gets its own allocation, so pointers returned by lookups stay valid when the list
// grows.
void CodeType::AddMethod(CodeMethod method) { methods_.push_back(std::make_unique<CodeMethod>(std::move(method))); }

template <typename Fits>
const CodeMethod* CodeType::Select(std::string_view name, MethodScope scope, size_t arity, Fits fits) const {
  // Name, arity and access are filtered first, so the fit test and Dominates only see methods with
  // the requested number of parameters.
  std::vector<const CodeMethod*> candidates;
  for (const auto& m : methods_) {
    if (m->name() != name || m->parameters().size() != arity) continue;
    if (scope == MethodScope::PublicOnly && !m->IsPublic()) continue;
    if (fits(*m)) candidates.push_back(m.get());
  }
  if (candidates.empty()) return nullptr;
  if (candidates.size() == 1) return candidates.front();
  // The winner must dominate every other candidate. For a Derived argument, Go(Derived) beats both
  // Go(Base) and Go(object). If no method beats all the others, the call throws instead of
  // depending on registration order.
  for (const CodeMethod* c : candidates) {
    bool best = true;
    for (const CodeMethod* other : candidates)
      if (other != c && !Dominates(*c, *other)) best = false;
    if (best) return c;
  }
  throw AmbiguousMatchError(fmt::format("Ambiguous match found for {}.{} ({} candidates)", full_name_,
                                        std::string(name), candidates.size()));
}

// Returns null when nothing fits and throws AmbiguousMatchError when several fit and none is best.
// The pointer belongs to this CodeType.
const CodeMethod* CodeType::GetMethod(std::string_view name, const ValueArray& args, MethodScope scope) const {
  return Select(name, scope, args.size(), [&](const CodeMethod& m) { return m.AcceptsArguments(args); });
}

const CodeMethod* CodeType::GetMethodByTypes(std::string_view name, std::span<const std::type_info* const> types,
                                             MethodScope scope) const {
  return Select(name, scope, types.size(), [&](const CodeMethod& m) { return m.AcceptsTypes(types); });
}

// ---------------------------------------------------------------- CodeModule

void CodeModule::SetIdentity(std::string name, std::string version) {
  name_ = std::move(name);
  version_ = std::move(version);
}

std::string CodeModule::FullName() const { return fmt::format("{}, Version={}", name_, version_); }

// Problems are collected in errors_ instead of thrown, so one bad registration does not stop the
// others. On a duplicate name the first class stays and the new one is destroyed.
void CodeModule::AddType(std::unique_ptr<CodeType> type) {
  if (!type) return;
  // Copied, because the type itself is moved into the map together with its key.
  std::string key = type->FullName();
  if (key.empty()) {
    errors_.push_back("a class registered without a name");
    return;
  }
  if (types_.count(key)) {
    errors_.push_back("class " + key + " registered twice");
    return;
  }
  types_.emplace(std::move(key), std::move(type));
}

// The module keeps ownership of the returned type; an unknown name gives null.
const CodeType* CodeModule::GetType(std::string_view full_name) const {
  auto it = types_.find(full_name);
  return it == types_.end() ? nullptr : it->second.get();
}

std::vector<const CodeType*> CodeModule::Types() const {
  std::vector<const CodeType*> out;
  for (const auto& [name, type] : types_) out.push_back(type.get());
  return out;
}

}  // namespace kt
