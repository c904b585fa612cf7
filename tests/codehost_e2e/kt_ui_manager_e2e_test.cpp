// KTUIManager and ScripteApplication/ScripteController against a real module.
#include "codehost/kt_ui_manager.h"

#include <gtest/gtest.h>

#include "codehost/scripte_application.h"
#include "codehost_e2e/module_fixture.h"
#include "platform/engine/game_object.h"

namespace {

using Lines = std::vector<std::string>;
using Kelto::Manager::KTUIManager;
using kt::Value;
using kt::ValueArray;

using KTUIManagerE2E = kt::test::ModuleTest;

// With the module loaded, Instance() sends OnEnable at once. The first frame adds InitTrans,
// Awake, Start and OnGUI, the second only OnGUI. The manager is disabled before it is destroyed,
// so OnDisable must appear once and not again on destruction.
TEST_F(KTUIManagerE2E, EnableComesBeforeTheCreationCalls) {
  LoadBridge();
  KTUIManager* ui = KTUIManager::Instance();
  EXPECT_EQ(Calls(), Lines{"UI #1 OnEnable"});
  Step();
  Step();
  ui->SetEnabled(false);
  kt::Destroy(ui->gameObject());
  EXPECT_EQ(Calls(), (Lines{"UI #1 OnEnable", "UI #1 InitTrans Kelto.Manager.KTUIManager", "UI #1 Awake",
                            "UI #1 Start", "UI #1 OnGUI", "UI #1 OnGUI", "UI #1 OnDisable", "UI #1 OnDestroy"}));
}

// The manager is enabled before a module exists, so OnEnable is missing from the later log.
// Loading alone calls nothing; the next frame does, and here OnGUI comes before the creation
// calls.
TEST_F(KTUIManagerE2E, WaitsForTheModuleBeforeTheCreationCalls) {
  KTUIManager::Instance();
  Step();
  Step();
  LoadBridge();
  EXPECT_EQ(Calls(), Lines{});
  Step();
  EXPECT_EQ(Calls(), (Lines{"UI #1 OnGUI", "UI #1 InitTrans Kelto.Manager.KTUIManager", "UI #1 Awake", "UI #1 Start"}));
}

// An array that is the only argument is spread over the parameters: {{"a", 2}} calls Pair("a", 2)
// just as {"b", 3} calls Pair("b", 3). Arguments that do not fit in number or type give null and
// no exception.
TEST_F(KTUIManagerE2E, CallMethodUnpacksAnArrayPassedAsTheOnlyArgument) {
  LoadBridge();
  KTUIManager* ui = KTUIManager::Instance();
  EXPECT_EQ(ui->CallMethod("Pair", ValueArray{ValueArray{"a", 2}}), Value("a+2"));
  EXPECT_EQ(ui->CallMethod("Pair", ValueArray{"b", 3}), Value("b+3"));
  // Twice doubles its argument, so 21 gives 42, and the nested 4 gives 8.
  EXPECT_EQ(ui->CallMethod("Twice", ValueArray{21}), Value(42));
  EXPECT_EQ(ui->CallMethod("Twice", ValueArray{ValueArray{4}}), Value(8));
  EXPECT_TRUE(ui->CallMethod("Twice", nullptr).IsNull());  // one null argument: no int parameter takes it
  EXPECT_EQ(ui->CallMethod("Quote", ValueArray{"q"}), Value("<q>"));
  EXPECT_TRUE(ui->CallMethod("Quote", nullptr).IsNull());  // null is no text: nothing is called
  EXPECT_TRUE(ui->CallMethod("Pair", ValueArray{Value(), 2}).IsNull());
  EXPECT_TRUE(ui->CallMethod("Pair", ValueArray{1}).IsNull());
  EXPECT_TRUE(ui->CallMethod("", ValueArray{}).IsNull());
  EXPECT_TRUE(ui->CallMethod("Start", ValueArray{}).IsNull());  // a method without result
  // The call that gave 42 above must give null once the module is forgotten.
  ScriptsManager::Instance()->ForceClear();
  EXPECT_TRUE(ui->CallMethod("Twice", ValueArray{21}).IsNull());
}

TEST_F(KTUIManagerE2E, ScripteControllerForwardsEveryNotification) {
  LoadBridge();
  auto* root = kt::GameObject::Create("App");
  auto* app = root->AddComponent<ScripteApplication>();
  auto* ctl = kt::GameObject::Create("Controller", root->transform())->AddComponent<ScripteController>();
  auto* receiver_go = kt::GameObject::Create("Receiver");
  // An inactive receiver gets no Awake or OnEnable, so the log holds the notifications and nothing
  // else.
  receiver_go->SetActive(false);
  auto* receiver = receiver_go->AddComponent<ScripteInstance>();
  receiver->scriptName = "Bridge.Recorder";
  ctl->_scripteInstance = receiver;

  app->Notify("lobby@click", root, ValueArray{1, "x"});
  app->Notify("lobby@close", nullptr, ValueArray{});
  EXPECT_EQ(app->controller(), ctl);
  // With the receiver gone the third notification must be dropped quietly, which is why only two
  // lines are expected.
  kt::Destroy(receiver_go);
  app->Notify("lobby@dropped", nullptr, ValueArray{});
  EXPECT_EQ(Calls(), (Lines{"#1 OnNotification lobby@click | App (kt.GameObject) | [1, x]",
                            "#1 OnNotification lobby@close | null | []"}));
}

}  // namespace
