// ScripteInstance against a real module: the lifecycle table, the waiting task,
// argument matching across the bridge, the silent skips and the errors that
// reach the caller.
#include "codehost/scripte_instance.h"

#include <gtest/gtest.h>

#include "boot/core/shell_status.h"
#include "platform/engine/log.h"

#include <stdexcept>

#include "boot/kt_loader.h"
#include "codehost_e2e/module_fixture.h"
#include "platform/engine/game_object.h"

namespace {

using Lines = std::vector<std::string>;

class ScripteInstanceE2E : public kt::test::ModuleTest {
 protected:
  // A bridged component on an inactive object, so that nothing runs until Activate.
  ScripteInstance* Make(const std::string& script, bool ui = true) {
    go_ = ui ? kt::GameObject::CreateUI("Holder") : kt::GameObject::Create("Holder");
    go_->SetActive(false);
    auto* si = go_->AddComponent<ScripteInstance>();
    si->scriptName = script;
    return si;
  }
  void Activate() { go_->SetActive(true); }
  kt::GameObject* go_ = nullptr;
};

// The launcher's scene loader: every lifecycle moment empty, the base creation
// operation run on demand.
using QuietInstance = KTSceneLoader;

TEST_F(ScripteInstanceE2E, ForwardsTheLifecycleInOrder) {
  LoadBridge();
  auto* si = Make("Bridge.Recorder");
  Activate();
  Step();
  si->SetEnabled(false);
  si->SetEnabled(true);
  kt::Destroy(go_);
  EXPECT_EQ(Calls(), (Lines{"#1 InitTrans Holder (rect)", "#1 Awake", "#1 OnEnable", "#1 Start", "#1 OnGUI",
                            "#1 OnDisable", "#1 OnEnable", "#1 OnDisable", "#1 OnDestroy"}));
}

TEST_F(ScripteInstanceE2E, ForwardsNothingBeforeTheModuleIsLoaded) {
  auto* si = Make("Bridge.Recorder");
  Activate();
  Step();
  si->SetEnabled(false);
  si->SetEnabled(true);
  si->CallMethod("Ping");
  kt::Destroy(go_);
  LoadBridge();
  Make("Bridge.Recorder")->CallMethod("Ping");
  EXPECT_EQ(Calls(), Lines{"#1 Ping()"});  // the first instance of the module
}

TEST_F(ScripteInstanceE2E, StartArrivesAtTheEndOfTheFirstLoadedFrame) {
  Make("Bridge.Recorder");
  Activate();
  for (int i = 0; i < 3; ++i) Step();
  Install(KT_BRIDGE_MODULE);
  ScriptsManager::Instance()->Init();
  EXPECT_EQ(Calls(), Lines{});
  Step();
  // Created before the module: no creation calls, the UI pass runs before the
  // end of the frame.
  EXPECT_EQ(Calls(), (Lines{"#1 OnGUI", "#1 Start"}));
  Step();
  EXPECT_EQ(Calls(), (Lines{"#1 OnGUI", "#1 Start", "#1 OnGUI"}));
}

TEST_F(ScripteInstanceE2E, SceneLoaderStyleSubclassGetsExactlyTheCreationCalls) {
  LoadBridge();
  auto* go = kt::GameObject::Create("Loader");
  auto* loader = go->AddComponent<QuietInstance>();
  loader->Init("Bridge.Recorder");
  loader->Init("Bridge.Recorder");
  Step();
  Step();
  kt::Destroy(go);
  EXPECT_EQ(Calls(), (Lines{"#1 InitTrans Loader", "#1 Awake"}));
}

TEST_F(ScripteInstanceE2E, MatchesArgumentsAcrossTheBridge) {
  LoadBridge();
  auto* si = Make("Bridge.Recorder");
  si->CallMethod("Ping");
  si->CallMethod("Ping", nullptr);
  si->CallMethod("Ping", kt::ValueArray{7});
  si->CallMethod("Ping", kt::ValueArray{1, 2});  // no such overload
  si->CallMethod("InitTrans", kt::ValueArray{go_->transform()});
  si->CallMethod("InitTrans", kt::ValueArray{"not a node"});
  // A null element is of the general object type: no node, text or array
  // parameter is looked up for it.
  si->CallMethod("InitTrans", kt::ValueArray{kt::Value()});
  si->CallMethod("Text", nullptr);
  si->CallMethod("List", kt::ValueArray{kt::Value()});
  si->CallMethod("Text", kt::ValueArray{"t"});
  si->CallMethod("List", kt::ValueArray{kt::ValueArray{1}});
  si->CallMethod("Missing");
  si->CallMethod("");
  EXPECT_EQ(Calls(), (Lines{"#1 Ping()", "#1 Ping(object null)", "#1 Ping(object 7)", "#1 InitTrans Holder (rect)",
                            "#1 Text \"t\"", "#1 List [1]"}));
  EXPECT_TRUE(log_.Lines(kt::LogLevel::Error).empty());
}

TEST_F(ScripteInstanceE2E, SkipsSilentlyWithoutAClass) {
  LoadBridge();
  for (const std::string name : {"", "Bridge.Missing", "bridge.recorder"}) {
    auto* si = Make(name);
    Activate();
    Step();
    si->CallMethod("Ping");
    si->CallStaticMethod("Hello");
    kt::Destroy(go_);
  }
  EXPECT_EQ(Calls(), Lines{});
  EXPECT_TRUE(log_.Lines(kt::LogLevel::Error).empty());
}

TEST_F(ScripteInstanceE2E, StaticCallsNeedAModuleRecordedByAnInstanceCall) {
  LoadBridge();
  auto* si = Make("Bridge.Recorder");
  si->CallStaticMethod("Hello");
  EXPECT_EQ(Calls(), Lines{});
  si->CallMethod("Ping");
  si->CallStaticMethod("Hello");
  si->CallStaticMethod("Missing");
  EXPECT_EQ(Calls(), (Lines{"#1 Ping()", "static Hello"}));
}

TEST_F(ScripteInstanceE2E, ErrorsOfTheDownloadedCodeReachTheCaller) {
  LoadBridge();
  std::vector<std::string> stops;
  auto token = Kelto::Boot::ShellStatus::OnStopped().Add(
      [&](const std::string& stage, const std::string& reason) { stops.push_back(stage + ": " + reason); });
  kt::LogCapture log;
  EXPECT_THROW(Make("Bridge.Recorder")->CallMethod("Fail"), std::runtime_error);
  // Through the engine's guard as a frame would call it: told once, by class and method.
  auto* si = Make("Bridge.Recorder");
  EXPECT_FALSE(kt::CallLogged([&] { si->CallMethod("Fail"); }));
  Kelto::Boot::ShellStatus::OnStopped().Remove(token);
  const std::string told = "Bridge.Recorder.Fail threw std::runtime_error: raised by the module";
  EXPECT_EQ(log.entries(), (std::vector<kt::LogEntry>{{kt::LogLevel::Exception, told}, {kt::LogLevel::Exception, told}}));
  EXPECT_EQ(stops, (std::vector<std::string>{"game: " + told, "game: " + told}));
  EXPECT_THROW(Make("Bridge.NoDefault")->CallMethod("Awake"), kt::MissingMethodError);
}

TEST_F(ScripteInstanceE2E, ForceClearStopsForwardingButKeepsInstances) {
  LoadBridge();
  auto* si = Make("Bridge.Recorder");
  Activate();
  ScriptsManager::Instance()->ForceClear();
  si->CallMethod("Ping");
  si->SetEnabled(false);
  Step();
  kt::Destroy(go_);
  EXPECT_EQ(Calls(), (Lines{"#1 InitTrans Holder (rect)", "#1 Awake", "#1 OnEnable"}));
}

}  // namespace
