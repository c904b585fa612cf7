// The example game module's classes. The shell finds them by the full names
// given in the KT_CLASS registrations of their .cpp files:
//   Orvik.Example.GameEntry        the preload scene's entry class
//   Orvik.UI.UIManage              the UI manager bound by KTUIManager
//   Orvik.Example.LobbyController  receives notifications (ScripteController)
// Every class writes one log line per call it receives, prefixed "[Example] ".
#pragma once

#include <memory>
#include <string>

#include "codehost/sdk/game_module.h"
#include "platform/engine/owner_life.h"

namespace Orvik::Example {

// The first game scene, loaded from its bundle ("scenes/scene_lobby").
inline constexpr const char* kFirstScene = "scene_lobby";

class GameEntry {
 public:
  ~GameEntry();
  void InitTrans(kt::Transform* node);
  void Awake();
  void Start();
  void OnEnable();
  void OnDisable();
  void OnGUI();
  void OnDestroy();

 private:
  std::string node_name_;
  kt::OwnerLife life_;  // its routines stop once this instance is gone
  bool started_ = false;
  bool gui_logged_ = false;
};

class LobbyController {
 public:
  void OnNotification(const std::string& event, kt::Value target, const kt::ValueArray& data);
};

}  // namespace Orvik::Example

namespace Orvik::UI {

class UIManage {
 public:
  void InitTrans(kt::Transform* node);
  void Awake();
  void Start();
  void OnEnable();
  void OnDisable();
  void OnGUI();
  void OnDestroy();
  // Two arguments: the dialog's name and what it shows; answers what it did.
  std::string ShowDialog(const std::string& name, kt::Value content);

 private:
  bool gui_logged_ = false;
};

}  // namespace Orvik::UI
