// ViewSerializableContainer: named references to the parts of a screen (scene
// objects or components), set in the scene data, so that code finds them by a
// short key instead of walking the node tree.
//
// The key map is built once (CheckAndInit): when the container is created, or
// earlier by the first lookup that needs it. Bad entries are reported once, at
// warning level, and left out: "<node> entity missing key!", "<node> entity
// <key> undefined target!" (no targets; tested before the duplicate test) and
// "<node> duplicated entity <key>!" (the first entry with a key stays). Typed
// lookups that meet a live element of another type log, at error level,
// "Can't cast T from source to destination" (that literal text) and leave it out.
//
// In the scene data a target is {"ref": id} for the scene object itself, or
// {"ref": id, "component": type} for one of its components ("kt.RectTransform"
// for its layout node). Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/game_object.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

enum class EntityType : std::int32_t { OBJECT = 0, ARRAY = 1 };

// One entry: a key and its targets. `entityType` is recorded, never used by a lookup.
struct Entity {
  std::string key;
  EntityType entityType = EntityType::OBJECT;
  std::vector<kt::Ref<kt::Object>> targets;
};

class ViewSerializableContainer : public kt::Component {
 public:
  using Targets = std::vector<kt::Ref<kt::Object>>;

  ViewSerializableContainer() = default;
  // A copy (Instantiate) gets its own entries, whose targets inside the copied
  // tree point at the copies, and builds its map again when it is created.
  ViewSerializableContainer(const ViewSerializableContainer& o);

  // Entries as set in the scene data; null entries are skipped.
  std::vector<std::shared_ptr<Entity>> m_Entities;

  // The map as built so far (see the file comment): these do not build it.
  std::vector<std::string> Keys() const;
  std::vector<std::shared_ptr<Entity>> Values() const;
  // The entry under `key`; a missing key throws kt::ArgumentError.
  const std::shared_ptr<Entity>& operator[](const std::string& key) const;
  // Stores an entry under `key`, replacing any entry there.
  void Set(const std::string& key, std::shared_ptr<Entity> entity);

  // The targets of the entry, or null when the key is absent or its entry null.
  const Targets* GetItems(const std::string& key);
  // The first target, or null when there is none (or it is destroyed).
  kt::Object* GetItem(const std::string& key);
  // GetItem as a T; a missing one or one of another type logs the cast error.
  template <typename T>
  T* GetItem(const std::string& key) {
    T* t = dynamic_cast<T*>(GetItem(key));
    if (!t) LogCastError();
    return t;
  }
  // Every live target that is a T, in order; each live one of another type logs
  // the cast error, destroyed ones are skipped silently.
  template <typename T>
  std::vector<T*> GetItems(const std::string& key) {
    std::vector<T*> out;
    if (const Targets* all = GetItems(key))
      for (const auto& ref : *all) {
        kt::Object* o = ref.get();
        if (!o) continue;
        if (T* t = dynamic_cast<T*>(o)) {
          out.push_back(t);
        } else {
          LogCastError();
        }
      }
    return out;
  }
  // The T on the node of GetItem: the object itself or, for a component, the
  // object that carries it.
  template <typename T>
  T* GetItemComponent(const std::string& key) {
    kt::Object* o = GetItem(key);
    if (auto* go = dynamic_cast<kt::GameObject*>(o)) return go->GetComponent<T>();
    if (auto* c = dynamic_cast<kt::Component*>(o)) return c->GetComponent<T>();
    return nullptr;
  }
  // The T of each live target that is a scene object or a layout node and
  // carries one; other components are left out.
  template <typename T>
  std::vector<T*> GetItemsComponent(const std::string& key) {
    std::vector<T*> out;
    if (const Targets* all = GetItems(key))
      for (const auto& ref : *all) {
        kt::GameObject* node = NodeOf(ref.get());
        if (T* t = node ? node->GetComponent<T>() : nullptr) out.push_back(t);
      }
    return out;
  }

  void CheckAndInit();

 protected:
  void Awake() override;

 private:
  static void LogCastError();
  // The object itself, or the object of a layout node; null for anything else.
  static kt::GameObject* NodeOf(kt::Object* o);

  std::map<std::string, std::shared_ptr<Entity>> m_Map;
  bool _isInited = false;
};

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
