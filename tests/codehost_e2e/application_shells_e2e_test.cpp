// A table scene whose root is a shell application forwards the notifications of
// its views into the downloaded controller unchanged.
#include <gtest/gtest.h>

#include "codehost/scripte_application.h"
#include "codehost_e2e/module_fixture.h"
#include "mvc/shells/application_shells.h"
#include "mvc/ui/button_view.h"
#include "platform/engine/input.h"

namespace {

class ShellsE2E : public kt::test::ModuleTest {};

// The click goes from the ButtonView up to the KTPoker root, on to the ScripteController and
// through its ScripteInstance into Bridge.Recorder, whose log line is the proof.
TEST_F(ShellsE2E, PokerTableForwardsAButtonClickToTheDownloadedController) {
  LoadBridge();
  auto* root = kt::GameObject::CreateUI("Table");
  // The root stays inactive while the script name, the controller's instance and the button's
  // notification are set, so the tree becomes active fully wired.
  root->SetActive(false);
  root->AddComponent<Kelto::Poker::KTPoker>();
  auto* bridge_go = kt::GameObject::Create("Bridge", root->transform());
  auto* instance = bridge_go->AddComponent<ScripteInstance>();
  instance->scriptName = "Bridge.Recorder";
  root->AddComponent<ScripteController>()->_scripteInstance = instance;
  auto* button = kt::GameObject::CreateUI("Bet", root->transform());
  button->AddComponent<Frameworks::MVC::UI::ButtonView<>>()->notification = "bet";
  root->SetActive(true);
  Step();
  kt::Input::Click(button);
  bool heard = false;
  // The recorder may log other calls as well, so the test searches for the line. The button's
  // "bet" arrives as "bet@click".
  for (const auto& c : Calls())
    if (c.find("OnNotification bet@click | Bet (") != std::string::npos) heard = true;
  EXPECT_TRUE(heard) << "the click did not reach the downloaded controller";
}

}  // namespace
