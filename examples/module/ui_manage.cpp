// The UI manager that KTUIManager binds ("Orvik.UI.UIManage").
#include "example.h"

#include "platform/engine/log.h"

namespace Orvik::UI {

namespace {
void Say(const std::string& text) { kt::Log::Info("[Example] " + text); }
}  // namespace

void UIManage::InitTrans(kt::Transform* node) {
  // A null node gives an empty name, so the line reads "UIManage.InitTrans ()".
  Say("UIManage.InitTrans (" + (node ? node->gameObject()->name() : std::string()) + ")");
}
void UIManage::Awake() { Say("UIManage.Awake"); }
void UIManage::Start() { Say("UIManage.Start"); }
void UIManage::OnEnable() { Say("UIManage.OnEnable"); }
void UIManage::OnDisable() { Say("UIManage.OnDisable"); }

// The flag is set on the first pass and not reset by OnDisable or OnDestroy, so enabling the
// manager again logs no second line.
void UIManage::OnGUI() {
  if (gui_logged_) return;
  gui_logged_ = true;
  Say("UIManage.OnGUI (first UI pass; later ones are not logged)");
}

void UIManage::OnDestroy() { Say("UIManage.OnDestroy"); }

// The text is built once and used for both the log and the reply: the name "info" gives "shown
// info with ..." in both places.
std::string UIManage::ShowDialog(const std::string& name, kt::Value content) {
  std::string done = "shown " + name + " with " + content.ToString();
  Say("UIManage.ShowDialog: " + done);
  return done;
}

}  // namespace Orvik::UI

// The quoted names are what callers bind by, so renaming a C++ method leaves them unchanged.
KT_CLASS(Orvik::UI::UIManage, "Orvik.UI.UIManage") {
  using U = Orvik::UI::UIManage;
  c.Method("InitTrans", &U::InitTrans)
      .Method("Awake", &U::Awake)
      .Method("Start", &U::Start)
      .Method("OnEnable", &U::OnEnable)
      .Method("OnDisable", &U::OnDisable)
      .Method("OnGUI", &U::OnGUI)
      .Method("OnDestroy", &U::OnDestroy)
      .Method("ShowDialog", &U::ShowDialog);
}
