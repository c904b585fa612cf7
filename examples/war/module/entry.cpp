// The entry class: the preload scene's KTLoader forwards "InitTrans" and "Awake"
// to it; one frame later it loads the player's settings (KTSettingsManager, from
// the device's key-value store), picks the language and culture they name, and
// loads the lobby scene.
#include "boot/core/singleton.h"
#include "boot/kt_scene_manager.h"
#include "content/kt_asset_loader_manager.h"
#include "platform/localization/localization.h"
#include "services/settings_manager.h"
#include "war.h"

KT_GAME_MODULE("Orvik.War", "1.0.0");

namespace Orvik::War {

using Kelto::Manager::KTSettingsManager;
using Kelto::Manager::SettingName;

namespace {
kt::Routine StartNextFrame(GameEntry* entry, kt::OwnerLife::Token alive) {
  co_await kt::NextFrame{};
  if (alive) entry->Start();
}
}  // namespace

GameEntry::~GameEntry() {
}

void GameEntry::InitTrans(kt::Transform*) {}

void GameEntry::Awake() {
  Kelto::StaticRoutineRunner::StartRoutine(StartNextFrame(this, life_.Watch()));
}

void GameEntry::Start() {
  if (started_) return;
  started_ = true;
  KTSettingsManager& settings = KTSettingsManager::Instance();
  if (!settings.inited) settings.Init();
  // The language files are data files of the content, downloaded beside the others.
  kt::Localization::SetFolder(AssetManager::KTAssetLoaderManager::CLIENT_RESOURCE_FULLPATH());
  const std::string language = settings.GetConfig(SettingName::Language);
  ApplyLanguage(language);
  Say("settings: sound " + std::string(settings.GetConfigAsBool(SettingName::SoundEffect) ? "on" : "off") +
      ", language " + language);
  Kelto::Manager::KTSceneManager::LoadLevel(kLobbyScene);
}

}  // namespace Orvik::War

KT_CLASS(Orvik::War::GameEntry, "Orvik.War.GameEntry") {
  using E = Orvik::War::GameEntry;
  c.Method("InitTrans", &E::InitTrans).Method("Awake", &E::Awake).Method("Start", &E::Start);
}
