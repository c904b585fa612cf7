// Component types by name: a factory, a copy function and the fields scene data
// may set.
//
// Every component type gets an entry the first time it is added to an object
// (named after its full type name, "Kelto.KTLoader"). Types that scene data
// creates register their name and fields once, at start-up:
//
//   KT_COMPONENT_FIELDS(KTLoader) { t.Field("m_ScriptName", &KTLoader::m_ScriptName); }
//
// Field values come from JSON: numbers, strings, booleans, enums (as integers or
// names given with EnumNames), vectors and colours as arrays, Ref<T> as
// {"ref": "<object id>"} or {"ref": "<id>", "component": "<type>"}, std::vector
// of any of these as arrays, and any type nlohmann-json can read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/component.h"
#include "platform/engine/errors.h"
#include "platform/engine/math.h"
#include "platform/engine/object.h"
#include "platform/engine/type_name.h"
#pragma GCC visibility push(default)

namespace kt {

class GameObject;

// Looks up the objects of the scene document being read.
class RefResolver {
 public:
  virtual ~RefResolver() = default;
  // The object with this id, or null (with a warning logged by the reader).
  virtual GameObject* Object(const std::string& id) const = 0;
  // The component of the given type name on that object, or its first component
  // convertible to the field's type when the name is empty.
  virtual Component* ComponentOf(const std::string& id, const std::string& type) const = 0;
};

struct FieldInfo {
  std::string name;
  std::function<void(Component&, const nlohmann::json&, const RefResolver&)> read;
};

struct ComponentType {
  std::string name;
  std::type_index type;
  std::function<std::unique_ptr<Component>()> create;  // empty: not creatable by name
  std::function<std::unique_ptr<Component>(const Component&)> clone;  // empty: not copyable
  std::vector<FieldInfo> fields;

  const FieldInfo* FindField(const std::string& field) const;
};

class ComponentRegistry {
 public:
  static ComponentType& Entry(std::type_index type, const std::string& default_name);
  static const ComponentType* Find(const std::string& name);
  // Also known under another name (a namespace the content uses).
  static void Alias(const std::string& alias, const ComponentType& type);

  // Staging, for code that is not accepted yet (a code module's static
  // initialisers run while it is being loaded, before its checks end): between
  // BeginStaging and CommitStaged/DiscardStaged, new types and names are kept
  // aside, invisible to Find. Commit makes them known; Discard forgets them (the
  // entries themselves stay allocated, since the refused code may still hold a
  // reference). Already known types are found as before. Not nested.
  static void BeginStaging();
  static void CommitStaged();
  static void DiscardStaged();
};

// Field codecs. Specialise FieldCodec<T> for other field types.
template <typename T, typename = void>
struct FieldCodec {
  static void Read(const nlohmann::json& j, T& out, const RefResolver&) { out = j.get<T>(); }
};

void ReadVector(const nlohmann::json& j, float* out, int n, const char* what);

template <>
struct FieldCodec<Vector2> {
  static void Read(const nlohmann::json& j, Vector2& v, const RefResolver&) { ReadVector(j, &v.x, 2, "Vector2"); }
};
template <>
struct FieldCodec<Vector3> {
  static void Read(const nlohmann::json& j, Vector3& v, const RefResolver&) { ReadVector(j, &v.x, 3, "Vector3"); }
};
template <>
struct FieldCodec<Color> {
  static void Read(const nlohmann::json& j, Color& c, const RefResolver&) {
    c = Color{};
    if (j.is_array() && j.size() == 3) {
      ReadVector(j, &c.r, 3, "Color");
    } else {
      ReadVector(j, &c.r, 4, "Color");
    }
  }
};

// Names for enum fields written as text.
template <typename E>
struct EnumNames {
  static const std::map<std::string, E>* Get() { return nullptr; }
};

template <typename E>
struct FieldCodec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static void Read(const nlohmann::json& j, E& out, const RefResolver&) {
    if (j.is_string()) {
      if (auto* names = EnumNames<E>::Get()) {
        auto it = names->find(j.get<std::string>());
        if (it == names->end()) throw FormatError("unknown enum value \"" + j.get<std::string>() + "\"");
        out = it->second;
        return;
      }
      throw FormatError("enum field written as text has no names registered");
    }
    out = static_cast<E>(j.get<std::underlying_type_t<E>>());
  }
};

template <typename T>
struct FieldCodec<std::vector<T>> {
  static void Read(const nlohmann::json& j, std::vector<T>& out, const RefResolver& r) {
    if (!j.is_array()) throw FormatError("expected an array");
    out.clear();
    out.reserve(j.size());
    for (auto& item : j) {
      T v{};
      FieldCodec<T>::Read(item, v, r);
      out.push_back(std::move(v));
    }
  }
};

