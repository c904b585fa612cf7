// KTUIWebView: shows web pages inside the game screen through the platform's web
// view, framed by a toolbar of four buttons (back, forward, reload, close) whose
// visibility each Show chooses, and forwards messages from the page to the MVC
// application as "<notification>@received" with the web view as target and the
// kt::WebViewMessage as the only data item.
//
// Relies on Singleton<T> (one per process), the web view stand-in
// (platform/webview), the engine's UI widgets and the MVC core.
//
// Contracts: main thread. The web view is created 0.2 s after the wrapper's
// creation step (or on first use of WebView()), attached to the content
// rectangle's object; without a content rectangle there is none and every
// operation that needs it does nothing (one warning is logged). Hidden until a
// page begins to load after a Show.
#pragma once

#include <cstdint>
#include <string>

#include "boot/core/singleton.h"
#include "mvc/view.h"
#include "platform/engine/ui.h"
#include "platform/webview/web_view.h"
#pragma GCC visibility push(default)

namespace Kelto::Manager {

class KTUIWebView : public Singleton<KTUIWebView> {
 public:
  enum class KTUIWebViewOption : std::int32_t {
    NONE = -1,
    USE_TOOL_BAR_ALL = 0,
    USE_TOOL_BAR_ONLY_PREV = 1,
    USE_TOOL_BAR_ONLY_NEXT = 2,
    USE_TOOL_BAR_ONLY_RELOAD = 3,
    USE_TOOL_BAR_NOT_RELOAD = 4,
    USE_TOOL_BAR_NOT_PREV = 5,
    USE_TOOL_BAR_NOT_NEXT = 6,
    USE_TOOL_BAR_NOT_ALL = 7,
  };
  // Seconds of the fades and of the show on load.
  static constexpr float kFadeDuration = 0.4f;
  // Delay between the creation step and the initialisation.
  static constexpr float kInitDelay = 0.2f;

  kt::Ref<kt::WebView> m_webView;
  kt::Ref<Frameworks::MVC::NotificationView<>> m_NotificationView;
  kt::Ref<kt::RectTransform> m_webViewContent;
  kt::Ref<kt::RectTransform> m_actionGroup;
  kt::Ref<kt::Button> m_prevButton;
  kt::Ref<kt::Button> m_nextButton;
  kt::Ref<kt::Button> m_reloadButton;
  kt::Ref<kt::Button> m_closeButton;
  KTUIWebViewOption m_Option = KTUIWebViewOption::USE_TOOL_BAR_ALL;
  std::string m_urlSchema;

  // The web view, created first when there is none; null without a content rectangle.
  kt::WebView* WebView();
  const std::string& URLSchema() const { return m_urlSchema; }
  // Stores the address and, when a web view exists, loads it.
  void SetURLSchema(const std::string& url);

  // Applies the option, then loads `_urlSchema`, or with an empty address shows
  // the last page again (fading in) when there is one.
  void Show(const std::string& _urlSchema, KTUIWebViewOption _optional);
  // Hides the toolbar and fades the web view out, stopping its loading.
  void Hide();

  // What placing the wrapper in a scene editor does: take the notification view
  // of the same object when none is set.
  void Reset();

  // Which toolbar buttons an option shows (back, forward, reload, close).
  struct ToolbarButtons {
    bool prev, next, reload, close;
    bool operator==(const ToolbarButtons&) const = default;
  };
  static ToolbarButtons ButtonsFor(KTUIWebViewOption option);

 protected:
  void Awake() override;
  void OnDestroy() override;

 private:
  void InitWebView();
  void CreateWebView();
  void ApplyOption(KTUIWebViewOption option);
  void UpdateInsets();
  void OnLoadBegan(const std::string& url);
  void OnLoadFinished(bool success, const std::string& errorMessage);
  bool OnShouldClose();
  void OnMessageReceived(const kt::WebViewMessage& message);
  void OnPrev();
  void OnNext();
  void OnReload();

  struct ButtonHandler {
    kt::Ref<kt::Button> button;
    kt::Event<void()>::Token token = 0;
  };
  std::vector<ButtonHandler> button_handlers_;
  bool warned_no_content_ = false;
};

}  // namespace Kelto::Manager
#pragma GCC visibility pop
