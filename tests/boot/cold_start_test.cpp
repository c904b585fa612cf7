// The cold start over a loopback operator: boot check, fade, launcher, domain
// selection, manifest, data files and bundles, preload scene from its bundle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "boot/builtin_scenes.h"
#include "content/content_store.h"
#include "content/kt_asset_loader_manager.h"
#include "content/kt_asset_loader_viewer.h"
#include "platform/android/android_bridge.h"
#include "platform/bundles/asset_bundles.h"
#include "platform/engine/application.h"
#include "platform/engine/input.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "platform/engine/ui.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/web/web_request.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

using AssetManager::KTAssetLoaderManager;
using Kelto::Components::KTAssetLoaderViewer;

// The boot script's reply and the registered boot scene both use this key; if they differed, the
// check would fail and no test starting at the boot scene would get further.
constexpr const char* kKey = "Ab12Cd34Ef56Gh78Ij90";

class ColdStart : public test::EngineTest {
 protected:
  // The first folder holds what the operator publishes, the second is the device's persistent
  // storage. Both are declared before the server, so the server is destroyed before the folders it
  // reads from.
  test::TempDir store, data;
  test::HttpServer server;
  // Counted on a server thread and read by the test, hence atomic.
  std::atomic<int> list_requests{0};
  // The handler reads this when the request arrives, so a test may change it after SetUp, before
  // it loads the first scene.
  std::string link;  // what the connection list answers
  std::shared_ptr<KTNetworkSettings> settings = std::make_shared<KTNetworkSettings>();
  std::string package = std::string(200000, 'k');

  void SetUp() override {
    EngineTest::SetUp();
    // The bridge and the bundle system keep static state that outlives a fixture, so both are
    // reset before and after each test.
    android::AndroidBridge::ResetForTests();
    AssetBundles::ResetForTests();
    Application::SetPersistentDataPath(data.path());
    settings->version = "1.0";
    settings->surfixWebServerUrl = "/sfx";
    settings->serverInputType = "test";
    server.Get("/api/mobile/sfx/bootstrap.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"version": "1.0", "private_key": ")") + kKey + "\"}", "application/json");
    });
    server.Get("/api/sfx/flash_connection.php", [this](const httplib::Request& req, httplib::Response& res) {
      ++list_requests;
      EXPECT_EQ(req.get_param_value("app"), "test");
      EXPECT_EQ(req.get_param_value("version"), "1.0");
      res.set_content(R"({"link": ")" + link + "\"}", "application/json");
    });
    server.Get("/package.apk", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    server.ServeFolder(store.path(), "/cdn");
    server.Start();
    // The content link and the API address are different paths on one server: /cdn serves the
    // published folder, /api answers the boot script and the connection list.
    link = server.Url() + "/cdn";
    settings->listWebServerUrl = {server.Url() + "/api"};
  }
  void TearDown() override {
    AssetBundles::ResetForTests();
    android::AndroidBridge::ResetForTests();
    EngineTest::TearDown();
  }

  // Fills the writer but does not finish it, so that a test can still change the application info;
  // each caller must call Finish itself. The default version equals the running "1.0" and leads to
  // the content download, while "1.1.0" leads to the package download instead.
  AssetManager::ContentStoreWriter Publish(const std::string& app_version = "1.0") {
    AssetManager::ContentStoreWriter w(store.path(), "1.0", "Android");
    w.AddDataFile("config.json", R"({"tables": 8})");
    w.AddDataFile("CodeLib.dll.file", std::string(5000, 'x'));
    BundleWriter common, preload, login;
    common.AddText("ui/theme.txt", "dark");
    // A scene bundle holds its scene as JSON text. The marker object in it shows that the scene
    // was built from the bundle, since nothing else creates that name.
    preload.AddText("scene_preload.scene", R"({"objects": [{"name": "PreloadMarker"}]})");
    login.AddText("scene_login.scene", R"({"objects": [{"name": "LoginMarker"}]})");
    w.AddBundle("common", common);
    // The dependency on "common" means that this scene can be loaded only together with a second
    // bundle, so the start also covers dependencies.
    w.AddBundle("scenes/scene_preload", preload, {"common"});
    w.AddBundle("scenes/scene_login", login, {}, /*preload=*/false);
    w.AppInfo().Version = app_version;
    return w;
  }

  void Register() {
    // The settings are passed as a shared pointer, so a test can still change the address list
    // after registering, as the fix button test does.
    Kelto::Boot::RegisterBuiltInScenes({settings, "1.0", kKey, 0.2f});
  }

  // Frames wait briefly for network activity in between, so the scene clock
  // (the boot check's deadline) does not race ahead of the loopback server.
  bool RunUntil(const std::function<bool()>& done, int frames = 4000) {
    // The limit is 4000 × 0.01 = 40 s of scene time. The condition is tested before each step and
    // once more after the last, so a result reached in the final frame still counts.
    for (int i = 0; i < frames; ++i) {
      if (done()) return true;
      Engine::Step(0.01);
      Web::Wait(std::chrono::milliseconds(2));
    }
    return done();
  }
  static bool InScene(const std::string& name) { return SceneManager::GetActiveScene().name() == name; }
  // Looked up anew on each call, because scene loads destroy and create views. It is null until
  // the launcher has built one, so waiting conditions test it before reading its text.
  KTAssetLoaderViewer* View() { return FindObjectOfType<KTAssetLoaderViewer>(); }
  std::filesystem::path Resources() const { return data / "resources/files"; }
};

