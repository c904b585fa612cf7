/*
 * Takes the shell from the preload scene into the game module. KTLoader goes back to the launcher
 * if no asset loader exists; otherwise its routine waits for the preload scene, initialises
 * ScriptsManager and passes the entry class name to a KTSceneLoader. KTSceneDelete drops the
 * persistent objects and restarts at the launcher, and ForceSceneOrientation repeats an
 * orientation request until the screen reports it.
 */
#include "boot/kt_loader.h"

#include "boot/core/shell_status.h"
#include "boot/kt_game_scene.h"
#include "codehost/scripts_manager.h"
#include "content/kt_asset_loader_manager.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"

namespace Kelto {

using Common::KTGameScene;

void KTLoader::Awake() {
  kt::Application::SetTargetFrameRate(60);
  kt::Application::SetRunInBackground(true);
  Singleton::Awake();
  if (!Alive() || !gameObject()->Alive()) return;  // a duplicate, destroyed by the base
  // When the loader is not Persistent, the base Awake does not choose an instance, so this
  // Instance() call may be what selects it.
  if (Instance() == this && !kt::FindObjectOfType<AssetManager::KTAssetLoaderManager>())
    kt::SceneManager::LoadScene(KTGameScene::LAUCHER, kt::LoadSceneMode::Single);
}

void KTLoader::Start() { StartRoutine(StartRoutine_()); }

kt::Routine KTLoader::StartRoutine_() {
  kt::Screen::autorotateToPortrait = false;
  kt::Screen::autorotateToPortraitUpsideDown = false;
  kt::Screen::SetOrientation(kt::ScreenOrientation::LandscapeLeft);
  co_await kt::EndOfFrame{};
  for (;;) {
    kt::Scene active = kt::SceneManager::GetActiveScene();
    // Read before the wait below, so one more end of frame always passes between seeing the scene
    // ready and leaving the loop.
    bool ready = active.isLoaded() && active.name() == KTGameScene::PRE_LOAD;
    co_await kt::EndOfFrame{};
    if (ready) break;
  }
  ScriptsManager* scripts = ScriptsManager::Instance();
  scripts->Init();
  // Only meaningful after Init. A failure is reported through ShellStatus and ends the routine
  // before any scene loader is added.
  if (!scripts->ProjectLoaded()) {
    kt::Log::Error("ScriptsManager could not load!");
    Kelto::Boot::ShellStatus::Stopped("preload", "the game module could not be loaded (see the [HotUpdate] lines)");
    co_return;
  }
  kt::Log::Info("ScriptsManager loaded! Init scene loader!");
  // An instance assigned beforehand is kept. With neither an instance nor a class name, the
  // routine ends without starting anything.
  if (!m_ScriptInstance && !m_ScriptName.empty()) m_ScriptInstance = gameObject()->AddComponent<KTSceneLoader>();
  co_await kt::EndOfFrame{};
  // Fetched from the Ref after the wait, because the component may have been destroyed meanwhile.
  if (KTSceneLoader* loader = m_ScriptInstance.get()) {
    // A misspelt class name would otherwise leave the preload scene without a
    // word: the bridge skips unknown classes silently.
    if (!m_ScriptName.empty() && scripts->HotfixAssembly() && !scripts->HotfixAssembly()->GetType(m_ScriptName)) {
      std::string known;
      for (const kt::CodeType* type : scripts->HotfixAssembly()->Types())
        known += (known.empty() ? "" : ", ") + type->FullName();
      kt::Log::Error("Entry class \"" + m_ScriptName + "\" (KTLoader.m_ScriptName) not found in the game module; it has: " +
                     (known.empty() ? std::string("no classes") : known));
      Kelto::Boot::ShellStatus::Stopped("preload", "entry class \"" + m_ScriptName + "\" not found in the game module");
    }
    loader->Init(m_ScriptName);
  }
}

void KTLoader::ForceClearCodeLib() { ScriptsManager::Instance()->ForceClear(); }

KT_COMPONENT_FIELDS(KTLoader) {
  t.Name("Kelto.KTLoader")
      .Field("Persistent", &KTLoader::Persistent)
      .Field("m_ScriptName", &KTLoader::m_ScriptName)
      .Field("m_ScriptInstance", &KTLoader::m_ScriptInstance);
}

}  // namespace Kelto

// Runs before Start asks for the launcher, whose builder creates a new persistent asset loader;
// the old one must not be kept beside it.
void KTSceneDelete::Awake() { PersistentObjectManager::DestroyAll(); }

void KTSceneDelete::Start() {
  // The lambda must stay without captures: the routine can outlive this local closure, and
  // captured values would be lost with it when Start returns.
  auto restart = []() -> kt::Routine {
    co_await kt::EndOfFrame{};
    kt::SceneManager::LoadSceneAsync(Kelto::Common::KTGameScene::LAUCHER, kt::LoadSceneMode::Single);
  };
  StartRoutine(restart());
}

void ForceSceneOrientation::Start() {
  // Scheduled before the direct call, so that if the orientation is already right, that call
  // cancels the timer at once. Otherwise attempts follow after 0.1 s, 0.2 s and so on.
  InvokeRepeating("ForceScreen", 0.1, 0.1, [this] { ForceScreen(); });
  ForceScreen();
}

void ForceSceneOrientation::ForceScreen() {
  // Success is noticed on a later call, not right after SetOrientation. Once the timer is
  // cancelled, later orientation changes are not corrected.
  if (kt::Screen::Orientation() == orientation) {
    CancelInvoke();
    return;
  }
  kt::Screen::autorotateToPortrait = autoRotateToPortrait;
  kt::Screen::autorotateToPortraitUpsideDown = autoRotateToPortraitUpsideDown;
  kt::Screen::autorotateToLandscapeLeft = autoRotateToLandscapeLeft;
  kt::Screen::autorotateToLandscapeRight = autoRotateToLandscapeRight;
  kt::Screen::SetOrientation(orientation);
}

KT_COMPONENT_FIELDS(KTSceneLoader) { t.Name("KTSceneLoader").Field("scriptName", &KTSceneLoader::scriptName); }
KT_COMPONENT_FIELDS(KTSceneDelete) { t.Name("KTSceneDelete"); }
KT_COMPONENT_FIELDS(ForceSceneOrientation) {
  t.Name("ForceSceneOrientation")
      .Field("autoRotateToPortrait", &ForceSceneOrientation::autoRotateToPortrait)
      .Field("autoRotateToPortraitUpsideDown", &ForceSceneOrientation::autoRotateToPortraitUpsideDown)
      .Field("autoRotateToLandscapeLeft", &ForceSceneOrientation::autoRotateToLandscapeLeft)
      .Field("autoRotateToLandscapeRight", &ForceSceneOrientation::autoRotateToLandscapeRight)
      .Field("orientation", &ForceSceneOrientation::orientation);
}
