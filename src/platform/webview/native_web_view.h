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
// reason) without a game window on X11, when GTK cannot start, or when the
// plugin that holds WebKit (web_view_backend.h) does not load.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/webview/web_view_backend.h"

namespace kt {

class NativeWebView {
 public:
  using Event = WebViewEvent;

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
  bool IsLoading() const;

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
  std::unique_ptr<WebViewBackendView> view_;
  bool spinner_on_ = false;
};

// Whether native web views can be made in this process (a game window on X11 and GTK).
bool NativeWebViewAvailable();

}  // namespace kt
