// Named object pools: copies of templates handed out under a parent and taken
// back deactivated, so piles of chips and similar props reuse their scene objects
// instead of copying a template for every use.
//
// Contracts:
//  - A pool is a component on its own scene object (its node is where despawned
//    copies may be parked). It is registered under `poolName` while it exists;
//    Find returns null for a name with no live pool. A second pool with the same
//    name replaces the first in the registry (with a warning).
//  - Spawn hands out a despawned copy of the same template when one is held
//    (the longest-held first), else a new copy; either way the object comes out
//    active, as the last child of `parent`, with the template's local position,
//    rotation and scale. Components keep whatever state they had when despawned.
//  - Despawn deactivates the object and holds it; with `reparent` it also moves
//    under the pool's node. Objects the pool did not make can be despawned too;
//    they are held (IsDespawned) but never handed out again.
//  - Held objects destroyed elsewhere are forgotten. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <memory>
#include <unordered_map>

#include "platform/engine/component.h"
#include "platform/engine/game_object.h"

namespace kt {

class ObjectPool : public Component {
 public:
  // The pool registered under `name`, or null.
  static ObjectPool* Find(const std::string& name);
  // A new scene object named `name` carrying a pool registered under that name.
  static ObjectPool* Create(const std::string& name, Transform* parent = nullptr);

  const std::string& poolName() const { return pool_name_; }
  void SetPoolName(const std::string& name);

  GameObject* Spawn(const GameObject* original, Transform* parent);
  Transform* Spawn(const Transform* original, Transform* parent) {
    GameObject* go = original ? Spawn(original->gameObject(), parent) : nullptr;
    return go ? go->transform() : nullptr;
  }
  // Returns false (and does nothing) for a missing object or one already held.
  bool Despawn(GameObject* object, bool reparent = false);
  bool Despawn(Transform* object, bool reparent = false) { return Despawn(object ? object->gameObject() : nullptr, reparent); }
  bool IsDespawned(const GameObject* object) const;
  bool IsDespawned(const Transform* object) const { return object && IsDespawned(object->gameObject()); }
  // Handed out and not taken back.
  bool IsSpawned(const GameObject* object) const;

  int SpawnedCount() const { return static_cast<int>(spawned_.size()); }
  int DespawnedCount() const { return static_cast<int>(held_.size()); }

  ObjectPool() = default;
  ObjectPool(const ObjectPool& o) : Component(o), pool_name_(o.pool_name_) {}

 protected:
  void Awake() override;
  void OnDestroy() override;

 private:
  struct Entry {
    std::int64_t template_id;  // 0: an object the pool did not make
    std::shared_ptr<Liveness> life;
  };
  struct Free {
    std::int64_t id;
    Ref<GameObject> object;
  };
  void Register();
  void Unregister();
  void PruneIfGrown();

  std::string pool_name_;
  bool registered_ = false;
  std::unordered_map<std::int64_t, Entry> spawned_;  // by instance id
  std::unordered_map<std::int64_t, Entry> held_;     // by instance id
  std::unordered_map<std::int64_t, std::deque<Free>> free_;  // reusable copies by template id
  size_t prune_at_ = 64;
};

}  // namespace kt
