// The web view stand-in against loopback pages: history, load events, errors,
// page messages through a refresh to the message scheme, fades and closing.
#include "platform/webview/web_view.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/engine/engine.h"
#include "platform/engine/game_object.h"
#include "platform/web/web_request.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

// Values are percent-decoded, a repeated key keeps its last value (x is 1, then 2), and a key
// without "=" gets an empty one. The fragment stays in rawMessage but reaches neither path nor
// args.
TEST(WebViewMessageParse, SchemePathAndArguments) {
  WebViewMessage m;
  ASSERT_TRUE(ParseWebViewMessage("ktshell://close/now?x=1&name=a%20b&flag&x=2#frag", "ktshell", m));
  EXPECT_EQ(m.rawMessage, "ktshell://close/now?x=1&name=a%20b&flag&x=2#frag");
  EXPECT_EQ(m.scheme, "ktshell");
  EXPECT_EQ(m.path, "close/now");
  EXPECT_EQ(m.args, (std::map<std::string, std::string>{{"x", "2"}, {"name", "a b"}, {"flag", ""}}));

  // The same object is parsed into again, so the empty args below also show that the old ones are
  // cleared.
  ASSERT_TRUE(ParseWebViewMessage("KTShell:pay", "ktshell", m));  // schemes ignore case; "//" optional
  EXPECT_EQ(m.path, "pay");
  EXPECT_TRUE(m.args.empty());
  // Refused are the scheme in the middle of another URL, a longer scheme that begins with it, the
  // scheme without its colon, and empty text.
  for (const char* other : {"http://x/ktshell://a", "ktshellx://a", "ktshell", ""})
    EXPECT_FALSE(ParseWebViewMessage(other, "ktshell", m)) << other;
}

// Serves small pages from a loopback server and attaches a view to a new object. Load events and
// messages are collected separately, because a message must not look like a page load.
class WebViewTest : public test::EngineTest {
 protected:
  void SetUp() override {
    // This override replaces the base class's SetUp, so the base one has to be called by hand.
    EngineTest::SetUp();
    server_.Get("/a", [](const httplib::Request&, httplib::Response& r) { r.set_content("<p>page a</p>", "text/html"); });
    server_.Get("/b", [](const httplib::Request&, httplib::Response& r) { r.set_content("<p>page b</p>", "text/html"); });
    // The tag mixes upper and lower case, quotes the URL and writes "&" as an HTML entity, so the
    // view has to cope with all three before the message can be parsed.
    server_.Get("/send", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"(<html><head><META HTTP-EQUIV="Refresh" CONTENT="0; URL='ktshell://done?score=10&amp;who=me'"></head></html>)",
                    "text/html");
    });
    // A delay of one second and a path without a host, which has to be resolved against the
    // address of this page.
    server_.Get("/hop", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"(<meta http-equiv="refresh" content="1;url=/b">)", "text/html");
    });
    server_.Stall("/stall");
    server_.Start();
    view_ = WebView::Attach(GameObject::Create("content"));
    // The server's address is cut off, so the expected lists do not depend on its port.
    view_->OnLoadBegan.Add([this](const std::string& url) { events_.push_back("began " + Path(url)); });
    view_->OnLoadFinished.Add([this](bool ok, const std::string& error) {
      events_.push_back(std::string(ok ? "finished ok" : "finished failed: ") + error);
    });
    view_->OnMessageReceived.Add([this](const WebViewMessage& m) { messages_.push_back(m); });
    Step();
  }
  std::string Url(const std::string& path) const { return server_.Url() + path; }
  // A URL from elsewhere is returned whole.
  std::string Path(const std::string& url) const {
    return url.rfind(server_.Url(), 0) == 0 ? url.substr(server_.Url().size()) : url;
  }
  // Frames until `done`, with a real-time deadline so that no test can hang.
  static bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A request needs real time and the view needs frames, so each round gives both.
      Web::Wait(std::chrono::milliseconds(5));
      Step();
    }
    return true;
  }
  // Also true before the first load and after a failed one, so it says only that nothing is in
  // progress. It works as a wait because Load sets the loading state at once.
  bool Loaded() const { return !view_->isLoading(); }

  test::HttpServer server_;
  // The fixture never deletes it. After a RequestClose that was accepted it must not be used any
  // more.
  WebView* view_ = nullptr;
  std::vector<std::string> events_;
  std::vector<WebViewMessage> messages_;
};