TEST_F(ColdStart, BootToPreloadThenNothingToDownloadOnTheSecondRun) {
  auto w = Publish();
  w.Finish();
  Register();
  LogCapture log;
  SceneManager::LoadScene(Kelto::Boot::BOOT_SCENE);
  ASSERT_TRUE(RunUntil([] { return InScene("scene_preload"); })) << "never reached the preload scene";
  EXPECT_TRUE(log.Contains("Version match? True"));
  EXPECT_NE(FindGameObject("PreloadMarker"), nullptr);
  EXPECT_EQ(Files::ReadAllText(Resources() / "config.json"), R"({"tables": 8})");
  EXPECT_TRUE(Files::Exists(Resources() / "system.json"));
  EXPECT_TRUE(log.Contains("Download count: 2"));  // config.json and CodeLib.dll.file
  EXPECT_EQ(server.Hits("/cdn/v1.0/Android/coredatas/config.json"), 1);
  EXPECT_EQ(server.Hits("/cdn/v1.0/Android/scenes/scene_preload"), 1);
  // The domain check's answer is the manifest: fetched once, its log line kept.
  EXPECT_EQ(server.Hits("/cdn/v1.0/Android/coredatas/system.json"), 1);
  EXPECT_TRUE(log.ContainsSubstring("url=" + link + "/v1.0/Android/coredatas/system.json, HTTP_STATUS=HTTP/1.1 200"));
  // The asset loader survived the scene change with its last values.
  ASSERT_NE(FindObjectOfType<KTAssetLoaderManager>(), nullptr);
  EXPECT_EQ(KTAssetLoaderManager::SourceAssetBundleURL(), link + "/v1.0");
  EXPECT_EQ(KTAssetLoaderManager::APIServerURL(), server.Url() + "/api");

  // Second run on the same device: nothing changed, nothing is fetched again.
  Engine::Reset();
  AssetBundles::ResetForTests();
  Register();
  SceneManager::LoadScene(Kelto::Boot::BOOT_SCENE);
  ASSERT_TRUE(RunUntil([] { return InScene("scene_preload"); }));
  EXPECT_EQ(server.Hits("/cdn/v1.0/Android/coredatas/config.json"), 1);
  EXPECT_EQ(server.Hits("/cdn/v1.0/Android/coredatas/CodeLib.dll.file"), 1);
  EXPECT_EQ(server.Hits("/cdn/v1.0/Android/scenes/scene_preload"), 1);
}

