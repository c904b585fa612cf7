// ScriptsManager without a module: the instance, the gated log operations,
// the parameter helpers and ForceClear.
#include "codehost/scripts_manager.h"

#include <gtest/gtest.h>

#include "codehost/kt_ui_manager.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "support/engine_fixture.h"

namespace {

using kt::LogEntry;
using kt::LogLevel;

class ScriptsManagerTest : public kt::test::EngineTest {
 protected:
  void TearDown() override {
    // The level is static and would carry over into the next test, while the gate test expects to
    // start from Error.
    ScriptsManager::logLevel = L_DebugLevel::Error;
    EngineTest::TearDown();
  }
};

TEST_F(ScriptsManagerTest, InstanceLivesOnItsOwnPersistentObject) {
  ScriptsManager* m = ScriptsManager::Instance();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->gameObject()->name(), "ScriptsManager");
  EXPECT_EQ(ScriptsManager::Instance(), m);
  EXPECT_FALSE(m->ProjectLoaded());
  EXPECT_EQ(m->HotfixAssembly(), nullptr);

  kt::SceneManager::RegisterBuiltIn("next", [](kt::Scene) {});
  // The object has to outlive the change of scene, so the same pointer is expected afterwards.
  kt::SceneManager::LoadScene("next");
  EXPECT_EQ(ScriptsManager::Instance(), m);
  kt::Destroy(m->gameObject());
  // Once its object is destroyed, Instance() makes a new one. The old pointer is only compared
  // here, not dereferenced.
  EXPECT_NE(ScriptsManager::Instance(), m);
}

// A message is written only when the level lies above its own kind. At Error nothing is written,
// not even errors; Warn lets errors through, Void adds warnings and ALL adds plain log lines.
TEST_F(ScriptsManagerTest, LogOperationsAreGatedByTheLevel) {
  struct Case {
    L_DebugLevel level;
    std::vector<LogEntry> written;
  };
  const std::vector<Case> cases = {
      {L_DebugLevel::Error, {}},
      {L_DebugLevel::Warn, {{LogLevel::Error, "Scripting System:Error==>>e"}}},
      {L_DebugLevel::Void,
       {{LogLevel::Warning, "Scripting System:Warning==>>w"}, {LogLevel::Error, "Scripting System:Error==>>e"}}},
      {L_DebugLevel::ALL,
       {{LogLevel::Info, "Scripting System:Log==>>i"},
        {LogLevel::Warning, "Scripting System:Warning==>>w"},
        {LogLevel::Error, "Scripting System:Error==>>e"}}},
  };
  EXPECT_EQ(ScriptsManager::logLevel, L_DebugLevel::Error);
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of one level out of the next comparison.
    kt::LogCapture log;
    ScriptsManager::logLevel = c.level;
    ScriptsManager::Log("i");
    ScriptsManager::Log_Warning("w");
    ScriptsManager::Log_Error("e");
    EXPECT_EQ(log.entries(), c.written) << static_cast<int>(c.level);
  }
}

// One capture spans both calls: the first is silent at level Error and the second logs at ALL, so
// exactly one line is expected in the end.
TEST_F(ScriptsManagerTest, ForceClearForgetsAndLogsThroughTheGate) {
  kt::LogCapture log;
  ScriptsManager::Instance()->ForceClear();
  EXPECT_TRUE(log.entries().empty());
  ScriptsManager::logLevel = L_DebugLevel::ALL;
  ScriptsManager::Instance()->ForceClear();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Scripting System:Log==>>ForceClear called, hotfix reset."});
  EXPECT_FALSE(ScriptsManager::Instance()->ProjectLoaded());
}

TEST_F(ScriptsManagerTest, ParameterHelpersPassTheArrayAsOneValue) {
  kt::ValueArray args{1, "two"};
  // The two elements must stay together as one value of kind Array and not be spread into two
  // parameters.
  kt::Value packed = ScriptsManager::MakeParam(args);
  ASSERT_EQ(packed.kind(), kt::Value::Kind::Array);
  EXPECT_TRUE(packed.AsArray().SameAs(args));
  EXPECT_TRUE(ScriptsManager::CustMakeParam(args).AsArray().SameAs(args));
  EXPECT_EQ(ScriptsManager::MakeParamByType(kt::Value(7)), kt::Value(7));
  // A null type gives a null method, so a caller can ask before anything is loaded.
  EXPECT_EQ(ScriptsManager::MakeMethod(nullptr, "Awake", nullptr), nullptr);
}

TEST_F(ScriptsManagerTest, UIManagerAnswersNullWhileNothingIsLoaded) {
  auto* ui = Kelto::Manager::KTUIManager::Instance();
  EXPECT_EQ(ui->scriptName, "Orvik.UI.UIManage");
  EXPECT_TRUE(ui->CallMethod("Awake", kt::ValueArray()).IsNull());
  // Two frames run with no module present. Nothing is compared afterwards; they only have to
  // complete.
  Step();
  Step();
}

}  // namespace
