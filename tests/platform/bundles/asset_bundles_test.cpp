#include "platform/web/web_request.h"
#include "platform/bundles/asset_bundles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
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
  // The store is the server's side and the cache the client's, so a test can spoil either without
  // touching the other.
  test::TempDir store, cache;
  test::HttpServer server;

  void SetUp() override {
    kt::Web::SetPollPatience(std::chrono::milliseconds(2));  // simulated frames give the network real time
    EngineTest::SetUp();
    // Clears what an earlier test loaded before the new cache folder and source root are set.
    AssetBundles::ResetForTests();
    AssetBundles::SetCacheFolder(cache.path());
    BundleStoreWriter w(store.path(), "Android");
    BundleWriter common;
    common.AddText("fonts/main.txt", "font");
    w.Add("common", common);
    BundleWriter preload;
    preload.AddText("scene_preload.scene",
                    R"({"objects": [{"name": "PreloadRoot"}, {"name": "Second", "children": [{"name": "Leaf"}]}]})");
    // The third argument lists dependencies, so asking for the scene bundle has to bring in common
    // as well.
    w.Add("scenes/scene_preload", preload, {"common"});
    w.Finish();
    server.ServeFolder(store.path());
    // The server starts once the store is complete, and its URL is read after that for the source
    // root.
    server.Start();
    AssetBundles::SetSourceRoot(server.Url());
  }
  void TearDown() override {
    kt::Web::SetPollPatience(std::chrono::milliseconds(0));
    AssetBundles::ResetForTests();
    EngineTest::TearDown();
  }
  // Fetches the manifest, which has to be there before bundles are asked for. The checks tell
  // three failures apart: no operation, one that never finishes, and one that finishes with an
  // error.
  void Initialize() {
    auto op = AssetBundles::Initialize("Android");
    ASSERT_TRUE(op);
    ASSERT_TRUE(Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005)) << "manifest never arrived";
    ASSERT_TRUE(op->IsDone()) << op->error();
  }
  // Idle means that nothing is pending, which is also true after failures, so callers go on to
  // check what was loaded. The limit is 2000 frames.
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
  // Taken once both bundles are in the cache. An equal count at the end proves that the second
  // load made no request.
  int hits = server.TotalHits();
  AssetBundles::UnloadAll();
  AssetBundles::LoadBundle("scenes/scene_preload");
  // Checked without stepping a frame: a cached bundle and its dependency are ready when LoadBundle
  // returns.
  EXPECT_TRUE(AssetBundles::GetLoaded("scenes/scene_preload"));  // straight from the cache
  EXPECT_EQ(server.TotalHits(), hits);
  EXPECT_TRUE(AssetBundles::DownloadErrors().empty());
}

// A big bundle republished with one entry changed: the player builds the new
// version from the cached copy of the old hash and fetches only the ranges
// around that entry (its untouched entries are the same bytes).
TEST_F(Bundles, ANewVersionOfABigBundleIsBuiltFromTheCachedOldOne) {
  auto publish = [&](char changed) {
    BundleStoreWriter w(store.path(), "Android");
    BundleWriter big;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 24; ++i) {
      std::vector<std::uint8_t> entry(100'000);
      for (auto& b : entry) b = static_cast<std::uint8_t>(rng());
      if (i == 12) std::fill(entry.begin(), entry.begin() + 1000, static_cast<std::uint8_t>(changed));
      big.Add("assets/" + std::to_string(i) + ".bin", std::move(entry));
    }
    w.Add("big", big);
    w.Finish();
    return w.manifest();
  };
  const auto v1 = publish('a');
  ASSERT_TRUE(v1.chunks.count("big"));
  EXPECT_TRUE(Files::Exists(store.path() / "Android" / "big.chunks"));
  Initialize();
  AssetBundles::LoadBundle("big");
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(AssetBundles::GetLoaded("big"));
  AssetBundles::UnloadAll();

  const auto v2 = publish('b');
  ASSERT_NE(v1.bundles.at("big").hash, v2.bundles.at("big").hash);
  std::atomic<std::uint64_t> sent{0};
  server.server().set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    if (req.path == "/Android/big") sent += res.body.size();
  });
  Initialize();
  AssetBundles::LoadBundle("big");
  // Chunking the old copy runs on the worker pool, with no request in flight
  // to pace the simulated frames: wait in real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!AssetBundles::InProgress().empty() && std::chrono::steady_clock::now() < deadline) {
    Engine::StepUntil([] { return AssetBundles::InProgress().empty(); }, 10, 0.005);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(AssetBundles::GetLoaded("big"));
  EXPECT_TRUE(AssetBundles::DownloadErrors().empty());
  EXPECT_EQ(Files::ReadAllBytes(cache.path() / "big" / (v2.bundles.at("big").hash + ".bundle")),
            Files::ReadAllBytes(store.path() / "Android" / "big"));
  EXPECT_GT(sent.load(), 0u);
  EXPECT_LT(sent.load(), 600'000u) << "about the changed entry's chunks, not the 2.4 MB bundle";
}

