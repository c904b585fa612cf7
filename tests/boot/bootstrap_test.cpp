/*
 * Runs the boot check against a loopback HTTP server and checks its verdict, the failure recorded
 * for each address and what follows: the fade to the launcher, the store page or a stop. A test
 * first sets the server's replies with Answer, Fail or Stall and starts it, then opens a
 * LogCapture, and only then calls MakeBoot, because activating the object sets the check going and
 * the verdict must land in the capture. RunUntilVerdict steps frames until that log line appears.
 * Assertions then read the log, the active scene and the Bootstrap's own fields.
 */
#include "boot/bootstrap.h"

#include <gtest/gtest.h>

#include <mutex>

#include "boot/core/shell_status.h"
#include "boot/transition.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "platform/engine/time.h"
#include "platform/engine/ui.h"
#include "platform/web/web_request.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

class Boot : public test::EngineTest {
 protected:
  test::HttpServer server;
  std::vector<std::string> opened;
  // Request handlers run on the HTTP server's threads, so they append to stamps under this lock.
  // The tests read stamps once the verdict is in.
  std::mutex mu;
  std::vector<std::string> stamps;

  void SetUp() override {
    EngineTest::SetUp();
    // The marker object is created only by this scene's builder, so finding it proves that the
    // launcher was really loaded. The name must stay the same string here, in TearDown and in the
    // scene assertions.
    SceneManager::RegisterBuiltIn("laucher_zunn", [](Scene) { GameObject::Create("LauncherMarker"); });
    Application::SetOpenUrlHandler([this](const std::string& url) { opened.push_back(url); });
  }
  void TearDown() override {
    SceneManager::Unregister("laucher_zunn");
    EngineTest::TearDown();
  }

  // An address whose boot script answers `body`.
  void Answer(const std::string& prefix, const std::string& body) {
    server.Get(prefix + "/mobile/sfx/bootstrap.php", [this, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mu);
        stamps.push_back(req.get_param_value("nocache"));
      }
      // This runs for every request to an Answer address and ties the query to the version that
      // MakeBoot sets; change the two together.
      EXPECT_EQ(req.get_param_value("version"), "2.1");
      res.set_content(body, "application/json");
    });
  }

  Bootstrap* MakeBoot(std::vector<std::string> addresses) {
    auto* go = GameObject::Create("Boot");
    // The component is added to an inactive object so that all its fields are in place before its
    // creation step runs on activation. Activating first would start the check without version,
    // key or addresses.
    go->SetActive(false);
    auto* b = go->AddComponent<Bootstrap>();
    // A short fade keeps the frame counts in the tests small: the launcher test steps 1.5 s and
    // then 0.5 s, enough for a fade of 0.2 s.
    go->AddComponent<SceneTransition>()->duration = 0.2f;
    b->version = "2.1";
    b->privateKey = "Ab67Iq53Fq68Pg11Sq20";
    b->settings = std::make_shared<KTNetworkSettings>();
    b->settings->surfixWebServerUrl = "/sfx";
    b->settings->listWebServerUrl = std::move(addresses);
    go->SetActive(true);
    return b;
  }

  // Runs frames until the boot check logged its verdict (or a bounded number of frames).
  // Frames wait for network activity in between, so requests to the loopback
  // server finish in a few frames however fast the loop could spin; the
  // deadline is on the scene clock, which only frames advance.
  void RunUntilVerdict(LogCapture& log, double dt = 0.01, int frames = 3000) {
    // With the defaults this allows 3000 × 0.01 = 30 s of scene time, well past the 10 s deadline
    // of the check. Running out of frames is not reported here; the caller's assertion on the
    // verdict line catches it.
    for (int i = 0; i < frames && !log.ContainsSubstring("Version match? "); ++i) {
      Engine::Step(dt);
      Web::Wait(std::chrono::milliseconds(2));
    }
  }
};

