// The web view: a component attached to a scene object that loads addresses
// and keeps a browser's history, shows and hides (with a fade over a
// duration), and reports what a native web view reports: load began, load
// finished (success, error message), should close, and messages from the page.
//
// In a game window (X11) it is the desktop's web view (WebKitGTK, see
// native_web_view.h) lying over the window at the rectangle of the object it
// is attached to (the whole screen while its insets are all 0): pages draw and
// run scripts, window.close() asks OnShouldClose, a crashed web process ends
// the load with an error and the next load starts a new one. Its events are
// raised from the component's Update.
//
// Headless it is a stand-in, said once in the log: http and https pages are
// fetched whole; back, forward, reload,
// stop and the current address work as in a browser; a page's
// <meta http-equiv="refresh" content="N; url=..."> is followed after N seconds,
// as browsers do. An address whose scheme is the message scheme (a setting,
// "ktshell" unless set) is not loaded: it becomes a message, its path and query
// parsed into the message's path and argument table (percent-decoded), its raw
// text and scheme kept. What it does not do: run scripts, draw pages, or slide
// (the edge is recorded only).
//
// Contracts: main thread. The stand-in raises events from Load (messages, load
// began) and from the component's Update (load finished), which also advances fades;
// the component must sit on an active object for loads to finish. A handler may
// destroy the web view; nothing touches it afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/component.h"
#include "platform/engine/event.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

namespace kt {

class GameObject;
class NativeWebView;
class WebRequest;

// A message from the page. Held by notification payloads as a shared object.
struct WebViewMessage : SharedObject {
  std::string rawMessage;  // the whole address as the page gave it
  std::string scheme;      // lower case
  std::string path;        // after "scheme://", before "?" and "#"
  std::map<std::string, std::string> args;  // the query; a repeated key keeps its last value
};

// Parses an address of the given scheme into a message; false for any other address.
bool ParseWebViewMessage(const std::string& url, const std::string& scheme, WebViewMessage& out);

enum class WebViewTransitionEdge { None, Top, Left, Bottom, Right };

struct WebViewInsets {
  int top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const WebViewInsets&) const = default;
};

class WebView : public Component {
 public:
  ~WebView() override;

  // The web view attached to the object, or null.
  static WebView* Find(GameObject* go);
  // Attaches a new web view to the object.
  static WebView* Attach(GameObject* go);

  static void SetMessageScheme(std::string scheme);
  static const std::string& MessageScheme();

  Event<void(const std::string& url)> OnLoadBegan;
  Event<void(bool success, const std::string& errorMessage)> OnLoadFinished;
  Event<void(const WebViewMessage& message)> OnMessageReceived;
  // Asked by RequestClose; empty means yes.
  std::function<bool()> OnShouldClose;

  bool showSpinnerWhileLoading = false;
  bool spinnerVisible() const { return spinner_; }

  void SetInsets(int top, int left, int bottom, int right) { insets_ = {top, left, bottom, right}; }
  const WebViewInsets& insets() const { return insets_; }

  // Loads an address (adding it to the history) or, for the message scheme,
  // raises the message.
  void Load(const std::string& url);
  // Whether pages are drawn (the desktop's web view) or only fetched (the stand-in).
  bool isNative() const { return native_ != nullptr; }
  // Ends a load in flight; no load-finished event follows.
  void Stop();
  void Reload();
  bool CanGoBack() const;
  bool CanGoForward() const;
  void GoBack();
  void GoForward();
  // The address of the current history entry; "" before the first load.
  std::string currentUrl() const;
  bool isLoading() const;
  // The body of the last page that finished loading (natively: its HTML as its
  // scripts left it).
  const std::string& pageText() const { return page_; }
  // The stand-in's history (the desktop's web view keeps its own).
  const std::vector<std::string>& history() const { return history_; }

  // Visible at once; with `fade` the opacity runs to 1 over `duration` seconds
  // of unscaled time. `finished` runs once when the transition ends. False (and
  // nothing happens) when already shown.
  bool Show(bool fade, WebViewTransitionEdge edge, float duration, std::function<void()> finished = {});
  // The reverse: invisible once the transition ends. False when already hidden.
  bool Hide(bool fade, WebViewTransitionEdge edge, float duration, std::function<void()> finished = {});
  bool visible() const { return shown_; }
  float alpha() const { return alpha_; }
  WebViewTransitionEdge lastEdge() const { return edge_; }

  // What the platform does when the user closes the web view (the back key):
  // asks OnShouldClose and, on yes, hides and discards the web view.
  void RequestClose();

 protected:
  void Awake() override;
  void Update() override;
  void OnDisable() override;

 private:
  void UpdateNative();
  void PlaceNative();
  void Open(const std::string& url);
  void Finish();
  void Transition(float target, bool fade, float duration, std::function<void()> finished);

  std::unique_ptr<NativeWebView> native_;
  std::unique_ptr<WebRequest> request_;
  std::vector<std::string> history_;
  int index_ = -1;
  std::string page_;
  bool spinner_ = false;
  WebViewInsets insets_;

  bool shown_ = false;
  float alpha_ = 0;
  float from_ = 0, to_ = 0, elapsed_ = 0, duration_ = 0;
  bool fading_ = false;
  std::function<void()> finished_;
  WebViewTransitionEdge edge_ = WebViewTransitionEdge::None;

  std::string refresh_url_;
  double refresh_at_ = -1;  // unscaled time; < 0: none
};

}  // namespace kt
#pragma GCC visibility pop