TEST_F(Bundles, LoadsASceneFromItsBundle) {
  Initialize();
  auto op = AssetBundles::LoadSceneAsync("scenes/scene_preload", "scene_preload", false);
  ASSERT_TRUE(Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005));
  EXPECT_TRUE(op->IsDone()) << op->error();
  EXPECT_EQ(SceneManager::GetActiveScene().name(), "scene_preload");
  // Leaf is a child of Second, so finding it shows that nested objects were built and not just the
  // top level.
  EXPECT_NE(FindGameObject("Leaf"), nullptr);
}

TEST_F(Bundles, ATransientFailureOfADownloadIsRetried) {
  // The web settings are shared by the whole process, so they are saved here and put back after
  // the download.
  const WebSettings saved = Web::Settings();
  WebSettings quick = saved;
  quick.retry_base_delay = std::chrono::milliseconds(10);
  Web::SetSettings(quick);
  // A store whose "common" answers 503 once, then the bundle.
  test::TempDir flaky_store;
  // A copy, so that removing a file below leaves the fixture's own store whole.
  std::filesystem::copy(store.path(), flaky_store.path(), std::filesystem::copy_options::recursive);
  const std::string bytes = Files::ReadAllText(flaky_store / "Android/common");
  // Taken out of the served folder so that the handler below answers for this path. Its bytes were
  // read just before.
  std::filesystem::remove(flaky_store / "Android/common");
  test::HttpServer flaky;
  flaky.ServeFolder(flaky_store.path());
  // Atomic because the handler runs on the server's thread while the test reads the count on its
  // own.
  std::atomic<int> asked{0};
  flaky.Get("/Android/common", [&](const httplib::Request&, httplib::Response& res) {
    // The counter is compared before it grows: the first request sees 0 and gets the 503, the
    // second sees 1 and gets the bundle.
    if (asked++ == 0) {
      res.status = 503;
      return;
    }
    res.set_content(bytes, "application/octet-stream");
  });
  flaky.Start();
  AssetBundles::SetSourceRoot(flaky.Url());
  Initialize();
  AssetBundles::LoadBundle("common");
  ASSERT_TRUE(WaitIdle());
  Web::SetSettings(saved);
  ASSERT_TRUE(AssetBundles::GetLoaded("common"));
  EXPECT_EQ(AssetBundles::GetLoaded("common")->LoadText("fonts/main.txt"), "font");
  // One failed request and one retry. A higher count would mean that the loader asked again after
  // its success.
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(AssetBundles::DownloadErrors().empty());
}

