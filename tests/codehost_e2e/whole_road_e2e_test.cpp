// The whole road with the example module: boot -> launcher -> content update ->
// preload scene from its bundle -> KTLoader -> ScriptsManager.Init -> the entry
// class receives exactly "InitTrans" and "Awake" -> its first scene loads.
#include <gtest/gtest.h>

#include "boot/builtin_scenes.h"
#include "boot/kt_loader.h"
#include "content/content_store.h"
#include "content/kt_asset_loader_manager.h"
#include "platform/bundles/asset_bundles.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "platform/io/files.h"
#include "platform/web/web_request.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

// Served as private_key by the bootstrap reply and passed to RegisterBuiltInScenes, so the two
// agree.
constexpr const char* kKey = "Zx98Yw76Vu54Ts32Rq10";

const char* kPreload = R"({"objects": [{"name": "Loader", "components": [
  {"type": "Kelto.KTLoader", "fields": {"m_ScriptName": "Orvik.Example.GameEntry"}}]}]})";

// One loopback server plays both the web API and the download host: the bootstrap reply gives
// version and key, the connection reply gives a link to /cdn, and /cdn serves the folder that
// Publish fills. `data` is the player's own storage, new for each test, so no run finds earlier
// downloads.
class WholeRoad : public test::EngineTest {
 protected:
  test::TempDir store, data;
  test::HttpServer server;
  std::shared_ptr<KTNetworkSettings> settings = std::make_shared<KTNetworkSettings>();
  LogCapture log;

  void SetUp() override {
    EngineTest::SetUp();
    AssetBundles::ResetForTests();
    Application::SetPersistentDataPath(data.path());
    settings->version = "1.0";
    settings->serverInputType = "example";
    server.Get("/api/mobile/bootstrap.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"version": "1.0", "private_key": ")") + kKey + "\"}", "application/json");
    });
    // The link is built when the request arrives, so it carries the address of the server already
    // running.
    server.Get("/api/flash_connection.php", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"link": ")" + server.Url() + "/cdn\"}", "application/json");
    });
    server.ServeFolder(store.path(), "/cdn");
    server.Start();
    settings->listWebServerUrl = {server.Url() + "/api"};
    Kelto::Boot::RegisterBuiltInScenes({settings, "1.0", kKey, 0.1f});
  }
  void TearDown() override {
    AssetBundles::ResetForTests();
    EngineTest::TearDown();
  }

  // Writes a store for version 1.0. The module bytes are stored as given, so a test can publish
  // text that is no library, or leave the module out, while the scene bundles stay the same.
  void Publish(const std::string& module_bytes, bool with_module = true, const char* preload = kPreload) {
    AssetManager::ContentStoreWriter w(store.path(), "1.0", "Android");
    if (with_module) w.AddDataFile("CodeLib.dll.file", module_bytes);
    BundleWriter common, pre, lobby, login;
    common.AddText("theme.txt", "dark");
    pre.AddText("scene_preload.scene", preload);
    lobby.AddText("scene_lobby.scene", R"({"objects": [{"name": "LobbyRoot"}]})");
    login.AddText("scene_login.scene", R"({"objects": []})");
    w.AddBundle("common", common);
    w.AddBundle("scenes/scene_preload", pre, {"common"});
    w.AddBundle("scenes/scene_lobby", lobby, {"common"}, false);
    w.AddBundle("scenes/scene_login", login, {}, false);
    w.Finish();
  }
  static std::string ExampleModule() {
    auto b = Files::ReadAllBytes(KT_EXAMPLE_MODULE);
    return std::string(b.begin(), b.end());
  }
  // Checks the condition before each frame and once more after the last. Simulated time moves 10
  // ms per frame while the real wait for network traffic is about 2 ms, so the default 4000 frames
  // are 40 simulated seconds. False means the frames ran out.
  bool RunUntil(const std::function<bool()>& done, int frames = 4000) {
    for (int i = 0; i < frames; ++i) {
      if (done()) return true;
      Engine::Step(0.01);
      Web::Wait(std::chrono::milliseconds(2));
    }
    return done();
  }
  static bool InScene(const char* name) { return SceneManager::GetActiveScene().name() == name; }
  std::vector<std::string> Example() const {
    std::vector<std::string> out;
    // Keeps the log order; 10 is the length of the prefix "[Example] ".
    for (const auto& line : log.Lines())
      if (line.starts_with("[Example] ")) out.push_back(line.substr(10));
    return out;
  }
};

