// The desktop's web view through its plugin (src/plugins/webview_gtk.cpp),
// opened the first time a game window asks for a page.
#include "platform/webview/native_web_view.h"

#include "platform/engine/application.h"
#include "platform/engine/frame_hooks.h"
#include "platform/plugins/plugin.h"
#include "platform/render/window.h"

namespace kt {
namespace {

// The plugin, started; null with the reason while it does not load or GTK
// cannot start (the plugin keeps that answer).
WebViewBackend* Backend(std::string* why) {
  static WebViewBackend* started = nullptr;
  if (started) return started;
  std::string failure;
  auto* backend = static_cast<WebViewBackend*>(Plugin::Open("webview-gtk", kWebViewBackendVersion, &failure));
  if (!backend) {
    if (why) *why = "the web view plugin did not load: " + failure;
    return nullptr;
  }
  if (!backend->Start(why)) return nullptr;
  started = backend;
  // WebKit's signals and its talk with the web process all run from here, on the main thread.
  FrameHooks::AddPoll([] { started->Pump(); });
  return started;
}

bool Ready(std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  render::Window* window = render::Window::Current();
  if (!window) return fail("there is no game window");
  if (!window->X11Id()) return fail("the game window is not an X11 window");
  return Backend(why) != nullptr;
}

}  // namespace

bool NativeWebViewAvailable() { return Ready(nullptr); }

std::unique_ptr<NativeWebView> NativeWebView::Create(bool (*isMessage)(const std::string&), std::string* why) {
  if (!Ready(why)) return nullptr;
  std::unique_ptr<NativeWebView> nv(new NativeWebView());
  nv->view_ = Backend(nullptr)->Create(isMessage, render::Window::Current()->X11Id(),
                                       (Application::PersistentDataPath() / "webview").string(), Screen::Width(),
                                       Screen::Height());
  return nv;
}

NativeWebView::~NativeWebView() = default;

void NativeWebView::Load(const std::string& url) { view_->Load(url); }
void NativeWebView::Stop() { view_->Stop(); }
void NativeWebView::Reload() { view_->Reload(); }
bool NativeWebView::CanGoBack() const { return view_->CanGoBack(); }
bool NativeWebView::CanGoForward() const { return view_->CanGoForward(); }
void NativeWebView::GoBack() { view_->GoBack(); }
void NativeWebView::GoForward() { view_->GoForward(); }
std::string NativeWebView::Url() const { return view_->Url(); }
bool NativeWebView::IsLoading() const { return view_->IsLoading(); }
void NativeWebView::SetFrame(int x, int y, int width, int height) { view_->SetFrame(x, y, width, height); }
void NativeWebView::SetVisible(bool visible) { view_->SetVisible(visible); }
void NativeWebView::SetAlpha(float alpha) { view_->SetAlpha(alpha); }

void NativeWebView::SetSpinner(bool on) {
  if (on == spinner_on_) return;
  spinner_on_ = on;
  view_->SetSpinner(on);
}

std::vector<NativeWebView::Event> NativeWebView::TakeEvents() { return view_->TakeEvents(); }
void NativeWebView::TerminateWebProcess() { view_->TerminateWebProcess(); }

}  // namespace kt
