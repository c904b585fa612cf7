/*
 * Checks how KTSceneManager loads, unloads and switches scenes. The fixture writes a small bundle
 * store with two scenes, serves it over HTTP and waits for the bundle system to initialise, while
 * "a", "b" and "c" are empty built-in scenes that need no download. Loads from bundles take many
 * frames, so the tests step the engine and watch _startSceneYield, which is set while a load is
 * running.
 */
#include "platform/web/web_request.h"
#include "boot/kt_scene_manager.h"

#include <gtest/gtest.h>

#include "platform/bundles/bundle_store.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

using Kelto::Manager::KTSceneManager;

class SceneService : public test::EngineTest {
 protected:
  test::TempDir store, cache;
  test::HttpServer server;

  void SetUp() override {
    kt::Web::SetPollPatience(std::chrono::milliseconds(2));  // simulated frames give the network real time
    EngineTest::SetUp();
    AssetBundles::ResetForTests();
    AssetBundles::SetCacheFolder(cache.path());
    BundleStoreWriter w(store.path(), "Android");
    for (const char* name : {"lobby", "table"}) {
      BundleWriter b;
      b.AddText(std::string(name) + ".scene", std::string(R"({"objects": [{"name": "in-)") + name + R"("}]})");
      w.Add(std::string("scenes/") + name, b);
    }
    w.Finish();
    server.ServeFolder(store.path());
    server.Start();
    AssetBundles::SetSourceRoot(server.Url());
    // The cache folder and the source root are set beforehand, because initialising reads the
    // store through them. The wait allows 2000 × 0.005 = 10 s of scene time.
    auto op = AssetBundles::Initialize("Android");
    Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005);
    ASSERT_TRUE(op->IsDone());
    for (const char* n : {"a", "b", "c"}) SceneManager::RegisterBuiltIn(n, [](Scene) {});
    // A single scene load would otherwise destroy the manager's object, and the load it is running
    // with it.
    DontDestroyOnLoad(KTSceneManager::Instance()->gameObject());
  }
  void TearDown() override {
    kt::Web::SetPollPatience(std::chrono::milliseconds(0));
    for (const char* n : {"a", "b", "c"}) SceneManager::Unregister(n);
    AssetBundles::ResetForTests();
    EngineTest::TearDown();
  }
};

TEST_F(SceneService, ConcurrentLoadsShareTheFirstBundleLoad) {
  KTSceneManager::LoadLevel("lobby");
  // This request arrives while "lobby" is still loading. It joins that load instead of queueing
  // its own, so "table" is never opened.
  KTSceneManager::LoadLevel("table");
  auto* m = KTSceneManager::Instance();
  EXPECT_TRUE(m->_startSceneYield);
  ASSERT_TRUE(Engine::StepUntil([&] { return !m->_startSceneYield; }, 2000, 0.005));
  EXPECT_EQ(SceneManager::GetActiveScene().name(), "lobby");
  EXPECT_NE(FindGameObject("in-lobby"), nullptr);
  EXPECT_EQ(FindGameObject("in-table"), nullptr);
  LogCapture log;
  KTSceneManager::LoadLevel("lobby");
  EXPECT_TRUE(log.Contains("lobby has already loaded !"));
  // Asking for the scene that is already active starts no load at all.
  EXPECT_FALSE(m->_startSceneYield);
}

TEST_F(SceneService, UnloadRefusesTheActiveSceneAndMoveKeepsOnlyOne) {
  // "a" is loaded alone and stays the active scene when the other two are added, so it is the one
  // that UnloadScene refuses.
  SceneManager::LoadScene("a");
  SceneManager::LoadScene("b", LoadSceneMode::Additive);
  SceneManager::LoadScene("c", LoadSceneMode::Additive);
  auto* m = KTSceneManager::Instance();
  LogCapture log;
  m->UnloadScene("a");
  EXPECT_EQ(log.Lines(LogLevel::Warning).size(), 1u);
  m->UnloadScene("nope");
  EXPECT_TRUE(log.Contains("nope does not loaded !"));
  m->UnloadScene("c");
  // Unloading is spread over frames, so the result is checked only after a few steps.
  Engine::StepFrames(3, 0.02);
  EXPECT_FALSE(SceneManager::GetSceneByName("c").isLoaded());
  m->MoveToScene("zzz");
  EXPECT_TRUE(log.Contains("zzz is not valid !"));
  // Moving makes "b" active and unloads the rest. "c" is already gone and the refused "a" goes
  // now, which leaves one scene.
  m->MoveToScene("b");
  Engine::StepFrames(2, 0.02);
  EXPECT_EQ(SceneManager::sceneCount(), 1);
  EXPECT_EQ(SceneManager::GetActiveScene().name(), "b");
}

}  // namespace
}  // namespace kt
