#include "platform/web/web_request.h"
#include "platform/bundles/asset_bundles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/bundles/bundle_store.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "platform/io/content_trust.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

class Bundles : public test::EngineTest {
 protected:
  test::TempDir store, cache;
  test::HttpServer server;

  void SetUp() override {
    kt::Web::SetPollPatience(std::chrono::milliseconds(2));  // simulated frames give the network real time
    EngineTest::SetUp();
    AssetBundles::ResetForTests();
    AssetBundles::SetCacheFolder(cache.path());
    BundleStoreWriter w(store.path(), "Android");
    BundleWriter common;
    common.AddText("fonts/main.txt", "font");
    w.Add("common", common);
    BundleWriter preload;
    preload.AddText("scene_preload.scene",
                    R"({"objects": [{"name": "PreloadRoot"}, {"name": "Second", "children": [{"name": "Leaf"}]}]})");
    w.Add("scenes/scene_preload", preload, {"common"});
    w.Finish();
    server.ServeFolder(store.path());
    server.Start();
    AssetBundles::SetSourceRoot(server.Url());
  }
  void TearDown() override {
    kt::Web::SetPollPatience(std::chrono::milliseconds(0));
    AssetBundles::ResetForTests();
    EngineTest::TearDown();
  }
  void Initialize() {
    auto op = AssetBundles::Initialize("Android");
    ASSERT_TRUE(op);
    ASSERT_TRUE(Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005)) << "manifest never arrived";
    ASSERT_TRUE(op->IsDone()) << op->error();
  }
  bool WaitIdle() {
    return Engine::StepUntil([] { return AssetBundles::InProgress().empty(); }, 2000, 0.005);
  }
};

TEST_F(Bundles, LoadsWithDependenciesThenFromTheCache) {
  Initialize();
  AssetBundles::LoadBundle("scenes/scene_preload");
  EXPECT_EQ(AssetBundles::InProgress().size(), 2u);  // the dependency too
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(AssetBundles::GetLoaded("common"));
  ASSERT_TRUE(AssetBundles::GetLoaded("scenes/scene_preload"));
  EXPECT_EQ(AssetBundles::GetLoaded("common")->LoadText("fonts/main.txt"), "font");
  int hits = server.TotalHits();
  AssetBundles::UnloadAll();
  AssetBundles::LoadBundle("scenes/scene_preload");
  EXPECT_TRUE(AssetBundles::GetLoaded("scenes/scene_preload"));  // straight from the cache
  EXPECT_EQ(server.TotalHits(), hits);
  EXPECT_TRUE(AssetBundles::DownloadErrors().empty());
}

TEST_F(Bundles, LoadsASceneFromItsBundle) {
  Initialize();
  auto op = AssetBundles::LoadSceneAsync("scenes/scene_preload", "scene_preload", false);
  ASSERT_TRUE(Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005));
  EXPECT_TRUE(op->IsDone()) << op->error();
  EXPECT_EQ(SceneManager::GetActiveScene().name(), "scene_preload");
  EXPECT_NE(FindGameObject("Leaf"), nullptr);
}

TEST_F(Bundles, FailuresLandInDownloadErrors) {
  LogCapture log;
  Initialize();
  // A tampered bundle on the server no longer matches the manifest's hash.
  Files::WriteAllText(store / "Android/common", "tampered");
  AssetBundles::LoadBundle("common");
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(AssetBundles::GetLoaded("common"));
  ASSERT_TRUE(AssetBundles::DownloadErrors().count("common"));
  EXPECT_NE(AssetBundles::DownloadErrors().at("common").find("does not match its hash"), std::string::npos);
  EXPECT_TRUE(!std::filesystem::exists(cache / "common") || std::filesystem::is_empty(cache / "common"));
  AssetBundles::LoadBundle("not/listed");
  AssetBundles::LoadBundle("../escape");
  EXPECT_TRUE(AssetBundles::DownloadErrors().count("not/listed"));
  EXPECT_TRUE(AssetBundles::DownloadErrors().count("../escape"));
  EXPECT_EQ(AssetBundles::Initialize("../Android"), nullptr);
  auto scene = AssetBundles::LoadSceneAsync("common", "../x", false);
  Engine::StepUntil([&] { return scene->finished(); }, 200, 0.005);
  EXPECT_FALSE(scene->IsDone());
}

