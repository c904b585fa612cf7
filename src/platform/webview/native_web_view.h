// The desktop's web view (WebKitGTK) lying over the game window, for the web
// view component; no GTK or WebKit type crosses this header.
//
// What it does: pages load, draw and run their scripts in WebKit's own web
// process (sandboxed, as WebKit sets it up); a navigation is first offered to
// `navigate`, which may take it (the message scheme) so it never loads. The
// view is a borderless GTK window inside the game window's X11 window, placed
// at a rectangle of the window, with a spinner over it while loading and an
// opacity for fades.
//
// Contracts: main thread. GTK's main context is pumped by a frame hook, so every
// WebKit signal arrives there; the events are queued and handed out by
// TakeEvents, never raised from inside WebKit. Create fails (null, with the
// reason) without a game window on X11 or when GTK cannot start.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kt {

class NativeWebView {
 public:
  struct Event {
    enum class Kind { LoadBegan, LoadFinished, Close, Message };
    Kind kind;
    std::string url = {};   // LoadBegan, Message: the address
    bool success = false;   // LoadFinished
    std::string error = {}; // LoadFinished, when it failed
    std::string page = {};  // LoadFinished: the page's HTML as it stands once loaded
  };

  // `isMessage` tells the addresses that are messages (raised, not loaded).
  static std::unique_ptr<NativeWebView> Create(bool (*isMessage)(const std::string& url), std::string* why);
  ~NativeWebView();
  NativeWebView(const NativeWebView&) = delete;
  NativeWebView& operator=(const NativeWebView&) = delete;

  void Load(const std::string& url);
  // Ends the load in flight; its load-finished is not reported.
  void Stop();
  void Reload();
  bool CanGoBack() const;
  bool CanGoForward() const;
  void GoBack();
  void GoForward();
  std::string Url() const;
  bool IsLoading() const { return loading_; }

  // The rectangle in the game window's pixels (top-left origin).
  void SetFrame(int x, int y, int width, int height);
  void SetVisible(bool visible);
  void SetAlpha(float alpha);
  void SetSpinner(bool on);
  bool spinning() const { return spinner_on_; }

  // The events since the last call, oldest first.
  std::vector<Event> TakeEvents();

  // Ends the web process as a crash would (tests); the next load starts a new one.
  void TerminateWebProcess();

 private:
  NativeWebView() = default;
  struct Impl;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  bool loading_ = false;
  bool spinner_on_ = false;
};

// Whether native web views can be made in this process (a game window on X11 and GTK).
bool NativeWebViewAvailable();

}  // namespace kt
