// The desktop's web view in a real game window: Xvfb (started here), the SDL
// window with a green game screen, WebKitGTK over it, pages from a loopback
// server, clicks through XTest and pictures of the X screen.
//
// WebKit's web process runs in its bubblewrap sandbox; only on a machine where
// bubblewrap cannot make its namespaces do these tests turn it off (through
// WebKit's own variable, said on their output). Users' players keep it on.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "mvc/base_application.h"
#include "platform/engine/game_object.h"
#include "platform/engine/time.h"
#include "platform/engine/ui.h"
#include "platform/io/files.h"
#include "platform/media/picture.h"
#include "platform/render/window.h"
#include "platform/webview/web_view.h"
#include "services/ui_web_view.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"
#include "desktop.h"

namespace kt {
namespace {

using Kelto::Manager::KTUIWebView;
using Option = KTUIWebView::KTUIWebViewOption;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = test::kDesktopWidth, kHeight = test::kDesktopHeight;

struct Recorder : Frameworks::MVC::Controller<> {
  std::vector<std::pair<std::string, WebViewMessage>> seen;
  void OnNotification(const std::string& e, Object*, const ValueArray& d) override {
    if (!d.empty())
      if (const auto* m = d[0].As<WebViewMessage>()) seen.emplace_back(e, *m);
  }
};

// Ends the web processes this process started, as a crash would.
int KillWebProcesses() {
  int killed = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      ::kill(pid, SIGKILL);
      ++killed;
    }
  }
  ::closedir(proc);
  return killed;
}

// An install that lost the web view plugin: in a window, pages are still
// fetched (the stand-in), and the log says once which file did not load.
// First in the file, so that in one process it runs before a view opens the
// plugin (which then stays open).
class WebViewWithoutItsPlugin : public test::EngineTest {};

