// WebKitGTK inside the game window: a borderless GTK window reparented into
// SDL's X11 window, GTK's main context pumped once per frame.
#include "platform/webview/native_web_view.h"

#include <algorithm>

#include "platform/engine/application.h"
#include "platform/engine/frame_hooks.h"
#include "platform/engine/log.h"
#include "platform/render/window.h"

// Last: GDK's X11 header brings in Xlib, whose macros clash with the engine's names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kt {
namespace {

constexpr int kPumpLimit = 256;  // dispatches a frame at most, so a busy page cannot hold a frame

enum class GtkState { Untried, Ready, Failed };
GtkState gtk_state = GtkState::Untried;
std::string gtk_failure;

bool EnsureGtk(std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (gtk_state == GtkState::Ready) return true;
  if (gtk_state == GtkState::Failed) return fail(gtk_failure);
  render::Window* window = render::Window::Current();
  if (!window) return fail("there is no game window");
  if (!window->X11Id()) return fail("the game window is not an X11 window");
  if (!gtk_init_check(nullptr, nullptr)) {
    gtk_state = GtkState::Failed;
    gtk_failure = "GTK cannot open the display";
    return fail(gtk_failure);
  }
  gtk_state = GtkState::Ready;
  // WebKit's signals and its talk with the web process all run from here, on the main thread.
  FrameHooks::AddPoll([] {
    for (int i = 0; i < kPumpLimit && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  });
  return true;
}

// One context for the process: cookies and storage of the operator's pages in
// the data folder, beside the game's own files.
WebKitWebContext* Context() {
  static WebKitWebContext* context = [] {
    const std::string base = (Application::PersistentDataPath() / "webview").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return c;
  }();
  return context;
}

}  // namespace

struct NativeWebView::Impl {
  NativeWebView* owner = nullptr;
  bool (*isMessage)(const std::string&) = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* spinner = nullptr;
  GCancellable* cancel = nullptr;
  std::vector<Event> events;
  std::string failure;     // why the load in flight failed
  bool cancelled = false;  // the load in flight was stopped or replaced: no finish reported
  int x = 0, y = 0, width = 1, height = 1;

  void Push(Event e) { events.push_back(std::move(e)); }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !self->isMessage(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    self->Push({Event::Kind::Message, uri});
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->owner->loading_ = true;
      self->failure.clear();
      self->cancelled = false;
      const char* uri = webkit_web_view_get_uri(view);
      self->Push({Event::Kind::LoadBegan, uri ? uri : ""});
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->owner->loading_ = false;
    if (self->cancelled) return;
    if (!self->failure.empty()) {
      Event e{Event::Kind::LoadFinished};
      e.error = self->failure;
      self->Push(std::move(e));
      return;
    }
    // The page as its scripts left it, then the finish.
    webkit_web_view_evaluate_javascript(view, "document.documentElement.outerHTML", -1, nullptr, nullptr,
                                        self->cancel, &Impl::OnPageText, self);
  }

  static void OnPageText(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);  // the view is gone: `data` with it
      return;
    }
    auto* self = static_cast<Impl*>(data);
    Event e{Event::Kind::LoadFinished};
    e.success = true;
    if (value && jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      e.page = text ? text : "";
      g_free(text);
    }
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    self->Push(std::move(e));
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      self->cancelled = true;
    else
      self->failure = error && error->message ? error->message : "the page did not load";
    return TRUE;  // no error page of WebKit's own: the game is told instead
  }

  static void OnClose(WebKitWebView*, gpointer data) { static_cast<Impl*>(data)->Push({Event::Kind::Close}); }

  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->owner->loading_ = false;
    self->cancelled = true;  // whatever was in flight ends here
    Event e{Event::Kind::LoadFinished};
    e.error = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's web process ran out of memory"
              : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "the page's web process was ended"
                                                                 : "the page's web process crashed";
    self->Push(std::move(e));
  }
};

bool NativeWebViewAvailable() { return EnsureGtk(nullptr); }