TEST_F(ColdStart, NoApiAnswerThenFixRestartsFromTheConnectionList) {
  auto w = Publish();
  w.Finish();
  // Neither entry can answer, so the pass ends with the message on the view rather than with a
  // scene change.
  settings->listWebServerUrl = {"", "http://127.0.0.1:1"};  // an empty entry and a refused port
  Register();
  LogCapture log;
  SceneManager::LoadScene("laucher_zunn");
  ASSERT_TRUE(RunUntil([&] { return View() && View()->_text->text == "Could not connect to API server. Try again"; }));
  ASSERT_TRUE(View()->_buttonFix);
  EXPECT_TRUE(View()->_buttonFix->gameObject()->activeSelf());
  EXPECT_FALSE(KTAssetLoaderManager::Instance()->IsGettingAPIDomain);
  // The operator comes back; the fix button starts again from the connection list.
  settings->listWebServerUrl = {server.Url() + "/api"};
  Input::Click(View()->_buttonFix->gameObject());
  // No frame has run since the click, so the button must hide inside the click handler itself.
  EXPECT_FALSE(View()->_buttonFix->gameObject()->activeSelf());
  ASSERT_TRUE(RunUntil([] { return InScene("scene_preload"); }));
  // The connection list lies below /api, which the first pass never reached, so the single request
  // comes from the pass after the fix.
  EXPECT_EQ(list_requests.load(), 1);
}

