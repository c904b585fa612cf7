// The scene service for the downloaded code: scenes load from their bundles
// ("scenes/" + name) through the engine-side bundle loader; one bundle load at a
// time is shared by every caller; additive scenes unload; a scene can become the
// only one open.
#pragma once

#include <memory>
#include <string>

#include "boot/core/singleton.h"
#include "platform/bundles/asset_bundles.h"
#pragma GCC visibility push(default)

namespace Kelto::Manager {

class KTSceneManager : public Singleton<KTSceneManager> {
 public:
  // The bundle scene load in progress, shared by all callers; none when idle.
  std::shared_ptr<kt::BundleOperation> _startSceneYield;

  static void LoadLevel(const std::string& scene);
  static void LoadLevelInternal(const std::string& scene);
  void LoadScene(const std::string& loadSceneName);
  kt::Routine LoadSceneAsync(std::string loadSceneName, bool isAdditive);
  kt::Routine LoadSceneAsyncInternal(std::string loadSceneName, bool isAdditive);
  void UnloadScene(const std::string& unloadSceneName);
  void MoveToScene(const std::string& sceneName);
  void ForceRemoveOtherScene();
};

}  // namespace Kelto::Manager
#pragma GCC visibility pop