// Walks /a, /b, back, forward, reload and back, then loads /a from the first entry. Each of these
// seven loads raises one "began" and one "finished", which makes the 14 events compared at the
// end.
TEST_F(WebViewTest, HistoryBackForwardReload) {
  view_->showSpinnerWhileLoading = true;
  EXPECT_EQ(view_->currentUrl(), "");
  view_->GoBack();  // nothing to go back to
  view_->Reload();  // nothing loaded yet
  // Neither call has a page to act on, so no load starts and no event is raised.
  EXPECT_TRUE(events_.empty());

  view_->Load(Url("/a"));
  EXPECT_TRUE(view_->spinnerVisible());
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  EXPECT_FALSE(view_->spinnerVisible());
  EXPECT_EQ(view_->pageText(), "<p>page a</p>");
  EXPECT_FALSE(view_->CanGoBack());
  view_->GoBack();  // first page: nothing happens
  EXPECT_FALSE(view_->isLoading());

  view_->Load(Url("/b"));
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  EXPECT_TRUE(view_->CanGoBack());
  view_->GoBack();
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  EXPECT_EQ(Path(view_->currentUrl()), "/a");
  EXPECT_TRUE(view_->CanGoForward());
  view_->GoForward();
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  EXPECT_EQ(Path(view_->currentUrl()), "/b");
  view_->Reload();
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  // The load, the step forward and the reload each asked the server again; moving through the
  // history does not reuse the page fetched before.
  EXPECT_EQ(server_.Hits("/b"), 3);

  view_->GoBack();
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  view_->Load(Url("/a"));  // a new load drops the forward entries
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  EXPECT_FALSE(view_->CanGoForward());
  // The history was /a, /b with the view on /a. Loading /a removes /b and adds a new entry, so the
  // same URL stands there twice.
  EXPECT_EQ(view_->history().size(), 2u);

  const std::vector<std::string> want = {"began /a", "finished ok", "began /b", "finished ok", "began /a",
                                         "finished ok", "began /b", "finished ok", "began /b", "finished ok",
                                         "began /a", "finished ok", "began /a", "finished ok"};
  EXPECT_EQ(events_, want);
}

TEST_F(WebViewTest, FailedLoadsAndStop) {
  // An answer with an HTTP error counts as a failed load, and the status line becomes the error
  // text.
  view_->Load(Url("/missing"));
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  view_->Load("http://127.0.0.1:1/nothing-listens");
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[1], "finished failed: HTTP/1.1 404 Not Found");
  EXPECT_EQ(events_[3].rfind("finished failed: ", 0), 0u);
  // The wording of a connection failure is not fixed here, only that some reason follows the
  // prefix.
  EXPECT_GT(events_[3].size(), std::string("finished failed: ").size());

  events_.clear();
  view_->Load(Url("/stall"));
  // Waits until the request has reached the server, so that Stop interrupts a load that is really
  // under way.
  ASSERT_TRUE(Until([&] { return server_.Hits("/stall") == 1; }));
  view_->Stop();
  EXPECT_FALSE(view_->isLoading());
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_EQ(events_, std::vector<std::string>{"began /stall"});  // no finished event after a stop
  EXPECT_EQ(Path(view_->currentUrl()), "/stall");
}

