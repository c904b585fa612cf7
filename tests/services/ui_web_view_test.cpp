// The web-view wrapper in a small scene: options table, insets, show and hide,
// toolbar buttons, close requests, and a loopback page's message arriving as one
// "@received" notification.
#include "services/ui_web_view.h"

#include <gtest/gtest.h>

#include <chrono>

#include "mvc/base_application.h"
#include "platform/engine/log.h"
#include "platform/web/web_request.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace Kelto::Manager {
namespace {

using Option = KTUIWebView::KTUIWebViewOption;
using kt::GameObject;

// Stands in the controller's place and keeps what reaches it. The target is a plain pointer, good
// for comparing only as long as the object lives.
struct Recorder : Frameworks::MVC::Controller<> {
  struct Seen {
    std::string event;
    kt::Object* target;
    kt::ValueArray data;
  };
  std::vector<Seen> seen;
  void OnNotification(const std::string& e, kt::Object* t, const kt::ValueArray& d) override { seen.push_back({e, t, d}); }
};

TEST(KTUIWebViewOptions, ButtonsPerOption) {
  using B = KTUIWebView::ToolbarButtons;
  // The flags stand for previous, next, reload and close, in that order. Close is on in every row
  // but USE_TOOL_BAR_NOT_ALL, and the two bare numbers at the end give close alone.
  const std::pair<Option, B> table[] = {
      {Option::USE_TOOL_BAR_ALL, {true, true, true, true}},
      {Option::USE_TOOL_BAR_ONLY_PREV, {true, false, false, true}},
      {Option::USE_TOOL_BAR_ONLY_NEXT, {false, true, false, true}},
      {Option::USE_TOOL_BAR_ONLY_RELOAD, {false, false, true, true}},
      {Option::USE_TOOL_BAR_NOT_RELOAD, {true, true, false, true}},
      {Option::USE_TOOL_BAR_NOT_PREV, {false, true, true, true}},
      {Option::USE_TOOL_BAR_NOT_NEXT, {true, false, true, true}},
      {Option::USE_TOOL_BAR_NOT_ALL, {false, false, false, false}},
      {static_cast<Option>(8), {false, false, false, true}},
      {static_cast<Option>(1000), {false, false, false, true}},
  };
  // Printed as a number, so a failing row can be told even where the option has no name.
  for (auto& [option, want] : table) EXPECT_EQ(KTUIWebView::ButtonsFor(option), want) << static_cast<int>(option);
}

class KTUIWebViewTest : public kt::test::EngineTest {
 protected:
  // Builds the application, a recording controller, a canvas with content and toolbar, and the
  // wrapper, then waits until the wrapper has made its web view. Tests therefore begin with a live
  // view that has loaded nothing.
  void SetUp() override {
    EngineTest::SetUp();
    server_.Get("/a", [](const httplib::Request&, httplib::Response& r) { r.set_content("page a", "text/html"); });
    server_.Get("/b", [](const httplib::Request&, httplib::Response& r) { r.set_content("page b", "text/html"); });
    // The page redirects itself at once to a ktshell link, which the web view hands over as a
    // message instead of loading it.
    server_.Get("/send", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"(<meta http-equiv="refresh" content="0;url=ktshell://done?coins=5">)", "text/html");
    });
    server_.Start();

    GameObject* app_go = GameObject::Create("app");
    app_go->AddComponent<Frameworks::MVC::BaseApplication<>>();
    recorder_ = GameObject::Create("controller", app_go->transform())->AddComponent<Recorder>();
    GameObject* canvas = GameObject::CreateUI("canvas", app_go->transform());
    canvas->AddComponent<kt::Canvas>();
    content_ = GameObject::CreateUI("content", canvas->transform());
    auto* r = content_->rectTransform();
    r->anchorMin = {0, 0};
    r->anchorMax = {1, 1};
    // Fractional offsets and a scale other than 1 make the rounding of the insets visible.
    r->SetOffsetMin({10, 20.5f});
    r->SetOffsetMax({-30.5f, -40});
    r->SetLocalScale({1.5f, 1.5f, 1});
    toolbar_ = GameObject::CreateUI("toolbar", canvas->transform());
    // This order fixes the indices used throughout: 0 previous, 1 next, 2 reload, 3 close.
    // Visible() reports in the same order.
    for (const char* name : {"prev", "next", "reload", "close"})
      buttons_.push_back(GameObject::CreateUI(name, toolbar_->transform())->AddComponent<kt::Button>());

