/*
 * Keeps the list of objects that outlive scene loads, and a lazily created object that runs
 * routines for code without one of its own. The list holds Refs, so entries whose object is gone
 * are skipped.
 */
#include "boot/core/singleton.h"

void PersistentObjectManager::MarkPersistent(kt::GameObject* go) {
  if (!go || !go->Alive()) return;
  kt::DontDestroyOnLoad(go);
  _persistentObjects.emplace_back(go);
}

void PersistentObjectManager::DestroyAll() {
  // The list is emptied before anything is destroyed, so destruction code that marks objects
  // cannot disturb this loop.
  auto list = std::move(_persistentObjects);
  _persistentObjects.clear();
  for (auto& ref : list)
    if (kt::GameObject* go = ref.get()) kt::Destroy(go);
}

void PersistentObjectManager::ChangeFlag(kt::HideFlags flag) {
  for (auto& ref : _persistentObjects)
    if (kt::GameObject* go = ref.get()) go->hideFlags = flag;
}

namespace Kelto {

RoutineHolder* StaticRoutineRunner::Runner() {
  if (!runner_) {
    // Holders left over from an earlier runner are removed first, leaving the new one as the only
    // holder.
    for (RoutineHolder* stale : kt::FindObjectsOfType<RoutineHolder>(true)) {
      kt::Log::Info(stale->gameObject()->name());
      kt::Destroy(stale->gameObject());
    }
    kt::GameObject* go = kt::GameObject::Create("StaticRoutineRunner");
    kt::DontDestroyOnLoad(go);
    runner_ = go->AddComponent<RoutineHolder>();
  }
  return runner_.get();
}

kt::RoutineHandle StaticRoutineRunner::StartRoutine(kt::Routine routine) {
  return Runner()->StartRoutine(std::move(routine));
}

}  // namespace Kelto
