// Element: the base of every participant of the MVC framework (applications,
// models, views, controllers), a component on a node of the scene tree. It finds
// its application, sends notifications through it, writes gated log lines and
// offers the cached lookups the framework's users rely on.
//
// Contract:
//  - app() binds the element to the first active application (in the engine's
//    object order) whose active subtree holds it, else to the first active
//    application at all; the binding stays until that application is destroyed.
//  - Notify without an application does nothing; Log without one writes nothing.
//  - Lookups that take a key cache their answer in the element's store; a cached
//    entry is returned as it is (a cached null too), and one of another type
//    than asked for throws kt::InvalidCastError. Store entries never expire.
//  - Main thread only. Notifications are delivered synchronously (see
//    base_application.h), so anything may have been destroyed when Notify returns.
//
// Relies on the engine (components, scene tree, FindObjectsOfType) and kt::Value.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <type_traits>

#include "mvc/fwd.h"
#include "platform/engine/errors.h"
#include "platform/engine/game_object.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

// (p_event, p_target, p_data): the shape of a notification, offered to downloaded
// code. The framework itself never calls one.
using NotificationCallback =
    std::function<void(const std::string& p_event, kt::Object* p_target, const kt::ValueArray& p_data)>;

// Base of plain data records. Records derive from kt::SharedObject, so a payload
// holding a record (kt::Value::Shared) converts to its base classes.
class MVCData : public kt::SharedObject {};

namespace detail {
// "Frameworks.MVC.Element" from the C++ type of the object, "" for null.
std::string TypeText(const kt::Object* object);
template <typename T>
T* ConvertOrThrow(kt::Object* object) {
  if (!object) return nullptr;
  if (auto* t = dynamic_cast<T*>(object)) return t;
  throw kt::InvalidCastError("Cannot convert " + TypeText(object) + " to " + kt::DisplayTypeName(typeid(T)));
}
}  // namespace detail

template <>
class Element<void> : public kt::Component {
 public:
  // The element's application (see the file comment); null when the scene has none.
  BaseApplication<>* app();

  // Sends (p_event, this, p_data) through the application.
  void Notify(const std::string& p_event, kt::ValueArray p_data = {});
  // The same after p_delay seconds of scaled time.
  void Notify(float p_delay, const std::string& p_event, kt::ValueArray p_data = {});

  // Walks this node and its descendants in pre-order, children by index (the
  // count read again after each child); a false answer skips the node's children.
  void Traverse(const std::function<bool(kt::Transform*)>& p_callback);

  // Writes "<ClassName>> p_msg" at info level when the application's verbose is
  // at least p_verbose.
  void Log(const std::string& p_msg, int p_verbose = 0);

  // ---- lookups (T: a component class or an interface that components implement)

  // p_var if alive; else the first active T in the scene (p_global) or on this
  // node and its descendants.
  template <typename T>
  T* Assert(const kt::Ref<T>& p_var, bool p_global = false) {
    if (T* v = p_var.get()) return v;
    return p_global ? kt::FindObjectOfType<T>() : GetComponentInChildren<T>();
  }
  template <typename T>
  T* Assert(T* p_var, bool p_global = false) {
    return Assert<T>(kt::Ref<T>(p_var), p_global);
  }
  // The same search, cached under p_key.
  template <typename T>
  T* Assert(const std::string& p_key, bool p_global = false) {
    T* cached = nullptr;
    if (Cached<T>(p_key, cached)) return cached;
    return Store<T>(p_key, Assert<T>(kt::Ref<T>(), p_global));
  }

  // With p_global, first the application of type T that holds this element (the
  // search of app()); then, or without p_global, as Assert.
  template <typename T>
  T* AssertApplication(const kt::Ref<T>& p_var, bool p_global = false) {
    if (p_global) {
      kt::Component* found = FindApplicationHolding([](kt::Component* a) { return dynamic_cast<T*>(a) != nullptr; });
      if (found) return dynamic_cast<T*>(found);
    }
    return Assert<T>(p_var, p_global);
  }
  template <typename T>
  T* AssertApplication(T* p_var, bool p_global = false) {
    return AssertApplication<T>(kt::Ref<T>(p_var), p_global);
  }