TEST_F(Bundles, ManifestFailureIsReported) {
  LogCapture log;
  AssetBundles::SetSourceRoot(server.Url() + "/nowhere");
  auto op = AssetBundles::Initialize("Android");
  ASSERT_TRUE(op);
  ASSERT_TRUE(Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005));
  EXPECT_FALSE(op->IsDone());
  EXPECT_FALSE(op->error().empty());
  AssetBundles::SetSourceRoot("");
  EXPECT_EQ(AssetBundles::Initialize("Android"), nullptr);
}

// With trusted keys: the bundle manifest needs its signature and must belong to
// the accepted content manifest's publish; each bundle needs its signed SHA-256,
// and a cached copy that lost it is fetched again.
class SignedBundles : public Bundles {
 protected:
  void SetUp() override {
    Bundles::SetUp();
    key = crypto::Ed25519Generate();
    ContentTrust::SetTrustedKeys(crypto::Ed25519PublicKeysFromPem(key.public_pem));
  }
  void TearDown() override {
    ContentTrust::ResetForTests();
    Bundles::TearDown();
  }
  // The same two bundles, signed as publish `sequence`.
  void Resign(std::int64_t sequence) {
    BundleStoreWriter w(store.path(), "Android");
    BundleWriter common;
    common.AddText("fonts/main.txt", "font");
    w.Add("common", common);
    w.Finish(key.private_pem, sequence);
  }
  // Frames until `done`, bounded by wall time rather than a frame count: the
  // hashing and signature checks make frames slower on a loaded machine.
  static bool Until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Engine::Step(0.005);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::string InitializeError() {
    auto op = AssetBundles::Initialize("Android");
    EXPECT_TRUE(Until([&] { return op->finished(); }));
    return op->error();
  }
  static bool Idle() {
    return Until([] { return AssetBundles::InProgress().empty(); });
  }
  crypto::Ed25519KeyPair key;
};

TEST_F(SignedBundles, TheManifestMustBeSignedAndOfTheAcceptedPublish) {
  EXPECT_NE(InitializeError().find("the bundle manifest is refused: it is not signed"), std::string::npos);
  Resign(3);
  ContentTrust::Accept(4, {});
  EXPECT_NE(InitializeError().find("it belongs to publish 3, the content manifest to publish 4"), std::string::npos);
  ContentTrust::Accept(3, {});
  EXPECT_EQ(InitializeError(), "");
  AssetBundles::LoadBundle("common");
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(AssetBundles::GetLoaded("common"));
}

TEST_F(SignedBundles, ABundleWhoseSha256DiffersIsNotLoadedFromTheNetworkOrTheCache) {
  Resign(1);
  ASSERT_EQ(InitializeError(), "");
  AssetBundles::LoadBundle("common");
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(AssetBundles::GetLoaded("common"));
  AssetBundles::UnloadAll();

  // The signed manifest now names other bytes under the same MD5 (a forged MD5).
  BundleManifest m = BundleManifest::Parse(*BundleArchive::Open(store / "Android/Android")->ReadText(kBundleManifestAsset));
  m.sha256["common"] = std::string(64, 'c');
  BundleWriter manifest_bundle;
  manifest_bundle.AddText(kBundleManifestAsset, m.ToJson());
  manifest_bundle.Write(store / "Android/Android");
  Files::WriteAllText(store / "Android/Android.sig",
                      ContentTrust::Sign(key.private_pem, Files::ReadAllBytes(store / "Android/Android")));
  ASSERT_EQ(InitializeError(), "");
  LogCapture log;
  AssetBundles::LoadBundle("common");
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(AssetBundles::GetLoaded("common"));
  EXPECT_TRUE(log.ContainsSubstring("cached copy of common does not match the signed SHA-256"));
  ASSERT_TRUE(AssetBundles::DownloadErrors().count("common"));
  EXPECT_NE(AssetBundles::DownloadErrors().at("common").find("does not match the signed SHA-256"), std::string::npos);
}

}  // namespace
}  // namespace kt