// The 500 from the first address must not end the pass: the second is asked and decides it. Its
// key matches although white space surrounds it, and its version "x" differs from the build's
// "2.1", so the reply only has to carry a version, not an equal one.
TEST_F(Boot, MatchingKeyWithWhiteSpaceFadesToTheLauncher) {
  server.Fail("/a/mobile/sfx/bootstrap.php", 500);
  Answer("/b", R"({"version": "x", "private_key": " \tAb12Cd34Ef56Gh78Ij90 "})");
  server.Start();
  LogCapture log;
  MakeBoot({server.Url() + "/a", server.Url() + "/b"});
  RunUntilVerdict(log);
  EXPECT_TRUE(log.Contains("Version match? True"));
  EXPECT_EQ(Screen::Orientation(), ScreenOrientation::LandscapeLeft);
  EXPECT_FALSE(Screen::autorotateToPortrait);
  // One second later the fade starts; the launcher loads at full colour.
  Engine::StepSeconds(1.5, 0.05);
  EXPECT_NE(FindGameObject("LauncherMarker"), nullptr);
  EXPECT_EQ(SceneManager::GetActiveScene().name(), "laucher_zunn");
  Engine::StepSeconds(0.5, 0.05);
  EXPECT_FALSE(Transition::m_canvas);  // the overlay is gone after the fade
}

TEST_F(Boot, KeyInAnotherCaseOrMissingVersionDoesNotMatch) {
  // The key here is the right one, so accepting this reply would give True. The False verdict
  // below shows that it was passed over.
  Answer("/a", R"({"private_key": "Ab12Cd34Ef56Gh78Ij90"})");     // no "version": skipped
  Answer("/b", R"({"version": 1, "private_key": "AB12CD34EF56GH78IJ90"})");
  server.Start();
  LogCapture log;
  MakeBoot({server.Url() + "/a", server.Url() + "/b"});
  RunUntilVerdict(log);
  EXPECT_TRUE(log.Contains("Version match? False"));
  Engine::StepSeconds(2, 0.1);
  EXPECT_EQ(FindGameObject("LauncherMarker"), nullptr);
  // Two stamps mean that both addresses were asked, so a reply that is passed over leads on to the
  // next address.
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0], stamps[1]);  // one stamp per pass
  // stoll throws on text that is not a number or does not fit 64 bits, so this also checks the
  // form of the stamp.
  EXPECT_GT(std::stoll(stamps[0]), 630000000000000000LL);
}

TEST_F(Boot, StoreAnswerOpensTheStoreAndQuitsAndAgainOnFocus) {
  Answer("/a", R"({"version": "1", "store": "https://store.example/app"})");
  server.Start();
  LogCapture log;
  auto* boot = MakeBoot({server.Url() + "/a"});
  RunUntilVerdict(log);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://store.example/app"}));
  EXPECT_TRUE(Application::QuitRequested());
  // Clearing the first request lets the later QuitRequested check prove that regaining focus asked
  // to quit again.
  Application::ClearQuitRequest();
  Application::SetFocused(false);
  Application::SetFocused(true);
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(Application::QuitRequested());
  EXPECT_EQ(boot->storeUrl, "https://store.example/app");
}

// The 10 s belong to the whole pass, not to each address: /b would match, but /a has used the time
// up, so the verdict is False.
TEST_F(Boot, HangingFirstAddressUsesUpTheDeadline) {
  server.Stall("/a/mobile/sfx/bootstrap.php");
  Answer("/b", R"({"version": "1", "private_key": "Ab12Cd34Ef56Gh78Ij90"})");
  server.Start();
  LogCapture log;
  MakeBoot({server.Url() + "/a", server.Url() + "/b"});
  Engine::StepFrames(3, 0.1);
  EXPECT_FALSE(log.ContainsSubstring("Version match? "));
  // After 3 × 0.1 = 0.3 s, steps of 0.5 s pass the deadline at about 0.3 + 20 × 0.5 = 10.3 s,
  // which is why the time is expected between 10 and 11. The 40 frames allow 20 s.
  RunUntilVerdict(log, 0.5, 40);
  EXPECT_TRUE(log.Contains("Version match? False"));
  auto* boot = FindObjectOfType<Bootstrap>();
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->checkFailures.at(0), server.Url() + "/a: no answer within 10 s");
  EXPECT_GE(Time::timeSinceLevelLoad(), 10.0);
  EXPECT_LT(Time::timeSinceLevelLoad(), 11.0);
}