TEST_F(WebViewWithoutItsPlugin, FetchesThePageAndSaysOnceWhichFileDidNotLoad) {
  test::Xvfb& xvfb = test::Desktop();
  if (!xvfb.available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  test::TempDir data, empty;
  Application::SetPersistentDataPath(data.path());
  std::string why;
  auto window = render::Window::Open(kWidth, kHeight, "web view without its plugin", &why);  // SDL's plugin loads here
  ASSERT_TRUE(window) << why;
  test::HttpServer server;
  server.Get("/a", [](const httplib::Request&, httplib::Response& r) { r.set_content("<p>page a</p>", "text/html"); });
  server.Start();

  const char* saved = std::getenv("KTSHELL_PLUGIN_DIR");
  const std::string restore = saved ? saved : "";
  ::setenv("KTSHELL_PLUGIN_DIR", empty.path().c_str(), 1);
  LogCapture log;
  WebView* first = WebView::Attach(GameObject::Create("first"));
  WebView* second = WebView::Attach(GameObject::Create("second"));
  ::setenv("KTSHELL_PLUGIN_DIR", restore.c_str(), 1);
  EXPECT_FALSE(first->isNative());
  EXPECT_FALSE(second->isNative());
  std::optional<bool> ok;
  first->OnLoadFinished.Add([&](bool success, const std::string&) { ok = success; });
  first->Load(server.Url() + "/a");
  for (int i = 0; i < 500 && !ok; ++i) {
    window->PumpEvents();
    Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  EXPECT_EQ(ok, std::optional<bool>(true));
  EXPECT_NE(first->pageText().find("page a"), std::string::npos);
  const std::string said = "WebView: pages are fetched but not drawn and run no scripts (the web view plugin did not load: " +
                           (empty.path() / "webview-gtk.so").string() + ": cannot open shared object file";
  int lines = 0;
  for (const auto& e : log.entries()) lines += e.text.rfind(said, 0) == 0;
  EXPECT_EQ(lines, 1) << (log.entries().empty() ? "(no log)" : log.entries().front().text);
  Engine::Reset();
  window.reset();
}

class WebViewWindow : public test::EngineTest {
 protected:
  static void SetUpTestSuite() { xvfb_ = &test::Desktop(); }
  void SetUp() override {
    EngineTest::SetUp();
    if (!xvfb_->available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    test::PrepareWebKitSandbox();
    Application::SetPersistentDataPath(data_.path());
    std::string why;
    window_ = render::Window::Open(kWidth, kHeight, "web view test", &why);
    ASSERT_TRUE(window_) << why;

    server_.Get("/page", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"(<html><body style="margin:0;background:#ff00ff;height:100vh"
        onclick="location='ktshell://deposit?amount=100'"><h1 id="t" style="font-size:64px"></h1>
        <script>document.getElementById('t').textContent = 'Deposit ' + (40 + 60);</script></body></html>)",
                    "text/html");
    });
    server_.Get("/a", [](const httplib::Request&, httplib::Response& r) { r.set_content("<p>page a</p>", "text/html"); });
    server_.Get("/b", [](const httplib::Request&, httplib::Response& r) { r.set_content("<p>page b</p>", "text/html"); });
    server_.Get("/broken", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<script>location = 'ktshell://pay?amount=%zz&note=%E2%8';</script>", "text/html");
    });
    server_.Get("/close", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<p>bye</p><script>setTimeout(() => window.close(), 100);</script>", "text/html");
    });
    server_.Stall("/stall");
    server_.Start();

    // The game: a green screen, with the page's place in the middle.
    GameObject* app = GameObject::Create("app");
    app->AddComponent<Frameworks::MVC::BaseApplication<>>();
    recorder_ = GameObject::Create("controller", app->transform())->AddComponent<Recorder>();
    GameObject* canvas = GameObject::CreateUI("canvas");
    canvas->AddComponent<Canvas>();
    auto* cr = canvas->rectTransform();
    cr->anchorMin = {0, 0};
    cr->anchorMax = {1, 1};
    cr->sizeDelta = {0, 0};
    canvas->AddComponent<Image>()->color = Color(0, 0.8f, 0, 1);
    GameObject* content = GameObject::CreateUI("content", canvas->transform());
    content->rectTransform()->sizeDelta = {400, 300};
    GameObject* wrapper = GameObject::Create("webview", app->transform());
    auto* nv = wrapper->AddComponent<Frameworks::MVC::NotificationView<>>();
    nv->notification = "webview";
    wrapper_ = wrapper->AddComponent<KTUIWebView>();
    wrapper_->Reset();
    wrapper_->m_webViewContent = content->rectTransform();
    // The wrapper makes its view within a few frames (a loaded machine takes
    // longer over them).
    ASSERT_TRUE(Until([&] { return static_cast<bool>(wrapper_->m_webView); }, 10));
    ASSERT_TRUE(Frames(0.3));
    ASSERT_TRUE(View()->isNative());
  }
  void TearDown() override {
    Engine::Reset();
    window_.reset();
    EngineTest::TearDown();
  }

  // Real frames (window events, a step, a present) until `done`, at most `limit` seconds.
  bool Until(const std::function<bool()>& done, double limit = 20) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(limit * 1000));
    while (!done()) {
      if (Clock::now() > end) return false;
      Frame();
    }
    return true;
  }
  bool Frames(double seconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < end) Frame();
    return true;
  }
  void Frame() {
    window_->PumpEvents();
    Step();
    window_->Present();
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  // Shows `path` and waits for its load to end; the finish's success and error.
  std::pair<bool, std::string> ShowAndWait(const std::string& url) {
    std::optional<std::pair<bool, std::string>> done;
    auto token = wrapper_->WebView()->OnLoadFinished.Add([&](bool ok, const std::string& e) { done.emplace(ok, e); });
    wrapper_->Show(url, Option::NONE);
    Until([&] { return done.has_value(); });
    if (View()) View()->OnLoadFinished.Remove(token);
    return done.value_or(std::pair<bool, std::string>{false, "(no finish within the limit)"});
  }
  WebView* View() { return wrapper_->m_webView.get(); }
  std::string Url(const std::string& path) const { return server_.Url() + path; }

  // The X screen's pixel at (x, y) from the top-left corner.
  static std::uint32_t Pixel(const Texture2D& p, int x, int y) {
    const std::uint8_t* px = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
    return (static_cast<std::uint32_t>(px[0]) << 16) | (px[1] << 8) | px[2];
  }
  std::shared_ptr<Texture2D> Screen(const std::string& name) {
    const auto png = data_ / (name + ".png");
    if (!xvfb_->Screenshot(png)) return nullptr;
    if (const char* keep = std::getenv("KT_KEEP_SCREENS")) std::filesystem::copy_file(png, std::filesystem::path(keep) / (name + ".png"), std::filesystem::copy_options::overwrite_existing);
    return DecodePicture(Files::ReadAllBytes(png));
  }

  test::TempDir data_;  // first: the pictures and WebKit data outlive the rest
  static test::Xvfb* xvfb_;
  std::unique_ptr<render::Window> window_;
  test::HttpServer server_;
  Recorder* recorder_ = nullptr;
  KTUIWebView* wrapper_ = nullptr;
};

