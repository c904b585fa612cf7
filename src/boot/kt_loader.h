// The preload scene's hand-over to the downloaded code: KTLoader waits until the
// preload scene is active, has the script manager load the code modules, and
// binds a KTSceneLoader to the downloaded entry class, which then receives
// exactly "InitTrans" and "Awake". Opened with no asset loader alive (not after a
// launcher run), the preload scene sends the user to the launcher instead.
#pragma once

#include <string>

#include "boot/core/singleton.h"
#include "codehost/scripte_instance.h"
#include "platform/engine/application.h"
#pragma GCC visibility push(default)

// Binds to the entry class only when told to: its own lifecycle forwards nothing.
class KTSceneLoader : public ScripteInstance {
 public:
  // Sets the class and runs the bridge's creation forwarding ("InitTrans", "Awake").
  void Init(const std::string& name) {
    scriptName = name;
    ScripteInstance::Awake();
  }

 protected:
  void Awake() override {}
  void Start() override {}
  void OnEnable() override {}
  void OnDisable() override {}
  void OnGUI() override {}
  void OnDestroy() override {}
};

namespace Kelto {

class KTLoader : public Singleton<KTLoader> {
 public:
  std::string m_ScriptName;
  kt::Ref<KTSceneLoader> m_ScriptInstance;

  void ForceClearCodeLib();

 protected:
  void Awake() override;
  void Start() override;

 private:
  kt::Routine StartRoutine_();
};

}  // namespace Kelto

// Restarts the shell from the launcher: every persistent object goes, then the
// launcher scene loads again.
class KTSceneDelete : public kt::Component {
 protected:
  void Awake() override;
  void Start() override;
};

// Holds a scene in one screen orientation, re-applying it every 0.1 s until the
// screen reports it.
class ForceSceneOrientation : public kt::Component {
 public:
  bool autoRotateToPortrait = false;
  bool autoRotateToPortraitUpsideDown = false;
  bool autoRotateToLandscapeLeft = true;
  bool autoRotateToLandscapeRight = true;
  kt::ScreenOrientation orientation = kt::ScreenOrientation::LandscapeLeft;

  void ForceScreen();

 protected:
  void Start() override;
};
#pragma GCC visibility pop
