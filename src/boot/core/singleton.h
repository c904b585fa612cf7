// Single-instance manager components, and the objects kept alive across scene
// loads.
//
// Singleton<T> (T derives from Singleton<T>): Instance() finds the one active T
// in the loaded scenes, or builds it from T's resource template, or creates an
// empty object for it; duplicates that scenes bring along are destroyed in their
// creation step; a T whose `Persistent` is set survives scene loads through
// PersistentObjectManager. Subclasses that override Awake (the creation step) or
// OnDestroy (the destruction step) call the base first. Main thread only.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "platform/engine/errors.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/resources.h"
#include "platform/engine/type_name.h"
#pragma GCC visibility push(default)

// Names the template in the application's resources from which a singleton is
// built. A class carries it as a static member:
//   static inline const ResourceTemplateAttribute ResourceTemplate{"UIRoot"};
struct ResourceTemplateAttribute {
  ResourceTemplateAttribute() = default;
  explicit ResourceTemplateAttribute(std::string name) : Name(std::move(name)), has_name(true) {}
  std::string Name;
  bool has_name = false;  // false: constructed without a name ("none")
};

template <typename T>
concept HasResourceTemplate = requires {
  { T::ResourceTemplate } -> std::convertible_to<const ResourceTemplateAttribute&>;
};

template <typename T>
const ResourceTemplateAttribute* ResourceTemplateOf() {
  if constexpr (HasResourceTemplate<T>) {
    return &T::ResourceTemplate;
  } else {
    return nullptr;
  }
}

class PersistentObjectManager {
 public:
  // Keeps `go` (with its children) across scene loads and records it.
  static void MarkPersistent(kt::GameObject* go);
  // Destroys every recorded object that still exists, then forgets them all.
  static void DestroyAll();
  // Sets the visibility flags of every recorded object that still exists.
  static void ChangeFlag(kt::HideFlags flag);
  static const std::vector<kt::Ref<kt::GameObject>>& Objects() { return _persistentObjects; }

 private:
  static inline std::vector<kt::Ref<kt::GameObject>> _persistentObjects;
};

template <typename T>
class Singleton : public kt::Component {
 public:
  // Set in the scene data: the instance survives scene loads.
  bool Persistent = false;

  static T* Instance() {
    if (!instantiated_) CreateInstance();
    return _instance.get();
  }
  static bool Instantiated() { return instantiated_; }
  static bool Destroyed() { return destroyed_; }
  // Does nothing; `T::Instance()->Touch()` makes sure the instance exists.
  void Touch() {}

 protected:
  Singleton() = default;
  Singleton(const Singleton&) = default;

  // Creation step.
  void Awake() override {
    if (_instance) {
      if (Persistent) PersistentObjectManager::MarkPersistent(gameObject());
      if (!_instance.Is(static_cast<T*>(this))) kt::Destroy(gameObject());
    } else if (Persistent) {
      CreateInstance();
      PersistentObjectManager::MarkPersistent(gameObject());
    }
  }

  // Destruction step.
  void OnDestroy() override {
    destroyed_ = true;
    instantiated_ = false;
    if (_instance && !_instance.Is(static_cast<T*>(this))) return;
    _instance = nullptr;
    destroyed_ = false;
  }

 private:
  static void CreateInstance() {
    if (destroyed_) return;
    auto found = kt::FindObjectsOfType<T>();
    if (!found.empty()) {
      if (found.size() > 1) {
        kt::Log::Warning("There is more than one instance of Singleton of type \"" + kt::FullTypeName<T>() +
                         "\". Keeping the first one. Destroying the others.");
        for (size_t i = 1; i < found.size(); ++i) kt::Destroy(found[i]->gameObject());
      }
      _instance = found.front();
      found.front()->gameObject()->SetActive(true);
    } else {
      const ResourceTemplateAttribute* attr = ResourceTemplateOf<T>();
      kt::GameObject* go = nullptr;
      if (attr && !attr->Name.empty()) {
        kt::GameObject* tmpl = kt::Resources::Load(attr->Name);
        if (!tmpl)
          throw kt::InvalidOperationError("Singleton: no template named \"" + attr->Name +
                                          "\" in the application's resources for type " + kt::FullTypeName<T>());
        go = kt::Instantiate(tmpl);
        go->SetName(attr->Name);
      } else {
        go = kt::GameObject::Create(kt::FullTypeName<T>());
      }
      if (!_instance) {
        T* c = go->GetComponent<T>();
        if (!c) c = go->AddComponent<T>();
        _instance = c;
      }
    }
    instantiated_ = true;
    destroyed_ = false;
  }

  static inline kt::Ref<T> _instance;
  static inline bool instantiated_ = false;
  static inline bool destroyed_ = false;
};

namespace Kelto {

// Holds the routines started through StaticRoutineRunner.
class RoutineHolder : public kt::Component {};

// Runs stepwise routines for code that has no scene object of its own.
class StaticRoutineRunner {
 public:
  static kt::RoutineHandle StartRoutine(kt::Routine routine);
  static RoutineHolder* Runner();

 private:
  static inline kt::Ref<RoutineHolder> runner_;
};

}  // namespace Kelto
#pragma GCC visibility pop