TEST_F(WholeRoad, ColdStartBindsTheEntryClassAndLoadsItsScene) {
  Publish(ExampleModule());
  SceneManager::LoadScene(Kelto::Boot::BOOT_SCENE);
  ASSERT_TRUE(RunUntil([] { return InScene("scene_lobby"); })) << "the entry class never loaded its scene";
  EXPECT_TRUE(log.Contains("ScriptsManager loaded! Init scene loader!"));
  auto calls = Example();
  // More lines may follow the three; the ASSERT also guards the indexing below.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "GameEntry.InitTrans (Loader)");
  EXPECT_EQ(calls[1], "GameEntry.Awake");
  EXPECT_EQ(calls[2], "GameEntry.Start: loading scene_lobby");
  // Counting over the whole log catches a second binding that the first three entries would not
  // show.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GameEntry.InitTrans (Loader)"), 1);
  EXPECT_NE(FindGameObject("LobbyRoot"), nullptr);
}

TEST_F(WholeRoad, ModuleThatIsNotALibraryLeavesThePreloadScene) {
  Publish("this is not a shared library");
  SceneManager::LoadScene(Kelto::Boot::BOOT_SCENE);
  ASSERT_TRUE(RunUntil([&] { return log.Contains("ScriptsManager could not load!"); }));
  // A few more frames after the message, so that a scene change still pending would show.
  Engine::StepFrames(5, 0.01);
  EXPECT_TRUE(InScene("scene_preload"));
  EXPECT_TRUE(log.ContainsSubstring("[HotUpdate] Failed to load HotUpdate DLL"));
  EXPECT_TRUE(Example().empty());
}

// Without the module in the store a different step fails than with unusable bytes: the detail line
// differs, but the final message is the same.
TEST_F(WholeRoad, MissingModuleLeavesThePreloadScene) {
  Publish("", /*with_module=*/false);
  SceneManager::LoadScene(Kelto::Boot::BOOT_SCENE);
  ASSERT_TRUE(RunUntil([&] { return log.Contains("ScriptsManager could not load!"); }));
  EXPECT_TRUE(log.ContainsSubstring("[HotUpdate] LoadHotUpdateAssemblies failed: "));
}

// No launcher has run here, so there is no asset loader manager. The scene name is checked without
// a Step in between, so the change to the launcher must come within LoadScene itself.
TEST_F(WholeRoad, PreloadSceneWithoutAnAssetLoaderGoesToTheLauncher) {
  SceneManager::RegisterData("scene_preload", nlohmann::json::parse(kPreload));
  SceneManager::LoadScene("scene_preload");
  EXPECT_TRUE(InScene("laucher_zunn"));
  SceneManager::Unregister("scene_preload");
}

TEST_F(WholeRoad, SceneDeleteRestartsFromTheLauncher) {
  Publish(ExampleModule());
  SceneManager::LoadScene(Kelto::Boot::BOOT_SCENE);
  ASSERT_TRUE(RunUntil([] { return InScene("scene_lobby"); }));
  ASSERT_NE(FindObjectOfType<AssetManager::KTAssetLoaderManager>(), nullptr);
  SceneManager::RegisterFactory("restart", [](Scene) { GameObject::Create("Restart")->AddComponent<KTSceneDelete>(); });
  SceneManager::LoadScene("restart");
  // Checked before any further frame runs: loading the restart scene must itself have destroyed
  // the manager.
  EXPECT_EQ(FindObjectOfType<AssetManager::KTAssetLoaderManager>(), nullptr);  // persistent objects are gone
  // Ten frames only: the launcher has to come promptly, without waiting for content.
  ASSERT_TRUE(RunUntil([] { return InScene("laucher_zunn"); }, 10));
  // Either scene will do, as the second run goes on by itself from preload to lobby.
  ASSERT_TRUE(RunUntil([] { return InScene("scene_preload") || InScene("scene_lobby"); }));
  SceneManager::Unregister("restart");
}

TEST_F(WholeRoad, ForceSceneOrientationHoldsItsOrientation) {
  auto* go = GameObject::Create("orient");
  // Inactive while the fields are set, so that the component is activated with its final values.
  go->SetActive(false);
  auto* f = go->AddComponent<ForceSceneOrientation>();
  f->orientation = ScreenOrientation::LandscapeRight;
  f->autoRotateToPortrait = true;
  go->SetActive(true);
  Step();
  EXPECT_EQ(Screen::Orientation(), ScreenOrientation::LandscapeRight);
  EXPECT_TRUE(Screen::autorotateToPortrait);
  // Six steps of 0.05 s, time for the repeating call to find the orientation in place.
  Engine::StepSeconds(0.3, 0.05);
  EXPECT_FALSE(f->IsInvoking());  // the screen reports it: the repeats stop

  // Cleared first, so that the second component would give itself away by turning it on again,
  // although the orientation it wants is already set.
  Screen::autorotateToPortrait = false;
  auto* g = GameObject::Create("already")->AddComponent<ForceSceneOrientation>();
  g->orientation = ScreenOrientation::LandscapeRight;
  g->autoRotateToPortrait = true;
  Step();
  EXPECT_FALSE(g->IsInvoking());
  EXPECT_FALSE(Screen::autorotateToPortrait);  // nothing changed
}

}  // namespace
}  // namespace kt