test::Xvfb* WebViewWindow::xvfb_ = nullptr;

TEST_F(WebViewWindow, ThePageDrawsOverTheGameRunsItsScriptAndAClickSendsADeposit) {
  bool spun = false;
  View()->OnLoadBegan.Add([&](const std::string&) { spun = View()->spinnerVisible(); });
  // A content rectangle of its own: the page lies at it, the game around it.
  std::optional<bool> ok;
  View()->OnLoadFinished.Add([&](bool success, const std::string&) { ok = success; });
  wrapper_->Show(Url("/page"), Option::USE_TOOL_BAR_NOT_ALL);
  ASSERT_TRUE(Until([&] { return ok.has_value(); }));
  EXPECT_TRUE(*ok);
  EXPECT_TRUE(spun);
  EXPECT_FALSE(View()->spinnerVisible());
  EXPECT_NE(View()->pageText().find("Deposit 100"), std::string::npos) << View()->pageText();  // the script ran
  Frames(0.6);

  auto shot = Screen("page");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, kWidth);
  EXPECT_EQ(Pixel(*shot, 20, 20), 0x00CC00u);                    // the game
  EXPECT_EQ(Pixel(*shot, kWidth / 2, kHeight / 2 + 120), 0xFF00FFu);  // the page over it
  int dark = 0;  // the script's text, in the page's upper part
  for (int y = kHeight / 2 - 150; y < kHeight / 2 - 50; ++y)
    for (int x = kWidth / 2 - 200; x < kWidth / 2 + 200; ++x) dark += Pixel(*shot, x, y) < 0x202020u;
  EXPECT_GT(dark, 200);

  ASSERT_TRUE(xvfb_->Click(kWidth / 2, kHeight / 2 + 100));
  ASSERT_TRUE(Until([&] { return !recorder_->seen.empty(); }));
  const auto& [event, message] = recorder_->seen[0];
  EXPECT_EQ(event, "webview@received");
  EXPECT_EQ(message.path, "deposit");
  EXPECT_EQ(message.args.at("amount"), "100");
  EXPECT_EQ(message.rawMessage, "ktshell://deposit?amount=100");
  EXPECT_NE(View()->currentUrl().find("/page"), std::string::npos);  // not navigated away
}