  // The T on this node, cached under p_key.
  template <typename T>
  T* AssertLocal(const std::string& p_key) {
    T* cached = nullptr;
    if (Cached<T>(p_key, cached)) return cached;
    return Store<T>(p_key, GetComponent<T>());
  }
  // p_var if alive, else the T on this node; cached under p_store when it is not empty.
  template <typename T>
  T* AssertLocal(const kt::Ref<T>& p_var, const std::string& p_store = "") {
    T* cached = nullptr;
    if (!p_store.empty() && Cached<T>(p_store, cached)) return cached;
    T* v = p_var ? p_var.get() : GetComponent<T>();
    return p_store.empty() ? v : Store<T>(p_store, v);
  }
  template <typename T>
  T* AssertLocal(T* p_var, const std::string& p_store = "") {
    return AssertLocal<T>(kt::Ref<T>(p_var), p_store);
  }

  // The first T on this node or its ancestors, cached under p_key.
  template <typename T>
  T* AssertParent(const std::string& p_key) {
    T* cached = nullptr;
    if (Cached<T>(p_key, cached)) return cached;
    return Store<T>(p_key, GetComponentInParent<T>());
  }
  template <typename T>
  T* AssertParent(const kt::Ref<T>& p_var, const std::string& p_store = "") {
    T* cached = nullptr;
    if (!p_store.empty() && Cached<T>(p_store, cached)) return cached;
    T* v = p_var ? p_var.get() : GetComponentInParent<T>();
    return p_store.empty() ? v : Store<T>(p_store, v);
  }
  template <typename T>
  T* AssertParent(T* p_var, const std::string& p_store = "") {
    return AssertParent<T>(kt::Ref<T>(p_var), p_store);
  }

  // The cached entry under p_store, or p_value, which is then stored.
  template <typename T>
  T* AssertCache(const std::string& p_store, T* p_value) {
    T* cached = nullptr;
    if (Cached<T>(p_store, cached)) return cached;
    return Store<T>(p_store, p_value);
  }
  // The same for any value (numbers, texts, shared records).
  kt::Value AssertCache(const std::string& p_store, kt::Value p_value);

  // Steps from this node to the direct child named by each "."-separated part of
  // p_path; the T on the node reached, null as soon as a step finds no child.
  // T may be kt::GameObject (the node's object itself).
  template <typename T>
  T* Find(const std::string& p_path) {
    kt::Transform* node = FindPath(p_path);
    if (!node) return nullptr;
    if constexpr (std::is_same_v<T, kt::GameObject>) {
      return node->gameObject();
    } else {
      return node->GetComponent<T>();
    }
  }
  // Find, cached under p_path.
  template <typename T>
  T* AssertFind(const std::string& p_path) {
    T* cached = nullptr;
    if (Cached<T>(p_path, cached)) return cached;
    return Store<T>(p_path, Find<T>(p_path));
  }

  // This element as a T; kt::InvalidCastError when it is not one.
  template <typename T>
  T* Cast() {
    return detail::ConvertOrThrow<T>(this);
  }

 protected:
  // The application as a component, for the typed accessors of the derived forms.
  kt::Component* AppComponent();
  // The first active application accepted by `accept` whose active subtree
  // holds this element, or null.
  kt::Component* FindApplicationHolding(const std::function<bool(kt::Component*)>& accept);

  kt::Ref<BaseApplication<>> m_app;
  std::map<std::string, kt::Value> _store;

 private:
  template <typename T>
  bool Cached(const std::string& key, T*& out) {
    auto it = _store.find(key);
    if (it == _store.end()) return false;
    if (it->second.IsNull()) {
      out = nullptr;
      return true;
    }
    out = it->second.template As<T>();
    if (!out)
      throw kt::InvalidCastError("Cannot convert the " + it->second.TypeName() + " cached under \"" + key + "\" to " +
                                 kt::DisplayTypeName(typeid(T)));
    return true;
  }
  template <typename T>
  T* Store(const std::string& key, T* value) {
    _store[key] = kt::Value(dynamic_cast<kt::Object*>(value));
    return value;
  }
  kt::Transform* FindPath(const std::string& path) const;
};

// Element<T>: app() typed as T (null stays null; an application of another type
// throws kt::InvalidCastError).
template <typename T>
class Element : public Element<> {
 public:
  T* app() { return detail::ConvertOrThrow<T>(AppComponent()); }
};

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