TEST_F(Bundles, FailuresLandInDownloadErrors) {
  LogCapture log;
  // The manifest is fetched while the store is still intact, so it carries the hash of the real
  // bundle and the altered bytes have to fail against it.
  Initialize();
  // A tampered bundle on the server no longer matches the manifest's hash.
  Files::WriteAllText(store / "Android/common", "tampered");
  AssetBundles::LoadBundle("common");
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(AssetBundles::GetLoaded("common"));
  ASSERT_TRUE(AssetBundles::DownloadErrors().count("common"));
  EXPECT_NE(AssetBundles::DownloadErrors().at("common").find("does not match its hash"), std::string::npos);
  // Refused bytes must not stay behind, or a later load would find them in the cache. The folder
  // may exist, but it has to be empty.
  EXPECT_TRUE(!std::filesystem::exists(cache / "common") || std::filesystem::is_empty(cache / "common"));
  AssetBundles::LoadBundle("not/listed");
  AssetBundles::LoadBundle("../escape");
  // No frames run between the request and this check: a name that the manifest does not list, or
  // one that climbs out of the folder, is refused at once.
  EXPECT_TRUE(AssetBundles::DownloadErrors().count("not/listed"));
  EXPECT_TRUE(AssetBundles::DownloadErrors().count("../escape"));
  // A platform name that leaves the source root yields no operation at all, so callers have to
  // test the result for null.
  EXPECT_EQ(AssetBundles::Initialize("../Android"), nullptr);
  auto scene = AssetBundles::LoadSceneAsync("common", "../x", false);
  Engine::StepUntil([&] { return scene->finished(); }, 200, 0.005);
  EXPECT_FALSE(scene->IsDone());
}

TEST_F(Bundles, DependencyCycleIsRefusedByName) {
  LogCapture log;
  // Rewrites the store before the manifest is fetched, so the cyclic dependencies are what the
  // client reads.
  BundleStoreWriter w(store.path(), "Android");
  BundleWriter b;
  b.AddText("x.txt", "x");
  w.Add("a", b, {"b"});
  w.Add("b", b, {"a"});
  w.Add("top", b, {"a"});
  w.Finish();
  Initialize();
  int hits = server.TotalHits();
  AssetBundles::LoadBundle("top");
  AssetBundles::LoadBundle("b");
  // Both requests are refused inside LoadBundle, before anything is queued.
  EXPECT_TRUE(AssetBundles::InProgress().empty());
  EXPECT_EQ(server.TotalHits(), hits) << "nothing of a cycle is fetched";
  // The bundle top only leads into the cycle, so it is not named. The text starts at the first
  // bundle that repeats, a, while a request for b starts the same loop at b.
  EXPECT_EQ(AssetBundles::DownloadErrors().at("top"), "the bundle manifest has a dependency cycle: a -> b -> a");
  EXPECT_EQ(AssetBundles::DownloadErrors().at("b"), "the bundle manifest has a dependency cycle: b -> a -> b");
}

// A link inside the cache would take a download, or a cached read, outside it.
TEST_F(Bundles, NothingIsWrittenOrReadThroughALinkInTheCache) {
  test::TempDir outside;
  LogCapture log;
  Initialize();
  // Cached files are named after the hash from the manifest, so the planted link needs it to sit
  // exactly where the loader will look.
  const std::string hash = AssetBundles::Manifest()->bundles.at("common").hash;
  std::filesystem::create_directories(cache / "scenes");
  // Puts the link in place of the bundle's cache folder, so a plain write of the download would
  // land outside.
  std::filesystem::create_directory_symlink(outside.path(), cache / "scenes/scene_preload");
  // A planted copy of "common" outside, linked in under its cache name.
  BundleWriter planted;
  planted.AddText("fonts/main.txt", "planted");
  planted.Write(outside / "planted.bundle");
  std::filesystem::create_directories(cache / "common");
  // Here the link is the cached file itself. Followed blindly, it would give the text "planted"
  // instead of "font".
  std::filesystem::create_symlink(outside / "planted.bundle", cache / "common" / (hash + ".bundle"));

  AssetBundles::LoadBundle("scenes/scene_preload");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(AssetBundles::DownloadErrors().empty());
  ASSERT_TRUE(AssetBundles::GetLoaded("common"));
  EXPECT_EQ(AssetBundles::GetLoaded("common")->LoadText("fonts/main.txt"), "font");
  EXPECT_TRUE(AssetBundles::GetLoaded("scenes/scene_preload"));
  // Lists what is in the outside folder afterwards: the planted file and nothing else.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(outside.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"planted.bundle"}) << "nothing written outside the cache";
  // Both links are gone from the cache, so a later run does not meet them again.
  EXPECT_FALSE(std::filesystem::is_symlink(cache / "scenes/scene_preload"));
  EXPECT_FALSE(std::filesystem::is_symlink(cache / "common" / (hash + ".bundle")));
  // One warning for each of the two links, so removing them is not silent.
  EXPECT_EQ(log.Lines(LogLevel::Warning).size(), 2u);
}