TEST_F(Boot, AFailedCheckSaysWhyForEveryAddressAndStopsTheRoad) {
  server.Fail("/a/mobile/sfx/bootstrap.php", 500);
  Answer("/b", "");
  Answer("/c", "<html>not json</html>");
  Answer("/d", "[1, 2]");
  Answer("/e", R"({"private_key": "Ab12Cd34Ef56Gh78Ij90"})");
  Answer("/f", R"({"version": "1", "private_key": "Zz99Zz99Zz99Zz99Zz99"})");
  server.Start();
  std::vector<std::string> stops;
  // The listener writes to the local stops list, so it is removed by its token before that list
  // goes out of scope.
  auto token = Kelto::Boot::ShellStatus::OnStopped().Add(
      [&](const std::string& stage, const std::string& reason) { stops.push_back(stage + ": " + reason); });
  LogCapture log;
  const std::string u = server.Url();
  auto* boot = MakeBoot({u + "/a", u + "/b", u + "/c", u + "/d", u + "/e", u + "/f"});
  RunUntilVerdict(log);
  Kelto::Boot::ShellStatus::OnStopped().Remove(token);
  EXPECT_TRUE(log.Contains("Version match? False"));  // the log keeps its line
  // Each address adds one entry, in the order of the list, so the indexes below follow /a to /f.
  ASSERT_EQ(boot->checkFailures.size(), 6u) << boot->FailureText();
  // rfind with position 0 is a prefix test: the text after "HTTP/1.1 500" is left open.
  EXPECT_EQ(boot->checkFailures[0].rfind(u + "/a: no answer (HTTP/1.1 500", 0), 0u) << boot->checkFailures[0];
  EXPECT_EQ(boot->checkFailures[1], u + "/b: empty reply");
  EXPECT_EQ(boot->checkFailures[2], u + "/c: the reply is not JSON");
  EXPECT_EQ(boot->checkFailures[3], u + "/d: the reply is not a JSON object");
  EXPECT_EQ(boot->checkFailures[4], u + "/e: the reply has no \"version\"");
  EXPECT_EQ(boot->checkFailures[5], u + "/f: key mismatch: the server's private_key is not this build's key");
  // Six failed addresses still make one stop, raised for the pass as a whole with all the reasons
  // in its text.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], "boot: Boot check failed: " + boot->FailureText());
  EXPECT_EQ(stops[0].find("Zz99"), std::string::npos) << "no key in the status";
  EXPECT_EQ(stops[0].find("Ab12"), std::string::npos);
}

TEST_F(Boot, EmptyListAndNonJsonReplies) {
  Answer("/a", "<html>not json</html>");
  server.Start();
  {
    // The inner block ends this capture before the second one starts, so the verdict of the empty
    // list cannot satisfy the later wait.
    LogCapture log;
    auto* boot = MakeBoot({});
    RunUntilVerdict(log, 0.05, 5);
    EXPECT_TRUE(log.Contains("Version match? False"));
    EXPECT_EQ(boot->FailureText(), "no API server address in the settings (listWebServerUrl)");
  }
  // The reset removes the first Bootstrap, so the second check starts in an empty engine while the
  // server keeps running.
  Engine::Reset();
  LogCapture log;
  MakeBoot({server.Url() + "/a"});
  RunUntilVerdict(log);
  EXPECT_TRUE(log.Contains("Version match? False"));
  EXPECT_EQ(log.Lines(LogLevel::Exception).size(), 1u);
}

TEST(BootUrl, PiecesJoinAsTheyAre) {
  Bootstrap b;
  b.version = "1.0";
  b.settings = std::make_shared<KTNetworkSettings>();
  b.settings->surfixWebServerUrl = "/game";
  EXPECT_EQ(b.BootUrl("http://api", 42), "http://api/mobile/game/bootstrap.php?version=1.0&nocache=42");
  // Null settings count as an empty suffix, and an empty address leaves a path without a host.
  b.settings = nullptr;
  EXPECT_EQ(b.BootUrl("", 7), "/mobile/bootstrap.php?version=1.0&nocache=7");
}

}  // namespace
}  // namespace kt