std::unique_ptr<NativeWebView> NativeWebView::Create(bool (*isMessage)(const std::string&), std::string* why) {
  if (!EnsureGtk(why)) return nullptr;
  render::Window* game = render::Window::Current();
  std::unique_ptr<NativeWebView> nv(new NativeWebView());
  nv->impl_ = std::make_unique<Impl>();
  Impl& d = *nv->impl_;
  d.owner = nv.get();
  d.isMessage = isMessage;
  d.cancel = g_cancellable_new();
  d.window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_decorated(GTK_WINDOW(d.window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(d.window), 1, 1);
  d.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(d.window), d.overlay);
  d.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(Context()));
  gtk_container_add(GTK_CONTAINER(d.overlay), GTK_WIDGET(d.view));
  d.spinner = gtk_spinner_new();
  gtk_widget_set_size_request(d.spinner, 48, 48);
  gtk_widget_set_halign(d.spinner, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(d.spinner, GTK_ALIGN_CENTER);
  gtk_widget_set_no_show_all(d.spinner, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(d.overlay), d.spinner);
  gtk_widget_show(d.overlay);
  gtk_widget_show(GTK_WIDGET(d.view));

  g_signal_connect(d.view, "decide-policy", G_CALLBACK(&Impl::OnDecidePolicy), &d);
  g_signal_connect(d.view, "load-changed", G_CALLBACK(&Impl::OnLoadChanged), &d);
  g_signal_connect(d.view, "load-failed", G_CALLBACK(&Impl::OnLoadFailed), &d);
  g_signal_connect(d.view, "close", G_CALLBACK(&Impl::OnClose), &d);
  g_signal_connect(d.view, "web-process-terminated", G_CALLBACK(&Impl::OnTerminated), &d);

  // Inside the game window, so that it moves and stacks with it.
  gtk_widget_realize(d.window);
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, game->X11Id());
    if (parent) {
      gdk_window_reparent(gtk_widget_get_window(d.window), parent, 0, 0);
      g_object_unref(parent);
    }
  }
  // The first map of a web view at a size sets up its drawing, more than a
  // frame's worth of work: done here, off screen at the screen's size, rather
  // than on the frame its first page shows.
  gtk_window_move(GTK_WINDOW(d.window), -4000, -4000);
  gtk_window_resize(GTK_WINDOW(d.window), std::max(1, Screen::Width()), std::max(1, Screen::Height()));
  gtk_widget_show(d.window);
  for (int i = 0; i < kPumpLimit && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  gtk_widget_hide(d.window);
  return nv;
}

NativeWebView::~NativeWebView() {
  if (!impl_) return;
  Impl& d = *impl_;
  g_cancellable_cancel(d.cancel);
  g_signal_handlers_disconnect_by_data(d.view, &d);
  gtk_widget_destroy(d.window);
  g_object_unref(d.cancel);
  // Let GTK finish the teardown before the next frame's pump.
  for (int i = 0; i < kPumpLimit && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

void NativeWebView::Load(const std::string& url) {
  if (loading_) impl_->cancelled = true;
  webkit_web_view_load_uri(impl_->view, url.c_str());
}

void NativeWebView::Stop() {
  if (!loading_) return;
  impl_->cancelled = true;
  loading_ = false;
  webkit_web_view_stop_loading(impl_->view);
}

void NativeWebView::Reload() { webkit_web_view_reload(impl_->view); }
bool NativeWebView::CanGoBack() const { return webkit_web_view_can_go_back(impl_->view); }
bool NativeWebView::CanGoForward() const { return webkit_web_view_can_go_forward(impl_->view); }
void NativeWebView::GoBack() { webkit_web_view_go_back(impl_->view); }
void NativeWebView::GoForward() { webkit_web_view_go_forward(impl_->view); }

std::string NativeWebView::Url() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

void NativeWebView::SetFrame(int x, int y, int width, int height) {
  Impl& d = *impl_;
  width = std::max(1, width);
  height = std::max(1, height);
  if (x == d.x && y == d.y && width == d.width && height == d.height) return;
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  gtk_window_move(GTK_WINDOW(d.window), x, y);
  gtk_window_resize(GTK_WINDOW(d.window), width, height);
  gtk_widget_set_size_request(GTK_WIDGET(d.view), width, height);
}

void NativeWebView::SetVisible(bool visible) {
  if (visible == static_cast<bool>(gtk_widget_get_visible(impl_->window))) return;
  if (visible) {
    gtk_widget_show(impl_->window);
    gtk_window_move(GTK_WINDOW(impl_->window), impl_->x, impl_->y);
  } else {
    gtk_widget_hide(impl_->window);
  }
}

void NativeWebView::SetAlpha(float alpha) { gtk_widget_set_opacity(impl_->overlay, std::clamp(alpha, 0.0f, 1.0f)); }

void NativeWebView::SetSpinner(bool on) {
  if (on == spinner_on_) return;
  spinner_on_ = on;
  if (on) {
    gtk_widget_show(impl_->spinner);
    gtk_spinner_start(GTK_SPINNER(impl_->spinner));
  } else {
    gtk_spinner_stop(GTK_SPINNER(impl_->spinner));
    gtk_widget_hide(impl_->spinner);
  }
}

std::vector<NativeWebView::Event> NativeWebView::TakeEvents() { return std::exchange(impl_->events, {}); }

void NativeWebView::TerminateWebProcess() { webkit_web_view_terminate_web_process(impl_->view); }

}  // namespace kt