    GameObject* wrapper = GameObject::Create("webview", app_go->transform());
    auto* nv = wrapper->AddComponent<Frameworks::MVC::NotificationView<>>();
    nv->notification = "webview";
    wv_ = wrapper->AddComponent<KTUIWebView>();
    // Called before the fields are assigned, so nothing it sets can overwrite the wiring below.
    wv_->Reset();
    wv_->m_webViewContent = content_->rectTransform();
    wv_->m_actionGroup = toolbar_->rectTransform();
    wv_->m_prevButton = buttons_[0];
    wv_->m_nextButton = buttons_[1];
    wv_->m_reloadButton = buttons_[2];
    wv_->m_closeButton = buttons_[3];
    Step(0.1);
    EXPECT_FALSE(wv_->m_webView);  // initialised after 0.2 s
    Step(0.15);
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use View() without
    // checking it for null first.
    ASSERT_TRUE(wv_->m_webView);
  }
  std::string Url(const std::string& path) const { return server_.Url() + path; }
  // Alternates a short real wait for the network with one engine frame, since a page load needs
  // both to get on. It returns false after ten seconds of real time, so a stuck load fails the
  // test instead of hanging it.
  static bool Until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      kt::Web::Wait(std::chrono::milliseconds(5));
      Step();
    }
    return true;
  }
  kt::WebView* View() { return wv_->m_webView.get(); }
  // Also true when no load was ever started, so it is meaningful only after a call that begins
  // one.
  bool Loaded() { return View() && !View()->isLoading(); }
  std::vector<bool> Visible() {
    std::vector<bool> v;
    for (auto* b : buttons_) v.push_back(b->gameObject()->activeSelf());
    return v;
  }

  kt::test::HttpServer server_;
  Recorder* recorder_ = nullptr;
  GameObject* content_ = nullptr;
  GameObject* toolbar_ = nullptr;
  std::vector<kt::Button*> buttons_;
  KTUIWebView* wv_ = nullptr;
};

TEST_F(KTUIWebViewTest, InstanceIsTheSceneWrapperWithItsNotificationView) {
  EXPECT_EQ(KTUIWebView::Instance(), wv_);
  EXPECT_TRUE(wv_->m_NotificationView);  // taken from its own object
  EXPECT_TRUE(View()->showSpinnerWhileLoading);
  // The web view sits on the content object, not on the wrapper; destroying or hiding one is not
  // the same as doing so to the other.
  EXPECT_EQ(View()->gameObject(), content_);
}

TEST_F(KTUIWebViewTest, OptionsSetTheToolbarAndInsets) {
  wv_->Show(Url("/a"), Option::USE_TOOL_BAR_ONLY_RELOAD);
  EXPECT_TRUE(toolbar_->activeSelf());
  EXPECT_EQ(Visible(), (std::vector<bool>{false, false, true, true}));
  // Offsets (10, 20.5) and (-30.5, -40) scaled by 1.5, floored.
  EXPECT_EQ(View()->insets(), (kt::WebViewInsets{-60, 15, 30, -46}));

  wv_->Show(Url("/a"), Option::NONE);
  EXPECT_FALSE(toolbar_->activeSelf());
  EXPECT_EQ(Visible(), (std::vector<bool>{false, false, true, true}));  // buttons keep their state
  // Without a toolbar the view takes no insets at all, whatever the offsets of the content are.
  EXPECT_EQ(View()->insets(), (kt::WebViewInsets{0, 0, 0, 0}));
  EXPECT_EQ(wv_->URLSchema(), Url("/a"));
}

TEST_F(KTUIWebViewTest, ShowHideAndShowTheLastPageAgain) {
  // An empty address means the page loaded last, and so far there is none.
  wv_->Show("", Option::USE_TOOL_BAR_ALL);  // nothing loaded yet: nothing shown
  Step();
  EXPECT_FALSE(View()->visible());
  EXPECT_FALSE(View()->isLoading());

  wv_->Show(Url("/a"), Option::USE_TOOL_BAR_ALL);
  EXPECT_TRUE(View()->visible());  // the page began to load: shown at once
  EXPECT_EQ(View()->alpha(), 1.0f);
  ASSERT_TRUE(Until([&] { return Loaded(); }));

  wv_->Hide();
  EXPECT_FALSE(toolbar_->activeSelf());
  // 0.2 s is halfway through the fade and the next step brings it to 0.45 s, past its end. The
  // toolbar, by contrast, went at once.
  Step(0.2);
  EXPECT_TRUE(View()->visible());  // fading out over 0.4 s
  Step(0.25);
  EXPECT_FALSE(View()->visible());

  wv_->Show("", Option::USE_TOOL_BAR_ALL);
  EXPECT_TRUE(View()->visible());
  EXPECT_EQ(View()->alpha(), 0.0f);  // fades in
  Step(0.2);
  // 0.2 s of the 0.4 s fade gives an alpha of about one half; the tolerance absorbs rounding.
  EXPECT_NEAR(View()->alpha(), 0.5f, 0.01f);
  EXPECT_EQ(server_.Hits("/a"), 1);  // the same page, not loaded again
  EXPECT_EQ(View()->pageText(), "page a");
}