// No domain passes: a store that answered 404 has no such version, which the
// text says with the URL (a static host does not say which versions it has);
// domains that never answered are a connection problem.
TEST_F(ColdStart, NoDomainPassesTheManifestTest) {
  auto w = Publish();
  w.Finish();
  const struct {
    std::string link;
    std::string error;
  } cases[] = {
      // The second part starts with a space: no request can be made of it.
      {server.Url() + "/nowhere, " + server.Url() + "/cdn",
       "Content version 1.0 (this player's settings) is not on the server: " + server.Url() +
           "/nowhere/v1.0/Android/coredatas/system.json answered HTTP/1.1 404 Not Found"},
      {"http://127.0.0.1:1", "Could not connect to server. Try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Engine::Reset();
    link = c.link;
    Register();
    SceneManager::LoadScene("laucher_zunn");
    ASSERT_TRUE(RunUntil([&] { return View() && !View()->_text->text.empty() && View()->_buttonFix->gameObject()->activeSelf(); }));
    EXPECT_EQ(View()->_text->text, c.error);
  }
}

TEST_F(ColdStart, DataFileWithWrongMd5EndsInAnInternalError) {
  auto w = Publish();
  w.Finish();
  // This must come after Finish: the manifest then still holds the MD5 of the original text while
  // the served file differs.
  Files::WriteAllText(w.DataFolder() / "config.json", "tampered after publishing");
  Register();
  LogCapture log;
  SceneManager::LoadScene("laucher_zunn");
  ASSERT_TRUE(RunUntil([&] { return View() && View()->_text->text == "Loader: internal error. Please try again"; }));
  EXPECT_TRUE(log.ContainsSubstring("Error: "));
  // A download that fails its checksum must not stay under its final name, where a later start
  // could find it.
  EXPECT_FALSE(Files::Exists(Resources() / "config.json"));
  EXPECT_FALSE(InScene("scene_preload"));
}

// A preload bundle or scene that fails once the downloads are over (a broken
// scene document, a bundle that fails after the errors were first gathered)
// ends like any other failed run: error text and fix button on the launcher.
TEST_F(ColdStart, PreloadFailuresEndInTheErrorTextAndFixButton) {
  struct Case {
    const char* what;
    std::string scene;   // the preload scene document
    bool late_bundle;    // the preload bundle answers 404 after a while
  } cases[] = {
      {"not JSON", "{\"objects\": [", false},
      {"not a scene", R"({"objects": [{"name": "A", "children": 5}]})", false},
      {"bundle fails late", R"({"objects": [{"name": "PreloadMarker"}]})", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir case_store, case_data;
    Application::SetPersistentDataPath(case_data.path());
    AssetManager::ContentStoreWriter w(case_store.path(), "1.0", "Android");
    BundleWriter preload;
    preload.AddText("scene_preload.scene", c.scene);
    w.AddBundle("scenes/scene_preload", preload);
    BundleWriter login;
    login.AddText("scene_login.scene", R"({"objects": []})");
    w.AddBundle("scenes/scene_login", login, {}, /*preload=*/false);
    w.Finish();
    std::atomic<bool> fixed{false};
    const auto bundle_path = w.PlatformFolder() / "scenes/scene_preload";
    const std::string good = Files::ReadAllText(bundle_path);
    test::HttpServer cdn;  // after what its handler uses
    if (c.late_bundle) {
      std::filesystem::remove(bundle_path);  // served by the handler below instead
      cdn.Get("/v1.0/Android/scenes/scene_preload", [&](const httplib::Request&, httplib::Response& res) {
        if (fixed) return res.set_content(good, "application/octet-stream");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.status = 404;
      });
    }
    cdn.ServeFolder(case_store.path());
    cdn.Start();
    link = cdn.Url();
    Engine::Reset();
    AssetBundles::ResetForTests();
    Register();
    LogCapture log;
    SceneManager::LoadScene("laucher_zunn");
    ASSERT_TRUE(RunUntil([&] { return View() && View()->_text->text == "Loader: internal error. Please try again"; }));
    EXPECT_TRUE(View()->_buttonFix->gameObject()->activeSelf());
    EXPECT_TRUE(InScene("laucher_zunn")) << "the launcher still shows the failure";
    EXPECT_TRUE(log.ContainsSubstring("Error: "));
    if (c.late_bundle) {
      fixed = true;
      Input::Click(View()->_buttonFix->gameObject());
      ASSERT_TRUE(RunUntil([] { return InScene("scene_preload"); }));
      EXPECT_NE(FindGameObject("PreloadMarker"), nullptr);
    }
  }
}

// A file whose server accepts and never answers: once the transfers have been
// quiet for the stall threshold, the launcher's status line names the server
// and the attempt, says so again as each retry starts, and stays beside the
// error that follows the last attempt. A short stall time and back-off keep it
// to a few seconds.
TEST_F(ColdStart, AStalledFileNamesItsServerAndAttemptOnTheStatusLineBeforeTheError) {
  auto w = Publish();
  w.Finish();
  std::filesystem::remove(w.DataFolder() / "config.json");  // the stall below answers for it
  test::HttpServer cdn;
  cdn.Stall("/v1.0/Android/coredatas/config.json");
  cdn.ServeFolder(store.path());
  cdn.Start();
  link = cdn.Url();
  struct Restore {
    WebSettings saved = Web::Settings();
    ~Restore() { Web::SetSettings(saved); }
  } restore;
  WebSettings quick = restore.saved;
  quick.low_speed_time = std::chrono::seconds(1);
  quick.retry_attempts = 3;
  quick.retry_base_delay = std::chrono::milliseconds(50);
  Web::SetSettings(quick);
  Register();
  SceneManager::LoadScene("laucher_zunn");
  std::vector<std::string> notes;  // status lines, in order, until the error
  ASSERT_TRUE(RunUntil(
      [&] {
        if (!View()) return false;
        const std::string& status = View()->_bundleName->text;
        if (!status.empty() && (notes.empty() || notes.back() != status)) notes.push_back(status);
        return View()->_text->text == "Loader: internal error. Please try again";
      },
      20000));
  const std::string server = "127.0.0.1:" + std::to_string(cdn.Port()) + " does not answer: no data for ";
  ASSERT_EQ(notes.size(), 3u) << testing::PrintToString(notes);
  EXPECT_TRUE(notes[0].starts_with(server + "0.") && notes[0].ends_with(" s; retried after 1 s without data (attempt 1 of 3)"))
      << notes[0];
  EXPECT_TRUE(notes[1].starts_with(server) && notes[1].ends_with(" s; retrying (attempt 2 of 3)")) << notes[1];
  EXPECT_TRUE(notes[2].starts_with(server) && notes[2].ends_with(" s; last attempt (attempt 3 of 3)")) << notes[2];
  EXPECT_EQ(View()->_bundleName->text, notes[2]) << "the note stays beside the error";
  EXPECT_EQ(cdn.Hits("/v1.0/Android/coredatas/config.json"), 3);
}

TEST_F(ColdStart, NewApplicationVersionOnAndroidDownloadsVerifiesAndInstalls) {
  auto w = Publish("1.1.0");
  w.AppInfo().Name = "game";  // ".apk" is added
  w.AppInfo().URL = server.Url() + "/package.apk";
  // The checksum covers the exact bytes that the /package.apk handler sends, so the download
  // passes verification and goes on to the installer.
  w.AppInfo().CheckSum = crypto::Md5Hex(package);
  w.AppInfo().InternalDownload = true;
  w.Finish();
  Register();
  // Without an installer the package is reported as not installed, as the next test shows, and the
  // wait for an install would run out.
  android::AndroidBridge::SetInstaller({"true"});
  SceneManager::LoadScene("laucher_zunn");
  ASSERT_TRUE(RunUntil([] { return !android::AndroidBridge::Installs().empty(); }));
  auto path = (Resources() / "game.apk").string();
  EXPECT_EQ(android::AndroidBridge::Installs()[0].path, path);
  EXPECT_EQ(Files::ReadAllText(path), package);
  // The install request is recorded before the view has caught up, so a few more frames run before
  // the button is checked.
  Engine::StepFrames(3, 0.01);
  EXPECT_TRUE(View()->_buttonInstallApp->gameObject()->activeSelf());
  EXPECT_EQ(server.Hits("/package.apk"), 1);

  // A good copy already on the device goes straight to the installer.
  Engine::Reset();
  AssetBundles::ResetForTests();
  // This empties the list of installs, so the entry from the first run cannot end the second wait
  // at once. The installer is set again after it.
  android::AndroidBridge::ResetForTests();
  android::AndroidBridge::SetInstaller({"true"});
  Register();
  SceneManager::LoadScene("laucher_zunn");
  ASSERT_TRUE(RunUntil([] { return !android::AndroidBridge::Installs().empty(); }));
  // The hit count is unchanged: the package in the data folder still matches the checksum and is
  // used as it is.
  EXPECT_EQ(server.Hits("/package.apk"), 1);
}

TEST_F(ColdStart, WithoutAnInstallerThePackageIsReportedNotInstalled) {
  auto w = Publish("1.1.0");
  w.AppInfo().Name = "game";
  w.AppInfo().URL = server.Url() + "/package.apk";
  w.AppInfo().CheckSum = crypto::Md5Hex(package);
  w.AppInfo().InternalDownload = true;
  w.Finish();
  Register();
  std::vector<std::string> opened;
  // The handler refers to the local list, so it is replaced by an empty one at the end of the
  // test, before the list is gone.
  Application::SetOpenUrlHandler([&](const std::string& url) { opened.push_back(url); });
  LogCapture log;
  SceneManager::LoadScene("laucher_zunn");
  // The "not installed" branch opens the resource folder for the user.
  ASSERT_TRUE(RunUntil([&] { return !opened.empty(); }));
  EXPECT_TRUE(android::AndroidBridge::Installs().empty());
  EXPECT_TRUE(log.ContainsSubstring("no package installer is set up"));
  EXPECT_EQ(opened, std::vector<std::string>{Resources().string()});
  Application::SetOpenUrlHandler({});
}

}  // namespace
}  // namespace kt