// A scene the builder would refuse halfway fails before the single load could
// unload what is on screen.
TEST_F(Bundles, BrokenScenesFailAndLeaveTheActiveScene) {
  LogCapture log;
  // These limits apply to the whole process. They are saved here and restored on the last line.
  BundleLimits saved = BundleArchive::Limits();
  BundleLimits small = saved;
  // Small enough to stop the 9000-character name in huge, yet above the roughly 4800 characters of
  // too_deep, so each document fails for its own reason.
  small.max_document_size = 8192;
  BundleArchive::SetLimits(small);
  BundleStoreWriter w(store.path(), "Android");
  BundleWriter b;
  // Breaks off inside the array, so parsing fails before the shape is looked at.
  b.AddText("not_json.scene", "{\"objects\": [");
  b.AddText("bad_shape.scene", R"({"objects": [{"name": "A", "components": [{"type": 5}]}]})");
  b.AddText("too_deep.scene", [] {
    // Nests 300 objects through their children lists, past the limit of 256. Each costs 14
    // characters to open and 2 to close: 300 x 16 plus the outer 15 gives 4815.
    std::string s = R"({"objects": [)";
    for (int i = 0; i < 300; ++i) s += R"({"children": [)";
    for (int i = 0; i < 300; ++i) s += "]}";
    return s + "]}";
  }());
  b.AddText("huge.scene", R"({"objects": [{"name": ")" + std::string(9000, 'x') + "\"}]}");
  b.AddText("good.scene", R"({"objects": [{"name": "Good"}]})");
  w.Add("broken", b);
  w.Finish();
  Initialize();
  SceneManager::RegisterFactory("current", [](Scene) { GameObject::Create("StillHere"); });
  // Makes a scene with a known object active, so the loop can tell whether a failed load has
  // touched it.
  SceneManager::LoadScene("current");
  struct Case {
    const char* scene;
    const char* fragment;
  } cases[] = {{"not_json", "is not a JSON document"},
               {"bad_shape", "\"type\" must be a string"},
               {"too_deep", "nested deeper than 256"},
               {"huge", "larger than the limit of 8192"},
               {"missing", "has no scene missing"}};
  for (auto& c : cases) {
    auto op = AssetBundles::LoadSceneAsync("broken", c.scene, false);
    ASSERT_TRUE(Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005)) << c.scene;
    EXPECT_FALSE(op->IsDone()) << c.scene;
    EXPECT_NE(op->error().find(c.fragment), std::string::npos) << c.scene << ": " << op->error();
    // Checked after every case: a failed load must leave both the active scene and its object as
    // they were.
    EXPECT_EQ(SceneManager::GetActiveScene().name(), "current") << c.scene;
    EXPECT_NE(FindGameObject("StillHere"), nullptr) << c.scene;
  }
  // From the same bundle as the broken ones, which shows that those failures came from the scenes
  // and not from the bundle.
  auto good = AssetBundles::LoadSceneAsync("broken", "good", false);
  ASSERT_TRUE(Engine::StepUntil([&] { return good->finished(); }, 2000, 0.005));
  EXPECT_TRUE(good->IsDone()) << good->error();
  BundleArchive::SetLimits(saved);
}

// What a run killed mid-write left in the cache goes; a writer of this
// process is left alone.
TEST_F(Bundles, TemporariesOfEarlierRunsAreSwept) {
  // The number after tmp- is where a writer puts its process id. This one belongs to another
  // process, the next name to the running one.
  const std::string stale = ".x.bundle.tmp-999999-0-0badf00d";
  const std::string own = ".y.bundle.tmp-" + std::to_string(::getpid()) + "-77-00000000";
  std::filesystem::create_directories(cache / "common");
  // Covers the cache root and a bundle's own folder, since the two are swept at different moments.
  for (auto p : {cache / stale, cache / "common" / stale, cache / "common" / own}) Files::WriteAllText(p, "partial");
  Initialize();
  // The file in the cache root is gone once the manifest has been set up. The one in the bundle's
  // folder is checked after that bundle has loaded.
  EXPECT_FALSE(std::filesystem::exists(cache / stale));
  AssetBundles::LoadBundle("common");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(AssetBundles::GetLoaded("common"));
  EXPECT_FALSE(std::filesystem::exists(cache / "common" / stale));
  // Same folder and same kind of name, but with this process's id, so it could belong to a write
  // still under way.
  EXPECT_TRUE(std::filesystem::exists(cache / "common" / own));
}