template <typename T>
struct FieldCodec<Ref<T>> {
  static void Read(const nlohmann::json& j, Ref<T>& out, const RefResolver& r) {
    if (j.is_null()) {
      out = nullptr;
      return;
    }
    if (!j.is_object() || !j.contains("ref")) throw FormatError("expected {\"ref\": id}");
    std::string id = j.at("ref").get<std::string>();
    std::string type = j.value("component", std::string());
    if constexpr (std::is_same_v<T, GameObject>) {
      out = r.Object(id);
    } else {
      Object* o = r.ComponentOf(id, type);
      T* t = dynamic_cast<T*>(o);
      if (!t && type.empty()) {
        // The first component of the object that has the field's type.
        t = FirstOfType(r.Object(id));
      }
      out = t;
    }
  }
  static T* FirstOfType(GameObject* go);
};

// Registration helper passed to KT_COMPONENT_FIELDS bodies.
template <typename T>
class ComponentFields {
 public:
  explicit ComponentFields(ComponentType& type) : type_(type) {}

  template <typename M, typename C>
  ComponentFields& Field(const std::string& name, M C::*member) {
    static_assert(std::is_base_of_v<C, T>);
    type_.fields.push_back({name, [member, name](Component& c, const nlohmann::json& j, const RefResolver& r) {
                              auto& obj = dynamic_cast<T&>(c);
                              try {
                                FieldCodec<M>::Read(j, static_cast<C&>(obj).*member, r);
                              } catch (const nlohmann::json::exception& e) {
                                throw FormatError("field \"" + name + "\": " + e.what());
                              }
                            }});
    return *this;
  }
  // A field read by a function of the component (records with custom layouts).
  ComponentFields& Custom(const std::string& name, std::function<void(T&, const nlohmann::json&, const RefResolver&)> fn) {
    type_.fields.push_back({name, [fn](Component& c, const nlohmann::json& j, const RefResolver& r) {
                              fn(dynamic_cast<T&>(c), j, r);
                            }});
    return *this;
  }
  // The fields registered for a base class so far. Registrations run in static
  // initialisation: a base registered in another source file may not have run
  // yet, so prefer a shared helper that registers the base's fields on both.
  template <typename B>
  ComponentFields& Inherit();
  ComponentFields& Name(const std::string& name);

 private:
  ComponentType& type_;
};

template <typename T>
const ComponentType& TypeOf();

namespace detail {
template <typename T>
ComponentType& MakeEntry() {
  ComponentType& e = ComponentRegistry::Entry(std::type_index(typeid(T)), FullTypeName<T>());
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
    if (!e.create) e.create = [] { return std::unique_ptr<Component>(new T()); };
  }
  if constexpr (std::is_copy_constructible_v<T> && !std::is_abstract_v<T>) {
    if (!e.clone) e.clone = [](const Component& c) { return std::unique_ptr<Component>(new T(dynamic_cast<const T&>(c))); };
  }
  return e;
}
}  // namespace detail

template <typename T>
const ComponentType& TypeOf() {
  static ComponentType& entry = detail::MakeEntry<T>();
  return entry;
}

template <typename T>
template <typename B>
ComponentFields<T>& ComponentFields<T>::Inherit() {
  const ComponentType& base = TypeOf<B>();
  for (auto& f : base.fields) type_.fields.push_back(f);
  return *this;
}

template <typename T>
ComponentFields<T>& ComponentFields<T>::Name(const std::string& name) {
  // The scene-data name becomes the type's name; the C++ name stays an alias.
  ComponentRegistry::Alias(name, type_);
  type_.name = name;
  return *this;
}

// Registers T's fields at start-up. Usage:
//   KT_COMPONENT_FIELDS(MyComponent) { t.Field("speed", &MyComponent::speed); }
#define KT_COMPONENT_FIELDS(Type)                                                         \
  static void kt_fields_##Type(::kt::ComponentFields<Type>& t);                           \
  [[maybe_unused]] static const bool kt_fields_registered_##Type = [] {                   \
    ::kt::ComponentFields<Type> f(const_cast<::kt::ComponentType&>(::kt::TypeOf<Type>())); \
    kt_fields_##Type(f);                                                                  \
    return true;                                                                          \
  }();                                                                                    \
  static void kt_fields_##Type([[maybe_unused]] ::kt::ComponentFields<Type>& t)

}  // namespace kt
#pragma GCC visibility pop
