// The example game module of examples/: its entry class, bound the way the
// preload scene's loader binds it, and its UI manager.
#include <gtest/gtest.h>

#include "boot/kt_loader.h"
#include "codehost/kt_ui_manager.h"
#include "codehost/scripte_instance.h"
#include "codehost_e2e/module_fixture.h"
#include "platform/engine/game_object.h"

namespace {

class ExampleModuleE2E : public kt::test::ModuleTest {
 protected:
  // Returns the module's own lines in log order. The prefix "[Example] " is 10 characters long,
  // hence substr(10).
  std::vector<std::string> Example() const {
    std::vector<std::string> out;
    for (const auto& line : log_.Lines())
      if (line.starts_with("[Example] ")) out.push_back(line.substr(10));
    return out;
  }
};

TEST_F(ExampleModuleE2E, EntryClassLoadsTheFirstSceneFromItsStart) {
  Install(KT_EXAMPLE_MODULE);
  ScriptsManager::Instance()->Init();
  ASSERT_TRUE(ScriptsManager::Instance()->ProjectLoaded());
  EXPECT_TRUE(log_.Contains(
      "[HotUpdate] HotUpdate assemblies loaded successfully. Main assembly: Orvik.Example, Version=1.0.0"));
  auto* loader = kt::GameObject::Create("KTLoader")->AddComponent<KTSceneLoader>();
  loader->Init("Orvik.Example.GameEntry");
  // Init() calls InitTrans and Awake before it returns. Start is not there yet and needs a frame.
  EXPECT_EQ(Example(), (std::vector<std::string>{"GameEntry.InitTrans (KTLoader)", "GameEntry.Awake"}));
  Step();
  Step();
  // After two frames Start appears once, so it is not repeated on the second.
  EXPECT_EQ(Example(), (std::vector<std::string>{"GameEntry.InitTrans (KTLoader)", "GameEntry.Awake",
                                                 "GameEntry.Start: loading scene_lobby"}));
}

// The array holds two elements, which become the two arguments of ShowDialog, and the text it
// returns comes back as a kt::Value.
TEST_F(ExampleModuleE2E, UIManagerAnswersItsTwoArgumentMethod) {
  Install(KT_EXAMPLE_MODULE);
  ScriptsManager::Instance()->Init();
  auto* ui = Kelto::Manager::KTUIManager::Instance();
  // One frame brings the creation calls and the first UI pass. Without it they would be missing
  // from the sequence compared below.
  Step();
  EXPECT_EQ(ui->CallMethod("ShowDialog", kt::ValueArray{"settings", 3}), kt::Value("shown settings with 3"));
  // OnEnable leads because it is sent when the manager is created, ahead of InitTrans, Awake and
  // Start.
  EXPECT_EQ(Example(), (std::vector<std::string>{"UIManage.OnEnable", "UIManage.InitTrans (Kelto.Manager.KTUIManager)",
                                                 "UIManage.Awake", "UIManage.Start",
                                                 "UIManage.OnGUI (first UI pass; later ones are not logged)",
                                                 "UIManage.ShowDialog: shown settings with 3"}));
}

}  // namespace