TEST_F(Bundles, ManifestFailureIsReported) {
  LogCapture log;
  AssetBundles::SetSourceRoot(server.Url() + "/nowhere");
  auto op = AssetBundles::Initialize("Android");
  // A wrong address is not noticed up front: there is an operation, and its error is reported once
  // the request has failed.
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
  // The base fixture writes its store unsigned, and the key becomes trusted afterwards. A test
  // that wants to be accepted has to call Resign first.
  void SetUp() override {
    Bundles::SetUp();
    key = crypto::Ed25519Generate();
    ContentTrust::SetTrustedKeys(crypto::Ed25519PublicKeysFromPem(key.public_pem));
  }
  void TearDown() override {
    // The trusted keys must go, or later tests with unsigned stores would be refused.
    ContentTrust::ResetForTests();
    Bundles::TearDown();
  }
  // The same two bundles, signed as publish `sequence`.
  void Resign(std::int64_t sequence) {
    BundleStoreWriter w(store.path(), "Android");
    BundleWriter common;
    common.AddText("fonts/main.txt", "font");
    w.Add("common", common);
    // Signing happens in Finish, which writes the manifest with the given publish number over the
    // unsigned one from SetUp.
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
  // Runs one manifest fetch to its end and returns the operation's error text, so a test can check
  // a refusal and a success in the same way.
  std::string InitializeError() {
    auto op = AssetBundles::Initialize("Android");
    EXPECT_TRUE(Until([&] { return op->finished(); }));
    return op->error();
  }
  static bool Idle() {
    return Until([] { return AssetBundles::InProgress().empty(); });
  }
  // Generated anew for each test; the private half signs the store and the public half is what the
  // client trusts.
  crypto::Ed25519KeyPair key;
};

TEST_F(SignedBundles, TheManifestMustBeSignedAndOfTheAcceptedPublish) {
  EXPECT_NE(InitializeError().find("the bundle manifest is refused: it is not signed"), std::string::npos);
  Resign(3);
  // The store is now signed as publish 3 while 4 is the accepted one. The signature is good, so
  // the refusal comes from the number alone.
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
  // Drops the loaded bundle from memory but leaves its file in the cache, so the next load starts
  // with the cached copy.
  AssetBundles::UnloadAll();

  // The signed manifest now names other bytes under the same MD5 (a forged MD5).
  BundleManifest m = BundleManifest::Parse(*BundleArchive::Open(store / "Android/Android")->ReadText(kBundleManifestAsset));
  // A SHA-256 is 32 bytes, or 64 hex characters, so this value has the right form and fails by
  // comparison, not by its shape.
  m.sha256["common"] = std::string(64, 'c');
  BundleWriter manifest_bundle;
  manifest_bundle.AddText(kBundleManifestAsset, m.ToJson());
  manifest_bundle.Write(store / "Android/Android");
  // The changed manifest is signed again with the trusted key, so it is accepted and the mismatch
  // is met at the bundle.
  Files::WriteAllText(store / "Android/Android.sig",
                      ContentTrust::Sign(key.private_pem, Files::ReadAllBytes(store / "Android/Android")));
  ASSERT_EQ(InitializeError(), "");
  LogCapture log;
  AssetBundles::LoadBundle("common");
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(AssetBundles::GetLoaded("common"));
  // The cached copy is checked first and rejected with this warning. The loader then fetches the
  // bundle again, and the error below comes from that download failing the same check.
  EXPECT_TRUE(log.ContainsSubstring("cached copy of common does not match the signed SHA-256"));
  ASSERT_TRUE(AssetBundles::DownloadErrors().count("common"));
  EXPECT_NE(AssetBundles::DownloadErrors().at("common").find("does not match the signed SHA-256"), std::string::npos);
}

}  // namespace
}  // namespace kt