TEST_F(KTUIWebViewTest, APageMessageBecomesOneReceivedNotification) {
  wv_->Show(Url("/send"), Option::USE_TOOL_BAR_ALL);
  ASSERT_TRUE(Until([&] { return !recorder_->seen.empty(); }));
  // A few more frames give a duplicate notification time to arrive, so the count of one below
  // means something.
  for (int i = 0; i < 5; ++i) Step();
  ASSERT_EQ(recorder_->seen.size(), 1u);
  const auto& n = recorder_->seen[0];
  EXPECT_EQ(n.event, "webview@received");
  EXPECT_EQ(n.target, View());  // the web view, not the wrapper
  ASSERT_EQ(n.data.size(), 1u);
  const auto* m = n.data[0].As<kt::WebViewMessage>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->path, "done");
  EXPECT_EQ(m->args.at("coins"), "5");
  EXPECT_EQ(m->scheme, "ktshell");
}

TEST_F(KTUIWebViewTest, ToolbarButtons) {
  wv_->Show(Url("/a"), Option::USE_TOOL_BAR_ALL);
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  // There is no earlier page, so the button must not start a load.
  buttons_[0]->onClick.Raise();  // back on the first page: nothing
  EXPECT_FALSE(View()->isLoading());
  // Loads the second page without going through Show, which gives the back and forward buttons a
  // history to move in.
  wv_->SetURLSchema(Url("/b"));
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  buttons_[0]->onClick.Raise();
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  EXPECT_EQ(View()->currentUrl(), Url("/a"));
  buttons_[1]->onClick.Raise();
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  EXPECT_EQ(View()->currentUrl(), Url("/b"));
  buttons_[2]->onClick.Raise();
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  // Going forward requests the page again instead of reusing it, so it counts as a hit of its own.
  EXPECT_EQ(server_.Hits("/b"), 3);  // set, forward, reload
  buttons_[3]->onClick.Raise();
  EXPECT_FALSE(toolbar_->activeSelf());
  Step(0.5);
  EXPECT_FALSE(View()->visible());

  // Destroying the wrapper takes its handlers off the buttons.
  kt::Destroy(wv_->gameObject());
  // The buttons belong to the toolbar and outlive the wrapper; a handler left on one would call
  // into a destroyed object.
  for (auto* b : buttons_) EXPECT_EQ(b->onClick.Count(), 0u);
}

TEST_F(KTUIWebViewTest, LoadFinishedHidesWhenTheToolbarIsNotShownInTheScene) {
  GameObject* holder = GameObject::CreateUI("holder");
  // An inactive parent keeps the toolbar out of sight even when Show switches on the toolbar's own
  // flag. The test needs this difference between being active itself and being shown in the scene.
  holder->SetActive(false);
  toolbar_->transform()->SetParent(holder->transform());
  wv_->Show(Url("/a"), Option::USE_TOOL_BAR_ALL);
  EXPECT_TRUE(View()->visible());
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  // Long enough for the 0.4 s fade that begins when the load finishes.
  Step(0.5);
  EXPECT_FALSE(View()->visible());
}

TEST_F(KTUIWebViewTest, APlatformCloseHidesTheToolbarAndANewWebViewFollows) {
  wv_->Show(Url("/a"), Option::USE_TOOL_BAR_ALL);
  View()->RequestClose();
  EXPECT_FALSE(toolbar_->activeSelf());
  EXPECT_FALSE(wv_->m_webView);  // closed and discarded
  // Asking for the web view creates a new one after the old was discarded. Its empty address shows
  // that the page is not carried over.
  kt::WebView* again = wv_->WebView();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->currentUrl(), "");
}

// A plain test without the fixture, so it resets the engine itself at both ends.
TEST(KTUIWebViewNoContent, NothingIsCreatedAndOneWarningIsLogged) {
  kt::Engine::Reset();
  kt::LogCapture log;
  auto* wv = GameObject::Create("webview")->AddComponent<KTUIWebView>();
  // 20 frames of 0.05 s make one second, well past the 0.2 s after which the wrapper sets itself
  // up.
  kt::Engine::StepFrames(20, 0.05);
  EXPECT_EQ(wv->WebView(), nullptr);
  wv->Show("http://127.0.0.1:1/", Option::USE_TOOL_BAR_ALL);
  wv->Hide();
  // The set-up, WebView(), Show and Hide all run without content, yet the log holds a single
  // warning for them together.
  EXPECT_EQ(log.Lines(kt::LogLevel::Warning).size(), 1u);
  kt::Engine::Reset();
}

}  // namespace
}  // namespace Kelto::Manager
