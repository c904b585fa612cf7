/*
 * Downloads a package from a local server through VersionController, saves it under the persistent
 * data path and hands it to the installer, with the failures of each stage checked in turn. The
 * component runs as simulated frames are stepped, so a test starts a download and then calls
 * Finish before it looks at files, log or recorded installs. Installer, data path and poll
 * patience are shared static state, which SetUp sets before the component is created.
 */
#include "platform/web/web_request.h"
#include "content/version_controller.h"

#include <gtest/gtest.h>

#include "platform/android/android_bridge.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

using android::AndroidBridge;

class SelfUpdate : public test::EngineTest {
 protected:
  test::TempDir data;
  test::HttpServer server;
  // Large enough to be more than a token body; the saved file is compared with it byte for byte.
  std::string package = std::string(300000, 'p');
  VersionController* vc = nullptr;

  void SetUp() override {
    kt::Web::SetPollPatience(std::chrono::milliseconds(2));  // simulated frames give the network real time
    EngineTest::SetUp();
    AndroidBridge::ResetForTests();
    AndroidBridge::SetInstaller({"true"});
    Application::SetPersistentDataPath(data.path());
    // The handler reads package when the request arrives, and it also checks that the controller
    // sends its own User-Agent.
    server.Get("/app.apk", [this](const httplib::Request& req, httplib::Response& res) {
      EXPECT_EQ(req.get_header_value("User-Agent"), VersionController::USER_AGENT);
      res.set_content(package, "application/vnd.android.package-archive");
    });
    server.Fail("/missing.apk", 404);
    server.Start();
    auto* go = GameObject::CreateUI("updater");
    vc = go->AddComponent<VersionController>();
    // Names the saved file: the download ends up as Data/game.apk below the persistent data path.
    vc->ApkName = "game.apk";
    vc->ProgressText = GameObject::CreateUI("label", go->transform())->AddComponent<Text>();
    vc->ProgressSlider = GameObject::CreateUI("bar", go->transform())->AddComponent<Slider>();
  }
  void TearDown() override {
    // The patience is static, so it is put back to zero; otherwise later tests would wait in real
    // time on every poll.
    kt::Web::SetPollPatience(std::chrono::milliseconds(0));
    AndroidBridge::ResetForTests();
    EngineTest::TearDown();
  }
  void Finish() {
    // Allows 4000 frames of 0.005 s, which is 20 simulated seconds. A failed ASSERT leaves just
    // this helper, and the calling test carries on.
    ASSERT_TRUE(Engine::StepUntil([&] { return !vc->isDownloading(); }, 4000, 0.005));
  }
};

TEST_F(SelfUpdate, DownloadsSavesAndHandsThePackageToTheInstaller) {
  LogCapture log;
  vc->InitDownload(server.Url() + "/app.apk");
  vc->InitDownload(server.Url() + "/other.apk");  // a second start while downloading runs no request
  Finish();
  EXPECT_EQ(server.TotalHits(), 1);
  // The second call is refused as a download but still overwrites apkURL, so the field may differ
  // from the address the package came from.
  EXPECT_EQ(vc->apkURL, server.Url() + "/other.apk");
  auto saved = data / "Data/game.apk";
  EXPECT_EQ(Files::ReadAllText(saved), package);
  std::string shown = saved.string();
  // The log shows the path with backslashes, while the path recorded for the installer keeps its
  // slashes.
  std::replace(shown.begin(), shown.end(), '/', '\\');
  EXPECT_TRUE(log.Contains("Saved Data to: " + shown));
  EXPECT_TRUE(log.Contains("InTryBlock"));
  ASSERT_EQ(AndroidBridge::Installs().size(), 1u);
  EXPECT_EQ(AndroidBridge::Installs()[0].path, saved.string());
  EXPECT_EQ(vc->ProgressText->text, "100.0%");
  EXPECT_FLOAT_EQ(vc->ProgressSlider->value(), 1.0f);
}

TEST_F(SelfUpdate, TransferErrorSavesAndInstallsNothing) {
  LogCapture log;
  vc->InitDownload(server.Url() + "/missing.apk");
  Finish();
  EXPECT_TRUE(log.ContainsSubstring("404"));
  EXPECT_FALSE(std::filesystem::exists(data / "Data/game.apk"));
  EXPECT_TRUE(AndroidBridge::Installs().empty());
}

TEST_F(SelfUpdate, SaveFailureWarnsTwiceAndStartsNoInstaller) {
  LogCapture log;
  // A regular file named Data stands where the folder is needed, so the download succeeds and the
  // save fails.
  Files::WriteAllText(data / "Data", "a file where the folder should be");
  vc->InitDownload(server.Url() + "/app.apk");
  Finish();
  auto warnings = log.Lines(LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("Failed To Save Data to: ", 0), 0u);
  EXPECT_EQ(warnings[1].rfind("Error: ", 0), 0u);
  EXPECT_TRUE(AndroidBridge::Installs().empty());
}

TEST_F(SelfUpdate, InstallerFailureIsLoggedAndReported) {
  // Tries an empty command and a program that does not exist. Both must return false and leave no
  // entry among the installs.
  for (std::vector<std::string> installer : {std::vector<std::string>{}, {"/nonexistent/installer"}}) {
    LogCapture log;
    AndroidBridge::SetInstaller(installer);
    EXPECT_FALSE(vc->InstallApp("/nowhere.apk"));
    EXPECT_TRUE(log.Contains("Failed To Instlall"));
  }
  EXPECT_TRUE(AndroidBridge::Installs().empty());
}

// Uses TEST without the fixture, because these helpers are static and need no engine or component.
TEST(VersionControllerMd5, HelpersHashUtf8AndCompareIgnoringCase) {
  crypto::Md5 a, b;
  EXPECT_EQ(VersionController::GetMd5Hash(a, ""), "d41d8cd98f00b204e9800998ecf8427e");
  // The expected sum is in capitals and is still accepted, so this comparison ignores letter case,
  // unlike the one in the manifest diff.
  EXPECT_TRUE(VersionController::VerifyMd5Hash(b, "", "D41D8CD98F00B204E9800998ECF8427E"));
  EXPECT_TRUE(VersionController::CheckMD5());
}

}  // namespace
}  // namespace kt
