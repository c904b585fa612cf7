// What the web view plugin (WebKitGTK, src/plugins/webview_gtk.cpp) offers the
// shell. Plain C++ and standard types only: neither side sees the other's
// libraries. The plugin is built with the shell and checked by
// kWebViewBackendVersion; bump it on any change here.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kt {

inline constexpr int kWebViewBackendVersion = 1;

struct WebViewEvent {
  enum class Kind { LoadBegan, LoadFinished, Close, Message };
  Kind kind;
  std::string url = {};   // LoadBegan, Message: the address
  bool success = false;   // LoadFinished
  std::string error = {}; // LoadFinished, when it failed
  std::string page = {};  // LoadFinished: the page's HTML as it stands once loaded
};

class WebViewBackendView {
 public:
  virtual ~WebViewBackendView() = default;
  virtual void Load(const std::string& url) = 0;
  virtual void Stop() = 0;
  virtual void Reload() = 0;
  virtual bool CanGoBack() const = 0;
  virtual bool CanGoForward() const = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual std::string Url() const = 0;
  virtual bool IsLoading() const = 0;
  virtual void SetFrame(int x, int y, int width, int height) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetAlpha(float alpha) = 0;
  virtual void SetSpinner(bool on) = 0;
  virtual std::vector<WebViewEvent> TakeEvents() = 0;
  virtual void TerminateWebProcess() = 0;
};

class WebViewBackend {
 public:
  // Starts GTK once; false with the reason when it cannot open the display.
  virtual bool Start(std::string* why) = 0;
  // Runs what GTK's main context has ready (bounded), on the main thread.
  virtual void Pump() = 0;
  // A view inside the X11 window `parent`, its storage under `dataDir`,
  // prepared at the screen's size.
  virtual std::unique_ptr<WebViewBackendView> Create(bool (*isMessage)(const std::string& url), unsigned long parent,
                                                      const std::string& dataDir, int screenWidth, int screenHeight) = 0;

 protected:
  ~WebViewBackend() = default;
};

}  // namespace kt
