// The desktop's web view, WebKitGTK inside the game window: a borderless GTK
// window reparented into SDL's X11 window, GTK's main context pumped once per
// frame by the shell. A plugin (platform/plugins/plugin.h), so that the shell
// maps GTK and WebKit only when a window shows a page.
#include "platform/webview/web_view_backend.h"

#include <algorithm>
#include <utility>

// Last: GDK's X11 header brings in Xlib, whose macros clash with common names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kt {
namespace {

constexpr int kPumpLimit = 256;  // dispatches a frame at most, so a busy page cannot hold a frame

void PumpGtk() {
  for (int i = 0; i < kPumpLimit && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// One context for the process: cookies and storage of the operator's pages in
// the data folder, beside the game's own files.
WebKitWebContext* Context(const std::string& base) {
  static WebKitWebContext* context = [&] {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return c;
  }();
  return context;
}

class GtkView final : public WebViewBackendView {
 public:
  using Event = WebViewEvent;

  GtkView(bool (*isMessage)(const std::string&), unsigned long parent, const std::string& dataDir, int screenWidth,
          int screenHeight)
      : isMessage_(isMessage) {
    cancel_ = g_cancellable_new();
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1, 1);
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(Context(dataDir)));
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
    spinner_ = gtk_spinner_new();
    gtk_widget_set_size_request(spinner_, 48, 48);
    gtk_widget_set_halign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_no_show_all(spinner_, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), spinner_);
    gtk_widget_show(overlay_);
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkView::OnDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkView::OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkView::OnLoadFailed), this);
    g_signal_connect(view_, "close", G_CALLBACK(&GtkView::OnClose), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkView::OnTerminated), this);

    // Inside the game window, so that it moves and stacks with it.
    gtk_widget_realize(window_);
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
      GdkWindow* game = gdk_x11_window_foreign_new_for_display(display, parent);
      if (game) {
        gdk_window_reparent(gtk_widget_get_window(window_), game, 0, 0);
        g_object_unref(game);
      }
    }
    // The first map of a web view at a size sets up its drawing, more than a
    // frame's worth of work: done here, off screen at the screen's size, rather
    // than on the frame its first page shows.
    gtk_window_move(GTK_WINDOW(window_), -4000, -4000);
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, screenWidth), std::max(1, screenHeight));
    gtk_widget_show(window_);
    PumpGtk();
    gtk_widget_hide(window_);
  }

  ~GtkView() override {
    g_cancellable_cancel(cancel_);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    g_object_unref(cancel_);
    // Let GTK finish the teardown before the next frame's pump.
    PumpGtk();
  }

  void Load(const std::string& url) override {
    if (loading_) cancelled_ = true;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void Stop() override {
    if (!loading_) return;
    cancelled_ = true;
    loading_ = false;
    webkit_web_view_stop_loading(view_);
  }

  void Reload() override { webkit_web_view_reload(view_); }
  bool CanGoBack() const override { return webkit_web_view_can_go_back(view_); }
  bool CanGoForward() const override { return webkit_web_view_can_go_forward(view_); }
  void GoBack() override { webkit_web_view_go_back(view_); }
  void GoForward() override { webkit_web_view_go_forward(view_); }
  bool IsLoading() const override { return loading_; }

  std::string Url() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }

  void SetFrame(int x, int y, int width, int height) override {
    width = std::max(1, width);
    height = std::max(1, height);
    if (x == x_ && y == y_ && width == width_ && height == height_) return;
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }

  void SetVisible(bool visible) override {
    if (visible == static_cast<bool>(gtk_widget_get_visible(window_))) return;
    if (visible) {
      gtk_widget_show(window_);
      gtk_window_move(GTK_WINDOW(window_), x_, y_);
    } else {
      gtk_widget_hide(window_);
    }
  }

  void SetAlpha(float alpha) override { gtk_widget_set_opacity(overlay_, std::clamp(alpha, 0.0f, 1.0f)); }

  void SetSpinner(bool on) override {
    if (on) {
      gtk_widget_show(spinner_);
      gtk_spinner_start(GTK_SPINNER(spinner_));
    } else {
      gtk_spinner_stop(GTK_SPINNER(spinner_));
      gtk_widget_hide(spinner_);
    }
  }

  std::vector<Event> TakeEvents() override { return std::exchange(events_, {}); }

  void TerminateWebProcess() override { webkit_web_view_terminate_web_process(view_); }

 private:
  void Push(Event e) { events_.push_back(std::move(e)); }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !self->isMessage_(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    self->Push({Event::Kind::Message, uri});
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->loading_ = true;
      self->failure_.clear();
      self->cancelled_ = false;
      const char* uri = webkit_web_view_get_uri(view);
      self->Push({Event::Kind::LoadBegan, uri ? uri : ""});
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->loading_ = false;
    if (self->cancelled_) return;
    if (!self->failure_.empty()) {
      Event e{Event::Kind::LoadFinished};
      e.error = self->failure_;
      self->Push(std::move(e));
      return;
    }
    // The page as its scripts left it, then the finish.
    webkit_web_view_evaluate_javascript(view, "document.documentElement.outerHTML", -1, nullptr, nullptr,
                                        self->cancel_, &GtkView::OnPageText, self);
  }

  static void OnPageText(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);  // the view is gone: `data` with it
      return;
    }
    auto* self = static_cast<GtkView*>(data);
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
    auto* self = static_cast<GtkView*>(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      self->cancelled_ = true;
    else
      self->failure_ = error && error->message ? error->message : "the page did not load";
    return TRUE;  // no error page of WebKit's own: the game is told instead
  }

  static void OnClose(WebKitWebView*, gpointer data) { static_cast<GtkView*>(data)->Push({Event::Kind::Close}); }

  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    self->loading_ = false;
    self->cancelled_ = true;  // whatever was in flight ends here
    Event e{Event::Kind::LoadFinished};
    e.error = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's web process ran out of memory"
              : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "the page's web process was ended"
                                                                 : "the page's web process crashed";
    self->Push(std::move(e));
  }

  bool (*isMessage_)(const std::string&) = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  GCancellable* cancel_ = nullptr;
  std::vector<Event> events_;
  std::string failure_;     // why the load in flight failed
  bool cancelled_ = false;  // the load in flight was stopped or replaced: no finish reported
  bool loading_ = false;
  int x_ = 0, y_ = 0, width_ = 1, height_ = 1;
};

class GtkBackend final : public WebViewBackend {
 public:
  bool Start(std::string* why) override {
    if (state_ == State::Untried) state_ = gtk_init_check(nullptr, nullptr) ? State::Ready : State::Failed;
    if (state_ == State::Failed && why) *why = "GTK cannot open the display";
    return state_ == State::Ready;
  }

  void Pump() override { PumpGtk(); }

  std::unique_ptr<WebViewBackendView> Create(bool (*isMessage)(const std::string&), unsigned long parent,
                                              const std::string& dataDir, int screenWidth, int screenHeight) override {
    return std::make_unique<GtkView>(isMessage, parent, dataDir, screenWidth, screenHeight);
  }

 private:
  enum class State { Untried, Ready, Failed };
  State state_ = State::Untried;
};

}  // namespace
}  // namespace kt

extern "C" __attribute__((visibility("default"))) void* kt_plugin_webview_gtk(int version) {
  static kt::GtkBackend backend;
  return version == kt::kWebViewBackendVersion ? static_cast<kt::WebViewBackend*>(&backend) : nullptr;
}