TEST_F(WebViewWindow, BackAfterTwoPagesReturnsToTheFirstAndHideFadesTheGameBackIn) {
  EXPECT_TRUE(ShowAndWait(Url("/a")).first);
  EXPECT_TRUE(ShowAndWait(Url("/b")).first);
  ASSERT_TRUE(View()->CanGoBack());
  EXPECT_FALSE(View()->CanGoForward());
  std::optional<bool> back;
  View()->OnLoadFinished.Add([&](bool ok, const std::string&) { back = ok; });
  View()->GoBack();
  ASSERT_TRUE(Until([&] { return back.has_value(); }));
  EXPECT_EQ(View()->currentUrl(), Url("/a"));
  EXPECT_TRUE(View()->CanGoForward());
  Frames(0.3);
  auto shown = Screen("shown");
  ASSERT_TRUE(shown);
  EXPECT_NE(Pixel(*shown, kWidth / 2, kHeight / 2), 0x00CC00u);  // the page covers the game

  wrapper_->Hide();
  for (int i = 0; i < 12; ++i) Frame();  // 0.2 s of the 0.4 s fade
  EXPECT_GT(View()->alpha(), 0.1f);  // half way through the fade
  EXPECT_LT(View()->alpha(), 0.9f);
  EXPECT_TRUE(View()->visible());
  ASSERT_TRUE(Until([&] { return !View()->visible(); }));
  Frames(0.2);
  auto hidden = Screen("hidden");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(Pixel(*hidden, kWidth / 2, kHeight / 2), 0x00CC00u);
  // Show with no address brings the same page back.
  wrapper_->Show("", Option::NONE);
  ASSERT_TRUE(Until([&] { return View()->alpha() >= 1; }));
  EXPECT_EQ(View()->currentUrl(), Url("/a"));
}

TEST_F(WebViewWindow, FailedLoadsAndACrashedWebProcessAreReportedAndTheNextShowWorks) {
  // Nobody listens on the port of a server that has stopped.
  std::string gone;
  {
    test::HttpServer stopped;
    stopped.Start();
    gone = stopped.Url() + "/x";
  }
  auto [ok, error] = ShowAndWait(gone);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(error.empty());

  EXPECT_TRUE(ShowAndWait(Url("/a")).first);
  std::optional<std::pair<bool, std::string>> crash;
  View()->OnLoadFinished.Add([&](bool s, const std::string& e) { crash.emplace(s, e); });
  ASSERT_GT(KillWebProcesses(), 0);
  ASSERT_TRUE(Until([&] { return crash.has_value(); }));
  EXPECT_FALSE(crash->first);
  EXPECT_EQ(crash->second, "the page's web process crashed");
  EXPECT_TRUE(ShowAndWait(Url("/b")).first);  // a new web process
  EXPECT_NE(View()->pageText().find("page b"), std::string::npos);
}

TEST_F(WebViewWindow, BrokenPercentEncodingInAMessageKeepsItsRawText) {
  wrapper_->Show(Url("/broken"), Option::NONE);
  ASSERT_TRUE(Until([&] { return !recorder_->seen.empty(); }));
  const WebViewMessage& m = recorder_->seen[0].second;
  EXPECT_EQ(m.path, "pay");
  EXPECT_EQ(m.args.at("amount"), "%zz");
  EXPECT_EQ(m.args.at("note"), "\xE2%8");
  EXPECT_NE(m.rawMessage.find("amount=%zz"), std::string::npos) << m.rawMessage;
}

TEST_F(WebViewWindow, APageThatNeverFinishesKeepsTheSpinnerFramesGoOnAndHideWorks) {
  wrapper_->Show(Url("/stall"), Option::NONE);
  ASSERT_TRUE(Until([&] { return View()->visible(); }));  // shown when the load began
  Frames(1.0);  // the frames go on while WebKit waits
  EXPECT_TRUE(View()->isLoading());
  EXPECT_TRUE(View()->spinnerVisible());
  wrapper_->Hide();
  EXPECT_FALSE(View()->isLoading());
  EXPECT_FALSE(View()->spinnerVisible());
  EXPECT_TRUE(Until([&] { return !View()->visible(); }));
}

TEST_F(WebViewWindow, WindowCloseAsksTheWrapperAndTheNextShowMakesANewView) {
  EXPECT_TRUE(ShowAndWait(Url("/close")).first);
  ASSERT_TRUE(Until([&] { return !wrapper_->m_webView; }));  // the wrapper said yes: closed and discarded
  EXPECT_TRUE(ShowAndWait(Url("/a")).first);
  ASSERT_TRUE(View());
  EXPECT_TRUE(View()->isNative());
}

}  // namespace
}  // namespace kt

