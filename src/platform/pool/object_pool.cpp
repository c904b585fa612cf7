// Named object pools over the engine's Instantiate, activation and liveness.
#include "platform/pool/object_pool.h"

#include <algorithm>
#include <utility>

#include "platform/engine/component_type.h"
#include "platform/engine/log.h"

namespace kt {
namespace {
// Built on first use, so whichever caller comes first finds it ready.
std::unordered_map<std::string, Ref<ObjectPool>>& Registry() {
  static std::unordered_map<std::string, Ref<ObjectPool>> pools;
  return pools;
}
}  // namespace

ObjectPool* ObjectPool::Find(const std::string& name) {
  auto& pools = Registry();
  auto it = pools.find(name);
  if (it == pools.end()) return nullptr;
  if (!it->second) {
    pools.erase(it);
    return nullptr;
  }
  return it->second.get();
}

ObjectPool* ObjectPool::Create(const std::string& name, Transform* parent) {
  GameObject* go = GameObject::Create(name, parent);
  auto* pool = go->AddComponent<ObjectPool>();
  // An Awake that ran before this line found an empty name and registered nothing, so this call
  // does the registering.
  pool->SetPoolName(name);
  return pool;
}

void ObjectPool::SetPoolName(const std::string& name) {
  if (name == pool_name_ && registered_) return;
  // Must run before pool_name_ changes, since it looks up the registry entry by the old name.
  Unregister();
  pool_name_ = name;
  // A template keeps the name without registering; a copy made from it takes the name through the
  // copy constructor, with registered_ false, and registers in Awake.
  if (Alive() && gameObject() && !gameObject()->IsTemplate()) Register();
}

void ObjectPool::Awake() { Register(); }
void ObjectPool::OnDestroy() { Unregister(); }

void ObjectPool::Register() {
  if (pool_name_.empty()) return;
  auto& slot = Registry()[pool_name_];
  if (slot && slot.get() != this)
    Log::Warning(fmt::format("ObjectPool: a second pool named \"{}\" replaces the first", pool_name_));
  slot = this;
  registered_ = true;
}

void ObjectPool::Unregister() {
  if (!registered_) return;
  registered_ = false;
  auto& pools = Registry();
  auto it = pools.find(pool_name_);
  // After a second pool has taken the name, the entry belongs to that one and must survive the end
  // of this one.
  if (it != pools.end() && it->second.Is(this)) pools.erase(it);
}

GameObject* ObjectPool::Spawn(const GameObject* original, Transform* parent) {
  if (!IsAlive(original)) return nullptr;
  const std::int64_t tid = original->InstanceId();
  GameObject* go = nullptr;
  if (auto it = free_.find(tid); it != free_.end()) {
    auto& queue = it->second;
    while (!queue.empty() && !go) {
      Free f = std::move(queue.front());
      queue.pop_front();
      // Runs for a destroyed copy as well, so held_ and free_ drop it together; the loop then
      // tries the next.
      held_.erase(f.id);
      go = f.object.get();  // null when destroyed while held
    }
  }
  if (go) {
    Transform* node = go->transform();
    const Transform* from = original->transform();
    node->SetParent(parent, false);
    node->SetAsLastSibling();
    // Placement comes after reparenting and before activation, so OnEnable code sees the final
    // position.
    node->SetLocalPosition(from->localPosition());
    node->SetLocalRotation(from->localRotation());
    node->SetLocalScale(from->localScale());
    go->SetActive(true);
  } else {
    go = Instantiate(original, parent);
    if (!go) return nullptr;
    go->SetActive(true);
  }
  if (!IsAlive(go)) return nullptr;  // a component's OnEnable may destroy it
  PruneIfGrown();
  spawned_[go->InstanceId()] = Entry{tid, go->life()};
  return go;
}

bool ObjectPool::Despawn(GameObject* object, bool reparent) {
  if (!IsAlive(object)) return false;
  const std::int64_t id = object->InstanceId();
  // A held object is no longer in spawned_, so going on would overwrite its held_ entry with
  // template id 0.
  if (held_.count(id)) return false;
  std::int64_t tid = 0;
  if (auto it = spawned_.find(id); it != spawned_.end()) {
    tid = it->second.template_id;
    spawned_.erase(it);
  }
  object->SetActive(false);
  // Deactivating may run component code that destroys the object, hence the repeated liveness
  // tests; the call still counts as a success then.
  if (reparent && IsAlive(object)) object->transform()->SetParent(transform(), false);
  if (!IsAlive(object)) return true;
  PruneIfGrown();
  held_[id] = Entry{tid, object->life()};
  // Id 0 marks an object this pool did not hand out: it is held but gets no place in the reuse
  // queue.
  if (tid) free_[tid].push_back(Free{id, object});
  return true;
}

bool ObjectPool::IsDespawned(const GameObject* object) const {
  return IsAlive(object) && held_.count(object->InstanceId()) > 0;
}

bool ObjectPool::IsSpawned(const GameObject* object) const {
  return IsAlive(object) && spawned_.count(object->InstanceId()) > 0;
}

// Copies destroyed with their parents (a table closing) never come back to the
// pool; forget them once the books have grown, so long sessions stay flat.
void ObjectPool::PruneIfGrown() {
  if (spawned_.size() + held_.size() < prune_at_) return;
  auto dead = [](const auto& kv) { return !kv.second.life->alive; };
  std::erase_if(spawned_, dead);
  std::erase_if(held_, dead);
  for (auto& [tid, queue] : free_)
    queue.erase(std::remove_if(queue.begin(), queue.end(), [](const Free& f) { return !f.object; }), queue.end());
  std::erase_if(free_, [](const auto& kv) { return kv.second.empty(); });
  // Doubling the threshold spreads the cost of the full scan: with 100 live entries left, the next
  // one waits until there are 200; with 10 left, 64.
  prune_at_ = std::max<size_t>(64, 2 * (spawned_.size() + held_.size()));
}

KT_COMPONENT_FIELDS(ObjectPool) {
  t.Custom("poolName", [](ObjectPool& p, const nlohmann::json& j, const RefResolver&) {
    p.SetPoolName(j.get<std::string>());
  });
}

}  // namespace kt