TEST_F(WebViewTest, APageSendsAMessageByRefreshingToTheMessageScheme) {
  view_->Load(Url("/send"));
  ASSERT_TRUE(Until([&] { return !messages_.empty(); }));
  // Extra frames, in which a message raised twice would show up in the count below.
  for (int i = 0; i < 5; ++i) Step();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].path, "done");
  EXPECT_EQ(messages_[0].args, (std::map<std::string, std::string>{{"score", "10"}, {"who", "me"}}));
  // The entity in the page has become a plain "&", so the raw message is the decoded URL.
  EXPECT_EQ(messages_[0].rawMessage, "ktshell://done?score=10&who=me");
  EXPECT_EQ(Path(view_->currentUrl()), "/send");  // a message is no navigation
  EXPECT_EQ(view_->history().size(), 1u);

  // A refresh to a page waits its delay and resolves against the page.
  events_.clear();
  view_->Load(Url("/hop"));
  ASSERT_TRUE(Until([&] { return Loaded(); }));
  // Half of the page's one-second delay: only the two events of /hop itself may be there. The next
  // step brings the total to 1.1 seconds and sets off the refresh.
  Step(0.5);
  EXPECT_EQ(events_.size(), 2u);
  Step(0.6);
  ASSERT_TRUE(Until([&] { return Loaded() && events_.size() == 4; }));
  EXPECT_EQ(events_[2], "began /b");

  // Another scheme setting.
  WebView::SetMessageScheme("game");
  view_->Load("game://bet?amount=5");
  // The scheme is a static setting shared by all views, so it is put back before an ASSERT could
  // leave the test. Load delivered the message directly, as no frame runs before the check.
  WebView::SetMessageScheme("ktshell");
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1].scheme, "game");
}

// With a duration of 0.4, a step of 0.2 leaves alpha at 0.5. The next 0.25 passes the end, and
// alpha stops at exactly 1 while the callback runs once.
TEST_F(WebViewTest, ShowAndHideFadeOverTheirDuration) {
  int shown = 0, hidden = 0;
  EXPECT_FALSE(view_->visible());
  // A view that is already hidden has nothing to hide, and the result says so.
  EXPECT_FALSE(view_->Hide(true, WebViewTransitionEdge::None, 0.4f));
  EXPECT_TRUE(view_->Show(true, WebViewTransitionEdge::None, 0.4f, [&] { ++shown; }));
  // Visible from the start of the fade in, and on the way out until the fade has ended.
  EXPECT_TRUE(view_->visible());
  EXPECT_FALSE(view_->Show(true, WebViewTransitionEdge::None, 0.4f));  // already shown
  Step(0.2);
  EXPECT_NEAR(view_->alpha(), 0.5f, 0.01f);
  EXPECT_EQ(shown, 0);
  Step(0.25);
  EXPECT_EQ(view_->alpha(), 1.0f);
  EXPECT_EQ(shown, 1);

  EXPECT_TRUE(view_->Hide(true, WebViewTransitionEdge::Bottom, 0.4f, [&] { ++hidden; }));
  EXPECT_EQ(view_->lastEdge(), WebViewTransitionEdge::Bottom);
  Step(0.2);
  EXPECT_TRUE(view_->visible());  // still fading out
  Step(0.25);
  EXPECT_FALSE(view_->visible());
  EXPECT_EQ(hidden, 1);
  Step(1);
  EXPECT_EQ(shown + hidden, 2);  // each transition reports once

  EXPECT_TRUE(view_->Show(false, WebViewTransitionEdge::None, 0.4f));
  EXPECT_EQ(view_->alpha(), 1.0f);  // without fade: at once
}

TEST_F(WebViewTest, CloseAsksFirst) {
  // Fetched while the view exists, since the last check looks the object up after the view has
  // gone.
  GameObject* go = view_->gameObject();
  view_->OnShouldClose = [] { return false; };
  view_->RequestClose();
  EXPECT_EQ(WebView::Find(go), view_);
  view_->Show(false, WebViewTransitionEdge::None, 0);
  view_->OnShouldClose = nullptr;  // no answer counts as yes
  // The view is showing at this point, and closing works without hiding it first.
  view_->RequestClose();
  EXPECT_EQ(WebView::Find(go), nullptr);
}

}  // namespace
}  // namespace kt
