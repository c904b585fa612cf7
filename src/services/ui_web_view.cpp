// The web-view wrapper's creation, options, insets and handlers.
#include "services/ui_web_view.h"

#include <cmath>

#include "mvc/base_application.h"
#include "platform/engine/component_type.h"
#include "platform/engine/log.h"

namespace Kelto::Manager {

using Option = KTUIWebView::KTUIWebViewOption;

// The values stand for previous, next, reload and close. Close is on in every row except
// USE_TOOL_BAR_NOT_ALL, so USE_TOOL_BAR_ONLY_PREV shows two buttons: previous and close.
KTUIWebView::ToolbarButtons KTUIWebView::ButtonsFor(KTUIWebViewOption option) {
  switch (option) {
    case Option::USE_TOOL_BAR_ALL: return {true, true, true, true};
    case Option::USE_TOOL_BAR_ONLY_PREV: return {true, false, false, true};
    case Option::USE_TOOL_BAR_ONLY_NEXT: return {false, true, false, true};
    case Option::USE_TOOL_BAR_ONLY_RELOAD: return {false, false, true, true};
    case Option::USE_TOOL_BAR_NOT_RELOAD: return {true, true, false, true};
    case Option::USE_TOOL_BAR_NOT_PREV: return {false, true, true, true};
    case Option::USE_TOOL_BAR_NOT_NEXT: return {true, false, true, true};
    case Option::USE_TOOL_BAR_NOT_ALL: return {false, false, false, false};
    case Option::NONE: break;
  }
  return {false, false, false, true};  // any value above 7 (NONE never reaches the buttons)
}

void KTUIWebView::Awake() {
  Singleton<KTUIWebView>::Awake();
  if (!gameObject()->Alive()) return;  // a duplicate, destroyed by the base
  kt::Ref<KTUIWebView> self(this);
  // Show or WebView() may create the view before this delay ends; CreateWebView then does nothing,
  // and InitWebView only connects the buttons.
  Invoke("InitWebView", kInitDelay, [self] {
    if (self) self->InitWebView();
  });
}

void KTUIWebView::OnDestroy() {
  Singleton<KTUIWebView>::OnDestroy();
  // The buttons are separate objects that can outlive this one, so each handler is removed by the
  // token stored when it was added.
  for (ButtonHandler& h : button_handlers_)
    if (kt::Button* b = h.button.get()) b->onClick.Remove(h.token);
  button_handlers_.clear();
}

void KTUIWebView::Reset() {
  if (!m_NotificationView) m_NotificationView = GetComponent<Frameworks::MVC::NotificationView<>>();
}

// Must run once: each call would add another set of button handlers. The buttons are connected
// even when no view could be created, and their actions check for a null view themselves.
void KTUIWebView::InitWebView() {
  CreateWebView();
  kt::Ref<KTUIWebView> self(this);
  auto add = [&](const kt::Ref<kt::Button>& button, std::function<void()> action) {
    if (kt::Button* b = button.get()) button_handlers_.push_back({button, b->onClick.Add(std::move(action))});
  };
  add(m_prevButton, [self] { if (self) self->OnPrev(); });
  add(m_nextButton, [self] { if (self) self->OnNext(); });
  add(m_reloadButton, [self] { if (self) self->OnReload(); });
  add(m_closeButton, [self] { if (self) self->Hide(); });
}

// Can be called repeatedly: it returns at once while a view exists. Without a content rectangle
// every call tries again, so a rectangle set later is picked up, but the warning is logged only
// once.
void KTUIWebView::CreateWebView() {
  if (m_webView) return;
  kt::RectTransform* content = m_webViewContent.get();
  if (!content) {
    if (!warned_no_content_)
      kt::Log::Warning("KTUIWebView: m_webViewContent is not set, so no web view can be created; set the content "
                       "rectangle in the scene data");
    warned_no_content_ = true;
    return;
  }
  // An adopted view gets none of the setup below: no spinner setting, no handlers, and no insets
  // until UpdateInsets next runs.
  if (kt::WebView* found = kt::WebView::Find(content->gameObject())) {
    m_webView = found;  // adopted as it is
    return;
  }
  kt::WebView* wv = kt::WebView::Attach(content->gameObject());
  // Assigned before UpdateInsets, which reads the member and returns early when it is null.
  m_webView = wv;
  UpdateInsets();
  wv->showSpinnerWhileLoading = true;
  kt::Ref<KTUIWebView> self(this);
  wv->OnLoadBegan.Add([self](const std::string& url) { if (self) self->OnLoadBegan(url); });
  wv->OnLoadFinished.Add([self](bool ok, const std::string& error) { if (self) self->OnLoadFinished(ok, error); });
  // One callback with an answer, unlike the events around it. It returns true once this object is
  // gone, so the view can still close.
  wv->OnShouldClose = [self] { return self ? self->OnShouldClose() : true; };
  wv->OnMessageReceived.Add([self](const kt::WebViewMessage& m) { if (self) self->OnMessageReceived(m); });
}

// Creates the view on demand; the result is null when there is no content rectangle.
kt::WebView* KTUIWebView::WebView() {
  CreateWebView();
  return m_webView.get();
}

// The address is kept even without a view, but unlike Show this neither creates a view nor changes
// the toolbar.
void KTUIWebView::SetURLSchema(const std::string& url) {
  m_urlSchema = url;
  if (kt::WebView* wv = m_webView.get()) wv->Load(url);
}

void KTUIWebView::UpdateInsets() {
  kt::WebView* wv = m_webView.get();
  kt::RectTransform* content = m_webViewContent.get();
  if (!wv) return;
  if (m_Option == Option::NONE || !content) {
    wv->SetInsets(0, 0, 0, 0);
    return;
  }
  // The corner offsets turned through the node's scale and rotation, without its translation.
  auto direction = [&](kt::Vector2 v) {
    // Subtracting the transformed origin cancels the translation. For an unrotated node at (100,
    // 100) with scale 2, the offset (10, 20) maps to (120, 140) and leaves (20, 40).
    kt::Vector3 d = content->TransformPoint(kt::Vector3(v)) - content->TransformPoint(kt::Vector3::zero());
    return kt::Vector2{d.x, d.y};
  };
  const kt::Vector2 lower_left = direction(content->offsetMin());
  const kt::Vector2 upper_right = direction(content->offsetMax());
  // Floor rounds toward negative infinity, so -10.5 becomes -11, where a bare cast would give -10.
  auto floor_int = [](float f) { return static_cast<int>(std::floor(f)); };
  wv->SetInsets(floor_int(upper_right.y), floor_int(lower_left.x), floor_int(lower_left.y), floor_int(upper_right.x));
}

void KTUIWebView::ApplyOption(KTUIWebViewOption option) {
  // Stored before the group check, because UpdateInsets and OnLoadFinished read the option even
  // when there is no toolbar group.
  m_Option = option;
  kt::RectTransform* group = m_actionGroup.get();
  if (!group) return;
  if (option == Option::NONE) {
    group->gameObject()->SetActive(false);
    return;
  }
  group->gameObject()->SetActive(true);
  const ToolbarButtons b = ButtonsFor(option);
  auto set = [](const kt::Ref<kt::Button>& button, bool visible) {
    if (kt::Button* x = button.get()) x->gameObject()->SetActive(visible);
  };
  set(m_prevButton, b.prev);
  set(m_nextButton, b.next);
  set(m_reloadButton, b.reload);
  set(m_closeButton, b.close);
}

// The option is applied first because UpdateInsets depends on it. Stop then ends any load in
// progress before the new request. With an address, the view becomes visible through OnLoadBegan
// rather than here; with an empty one, the page already loaded is shown again and `m_urlSchema`
// keeps its value.
void KTUIWebView::Show(const std::string& _urlSchema, KTUIWebViewOption _optional) {
  ApplyOption(_optional);
  kt::WebView* wv = WebView();
  if (!wv) return;
  wv->Stop();
  UpdateInsets();
  if (_urlSchema.empty()) {
    if (!wv->currentUrl().empty()) wv->Show(true, kt::WebViewTransitionEdge::None, kFadeDuration);
    return;
  }
  m_urlSchema = _urlSchema;
  wv->Load(_urlSchema);
}

void KTUIWebView::Hide() {
  // The inactive group also marks the view as closed for OnLoadFinished.
  if (kt::RectTransform* group = m_actionGroup.get()) group->gameObject()->SetActive(false);
  if (kt::WebView* wv = m_webView.get()) {
    wv->Hide(true, kt::WebViewTransitionEdge::None, kFadeDuration);
    wv->Stop();
  }
}

// Makes the page visible as soon as loading starts, for loads from both Show and SetURLSchema.
void KTUIWebView::OnLoadBegan(const std::string&) {
  if (kt::WebView* wv = m_webView.get()) wv->Show(false, kt::WebViewTransitionEdge::None, kFadeDuration);
}

// A toolbar group that is inactive when loading ends means the view was closed meanwhile, so it is
// hidden again in case OnLoadBegan had shown it. Option NONE is left out because its group is
// inactive by design; without that test, every page shown with NONE would be hidden on loading.
// Success and failure are treated alike.
void KTUIWebView::OnLoadFinished(bool, const std::string&) {
  kt::RectTransform* group = m_actionGroup.get();
  if (m_Option != Option::NONE && group && !group->gameObject()->activeInHierarchy()) Hide();
}

bool KTUIWebView::OnShouldClose() {
  CreateWebView();
  // Switching the group off here lets a load that ends later see that the view was closed.
  if (kt::RectTransform* group = m_actionGroup.get()) group->gameObject()->SetActive(false);
  return true;
}

// Forwards a page message as a notification: with the view's `notification` set to "web", the name
// is "web@received". It needs both the notification view and its application, and drops the
// message if either is null.
void KTUIWebView::OnMessageReceived(const kt::WebViewMessage& message) {
  auto* view = m_NotificationView.get();
  if (!view) return;
  auto* app = view->app();
  if (!app) return;
  // The message is copied into shared ownership, so a receiver that keeps the value does not
  // depend on the caller's reference.
  app->Notify(view->notification + "@received", m_webView.get(),
              kt::ValueArray{kt::Value::Shared(std::make_shared<kt::WebViewMessage>(message))});
}

// Without a view or an earlier page in its history, the click does nothing.
void KTUIWebView::OnPrev() {
  kt::WebView* wv = m_webView.get();
  if (wv && wv->CanGoBack()) wv->GoBack();
}

void KTUIWebView::OnNext() {
  kt::WebView* wv = m_webView.get();
  if (wv && wv->CanGoForward()) wv->GoForward();
}

void KTUIWebView::OnReload() {
  if (kt::WebView* wv = m_webView.get()) wv->Reload();
}

KT_COMPONENT_FIELDS(KTUIWebView) {
  t.Field("Persistent", &KTUIWebView::Persistent)
      .Field("m_NotificationView", &KTUIWebView::m_NotificationView)
      .Field("m_webViewContent", &KTUIWebView::m_webViewContent)
      .Field("m_actionGroup", &KTUIWebView::m_actionGroup)
      .Field("m_prevButton", &KTUIWebView::m_prevButton)
      .Field("m_nextButton", &KTUIWebView::m_nextButton)
      .Field("m_reloadButton", &KTUIWebView::m_reloadButton)
      .Field("m_closeButton", &KTUIWebView::m_closeButton)
      .Field("m_Option", &KTUIWebView::m_Option)
      .Field("m_urlSchema", &KTUIWebView::m_urlSchema);
}

}  // namespace Kelto::Manager
