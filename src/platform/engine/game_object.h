// Scene objects: a name, an active flag, a scene node and components.
//
// Objects are created into the active scene (or under a parent) and owned by the
// engine; code holds raw pointers within a frame and Ref<T> across frames.
// Templates ("the application's resources", see resources.h) are objects parked
// outside every scene: they get no lifecycle until copied with Instantiate.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/engine/component.h"
#include "platform/engine/component_type.h"
#include "platform/engine/transform.h"
#pragma GCC visibility push(default)

namespace kt {

class Scene;

// Visibility flags of editor-side tools; the engine stores them for code that sets them.
enum class HideFlags : int {
  None = 0,
  HideInHierarchy = 1,
  HideInInspector = 2,
  DontSaveInEditor = 4,
  NotEditable = 8,
  DontSaveInBuild = 16,
  DontUnloadUnusedAsset = 32,
  DontSave = 52,
  HideAndDontSave = 61,
};

class GameObject final : public Object {
 public:
  HideFlags hideFlags = HideFlags::None;

  // A new object in the active scene, or under `parent` (local values zero).
  static GameObject* Create(const std::string& name = "New Game Object", Transform* parent = nullptr);
  // The same with a RectTransform as its node.
  static GameObject* CreateUI(const std::string& name = "New Game Object", Transform* parent = nullptr);

  const std::string& name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  Transform* transform() const { return static_cast<Transform*>(components_.front().get()); }
  RectTransform* rectTransform() const { return transform()->AsRect(); }

  bool activeSelf() const { return active_self_; }
  bool activeInHierarchy() const;
  void SetActive(bool active);
  bool IsTemplate() const;
  Scene scene() const;

  template <typename T, typename... Args>
  T* AddComponent(Args&&... args) {
    static_assert(std::is_base_of_v<Component, T>);
    if constexpr (std::is_same_v<T, RectTransform>) {
      return MakeRect();
    } else {
      auto c = std::make_unique<T>(std::forward<Args>(args)...);
      T* raw = c.get();
      Attach(std::move(c), &TypeOf<T>());
      return raw;
    }
  }
  // By registered type (scene data, downloaded code).
  Component* AddComponent(const ComponentType& type);

  template <typename T>
  T* GetComponent() const {
    for (auto& c : components_)
      if (!c->destroying_)
        if (auto* t = dynamic_cast<T*>(c.get())) return t;
    return nullptr;
  }
  template <typename T>
  std::vector<T*> GetComponents() const {
    std::vector<T*> out;
    for (auto& c : components_)
      if (!c->destroying_)
        if (auto* t = dynamic_cast<T*>(c.get())) out.push_back(t);
    return out;
  }
  // This object first, then descendants depth first.
  template <typename T>
  T* GetComponentInChildren(bool include_inactive = false) const {
    if (include_inactive || activeInHierarchy())
      if (auto* t = GetComponent<T>()) return t;
    for (auto* child : transform()->children())
      if (auto* t = child->gameObject()->GetComponentInChildren<T>(include_inactive)) return t;
    return nullptr;
  }
  template <typename T>
  std::vector<T*> GetComponentsInChildren(bool include_inactive = false) const {
    std::vector<T*> out;
    CollectInChildren(out, include_inactive);
    return out;
  }
  // This object first, then its ancestors.
  template <typename T>
  T* GetComponentInParent() const {
    for (Transform* t = transform(); t; t = t->parent())
      if (auto* c = t->gameObject()->GetComponent<T>()) return c;
    return nullptr;
  }

  // Components in their order on the object (the node first).
  std::vector<Component*> components() const;
  int componentCount() const { return static_cast<int>(components_.size()); }

 private:
  friend class World;
  friend class Component;
  GameObject() = default;
  GameObject(const GameObject&) = delete;

  void Attach(std::unique_ptr<Component> c, const ComponentType* type);
  RectTransform* MakeRect();
  template <typename T>
  void CollectInChildren(std::vector<T*>& out, bool include_inactive) const {
    if (include_inactive || activeInHierarchy())
      for (auto* t : GetComponents<T>()) out.push_back(t);
    for (auto* child : transform()->children()) child->gameObject()->CollectInChildren(out, include_inactive);
  }

  std::string name_;
  bool active_self_ = true;
  int scene_ = 0;  // scene handle of the root's scene
  std::vector<std::unique_ptr<Component>> components_;
};

template <typename T>
T* Component::GetComponent() const {
  return game_object_->GetComponent<T>();
}
template <typename T>
T* Component::GetComponentInParent() const {
  return game_object_->GetComponentInParent<T>();
}
template <typename T>
T* Component::GetComponentInChildren(bool include_inactive) const {
  return game_object_->GetComponentInChildren<T>(include_inactive);
}

// Destroys a scene object with its children, or one component. Null and
// already destroyed objects are ignored.
void Destroy(GameObject* object);
void Destroy(Component* component);
template <typename T>
void Destroy(const Ref<T>& ref) {
  if (T* p = ref.get()) Destroy(p);
}

// Copies a scene object (from a scene or a template) with its children and
// components; references inside the copied tree point at the copies. The copy
// goes under `parent` (local values kept) or, without one, to the root of the
// active scene.
GameObject* Instantiate(const GameObject* original, Transform* parent = nullptr, bool world_position_stays = false);
template <typename T>
T* Instantiate(const T* component, Transform* parent = nullptr, bool world_position_stays = false) {
  GameObject* copy = Instantiate(component->gameObject(), parent, world_position_stays);
  // The component at the same position of the copy.
  auto src = component->gameObject()->components();
  auto dst = copy->components();
  for (size_t i = 0; i < src.size() && i < dst.size(); ++i)
    if (src[i] == component) return static_cast<T*>(dst[i]);
  return nullptr;
}

// Keeps a root scene object (and its children) across single scene loads.
void DontDestroyOnLoad(GameObject* object);

// Active components of type T (on objects active in the hierarchy; enabled or
// not) in the loaded scenes, in creation order.
template <typename T>
std::vector<T*> FindObjectsOfType(bool include_inactive = false);
template <typename T>
T* FindObjectOfType(bool include_inactive = false) {
  auto all = FindObjectsOfType<T>(include_inactive);
  return all.empty() ? nullptr : all.front();
}
// First scene object with this name that is active in the hierarchy.
GameObject* FindGameObject(const std::string& name);

namespace detail {
// All live objects of the loaded scenes in creation order (templates excluded).
std::vector<GameObject*> LiveObjects(bool include_inactive);
}  // namespace detail

template <typename T>
std::vector<T*> FindObjectsOfType(bool include_inactive) {
  std::vector<T*> out;
  for (GameObject* go : detail::LiveObjects(include_inactive))
    for (T* c : go->GetComponents<T>()) out.push_back(c);
  return out;
}

}  // namespace kt

namespace kt {
template <typename T>
T* FieldCodec<Ref<T>>::FirstOfType(GameObject* go) {
  return go ? go->GetComponent<T>() : nullptr;
}
}  // namespace kt
#pragma GCC visibility pop
