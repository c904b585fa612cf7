/*
 * Loads, activates and unloads scenes on behalf of callers that hold only a scene name. LoadScene
 * skips scenes that are already loaded and starts LoadSceneAsync as a routine, which keeps the
 * running bundle operation in _startSceneYield so that callers arriving meanwhile wait on it.
 * MoveToScene makes a loaded scene active and then clears out the rest, so the target has to be
 * loaded beforehand.
 */
#include "boot/kt_scene_manager.h"

#include "platform/engine/log.h"
#include "platform/engine/scene.h"

namespace Kelto::Manager {

void KTSceneManager::LoadLevel(const std::string& scene) {
  // With no manager instance the request is dropped.
  if (KTSceneManager* m = Instance()) m->LoadScene(scene);
}

void KTSceneManager::LoadLevelInternal(const std::string& scene) {
  kt::SceneManager::LoadScene(scene, kt::LoadSceneMode::Single);
}

void KTSceneManager::LoadScene(const std::string& loadSceneName) {
  if (kt::SceneManager::GetSceneByName(loadSceneName).isLoaded()) {
    kt::Log::Info(loadSceneName + " has already loaded !");
    return;
  }
  StartRoutine(LoadSceneAsync(loadSceneName, false));
}

kt::Routine KTSceneManager::LoadSceneAsync(std::string loadSceneName, bool isAdditive) {
  if (!_startSceneYield) _startSceneYield = kt::AssetBundles::LoadSceneAsync("scenes/" + loadSceneName, loadSceneName, isAdditive);
  // The local copy keeps the operation alive for this waiter after another waiter has cleared the
  // shared slot.
  auto load = _startSceneYield;
  co_await load;
  _startSceneYield = nullptr;
}

kt::Routine KTSceneManager::LoadSceneAsyncInternal(std::string loadSceneName, bool isAdditive) {
  auto op = kt::SceneManager::LoadSceneAsync(loadSceneName,
                                             isAdditive ? kt::LoadSceneMode::Additive : kt::LoadSceneMode::Single);
  co_await op;
}

void KTSceneManager::UnloadScene(const std::string& unloadSceneName) {
  kt::Scene scene = kt::SceneManager::GetSceneByName(unloadSceneName);
  if (!scene.isLoaded()) {
    kt::Log::Info(unloadSceneName + " does not loaded !");
    return;
  }
  if (scene == kt::SceneManager::GetActiveScene()) {
    kt::Log::Warning("Unloading the active scene would destroy its objects; make another scene active first.");
    return;
  }
  // The name is a by-value parameter, so the routine owns it across the frame wait.
  auto later = [](std::string name) -> kt::Routine {
    co_await kt::NextFrame{};
    kt::SceneManager::UnloadSceneAsync(name);
  };
  StartRoutine(later(unloadSceneName));
}

void KTSceneManager::MoveToScene(const std::string& sceneName) {
  kt::Scene scene = kt::SceneManager::GetSceneByName(sceneName);
  if (!scene.IsValid()) {
    kt::Log::Info(sceneName + " is not valid !");
    return;
  }
  kt::SceneManager::SetActiveScene(scene);
  // Has to follow SetActiveScene, because the removal spares only the active scene.
  ForceRemoveOtherScene();
}

void KTSceneManager::ForceRemoveOtherScene() {
  kt::Scene active = kt::SceneManager::GetActiveScene();
  for (int i = 0; i < kt::SceneManager::sceneCount(); ++i) {
    kt::Scene s = kt::SceneManager::GetSceneAt(i);
    if (s != active) kt::SceneManager::UnloadSceneAsync(s);
  }
}

}  // namespace Kelto::Manager
