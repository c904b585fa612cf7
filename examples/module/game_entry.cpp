// The entry class: the preload scene's scene loader forwards exactly "InitTrans"
// and "Awake" to it; Awake then runs the class's own Start one frame later, which
// loads the first game scene through the shell's scene manager. Bound as an
// ordinary ScripteInstance it also gets Start from the shell; it runs once.
#include "example.h"

#include "boot/core/singleton.h"
#include "boot/kt_scene_manager.h"
#include "platform/engine/log.h"
#include "platform/engine/routine.h"

KT_GAME_MODULE("Orvik.Example", "1.0.0");

namespace Orvik::Example {

namespace {
void Say(const std::string& text) { kt::Log::Info("[Example] " + text); }

kt::Routine StartNextFrame(GameEntry* entry, kt::OwnerLife::Token alive) {
  co_await kt::NextFrame{};
  if (alive) entry->Start();
}
}  // namespace

GameEntry::~GameEntry() {
}

void GameEntry::InitTrans(kt::Transform* node) {
  node_name_ = node ? node->gameObject()->name() : std::string();
  Say("GameEntry.InitTrans (" + node_name_ + ")");
}

void GameEntry::Awake() {
  Say("GameEntry.Awake");
  // The instance lives as long as its scene object; the flag tells the routine
  // whether it still does (the scene loader forwards no OnDestroy).
  Kelto::StaticRoutineRunner::StartRoutine(StartNextFrame(this, life_.Watch()));
}

void GameEntry::Start() {
  if (started_) return;
  started_ = true;
  Say(std::string("GameEntry.Start: loading ") + kFirstScene);
  Kelto::Manager::KTSceneManager::LoadLevel(kFirstScene);
}

void GameEntry::OnEnable() { Say("GameEntry.OnEnable"); }
void GameEntry::OnDisable() { Say("GameEntry.OnDisable"); }

void GameEntry::OnGUI() {
  if (gui_logged_) return;
  gui_logged_ = true;
  Say("GameEntry.OnGUI (first UI pass; later ones are not logged)");
}

void GameEntry::OnDestroy() {
  Say("GameEntry.OnDestroy");
}

}  // namespace Orvik::Example

KT_CLASS(Orvik::Example::GameEntry, "Orvik.Example.GameEntry") {
  using E = Orvik::Example::GameEntry;
  c.Method("InitTrans", &E::InitTrans)
      .Method("Awake", &E::Awake)
      .Method("Start", &E::Start)
      .Method("OnEnable", &E::OnEnable)
      .Method("OnDisable", &E::OnDisable)
      .Method("OnGUI", &E::OnGUI)
      .Method("OnDestroy", &E::OnDestroy);
}
