// The web view stand-in over the web-request layer.
#include "platform/webview/web_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>

#include "platform/engine/component_type.h"
#include "platform/engine/game_object.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/engine/ui.h"
#include "platform/web/web_request.h"
#include "platform/webview/native_web_view.h"

namespace kt {
namespace {

// Behaves like a browser view on top of plain web requests: it fetches page text, keeps a history,
// follows meta refreshes and turns URLs of the message scheme into events. Load separates messages
// from pages, Open starts the request, and Update collects the finished request, moves the fade on
// and fires a due refresh through Load. The message scheme is one static value shared by all
// views. Handlers may destroy the view, so Open, RequestClose and Update hold a Ref to it and test
// that before going on.
std::string& message_scheme() {
  static std::string scheme = "ktshell";
  return scheme;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs and copies everything else as it stands, including a '%' without two hex
// digits after it and a '+'. "a%20b%4" becomes "a b%4".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 && (lo = HexValue(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool HasScheme(const std::string& url) {
  static const std::regex re("^[A-Za-z][A-Za-z0-9+.-]*:");
  return std::regex_search(url, re);
}

// `target` read against the address of the page that names it.
std::string Resolve(const std::string& base, const std::string& target) {
  if (target.empty()) return base;
  if (HasScheme(target)) return target;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return target;
  if (target.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + target;
  const size_t path_start = base.find('/', scheme_end + 3);
  const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (target.front() == '/') return origin + target;
  std::string dir = path_start == std::string::npos ? origin + "/" : base.substr(0, base.find_first_of("?#", path_start));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return dir + target;
}

// Takes a double-quoted, single-quoted or bare value, whichever of the three groups matched. A
// missing attribute and an empty one both give "". The name goes into the pattern as it is, so it
// must not contain regex characters.
std::string AttributeValue(const std::string& tag, const std::string& name) {
  const std::regex re("\\b" + name + "\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(tag, m, re)) return "";
  for (int i = 1; i <= 3; ++i)
    if (m[i].matched) return m[i].str();
  return "";
}

// The first <meta http-equiv="refresh"> of the page: delay and address.
bool FindRefresh(const std::string& page, double& delay, std::string& url) {
  static const std::regex meta("<meta\\b[^>]*>", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), meta); it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str();
    if (Lower(AttributeValue(tag, "http-equiv")) != "refresh") continue;
    std::string content = AttributeValue(tag, "content");
    // Accepts a delay alone or a delay with an address: "5; url=next.html" gives 5 and
    // "next.html". A plain "5" leaves the address empty, which Resolve turns into the page's own
    // address, so the page loads again.
    static const std::regex parts("^\\s*([0-9]+(?:\\.[0-9]*)?)\\s*(?:[;,]\\s*(?:url\\s*=\\s*)?['\"]?([^'\"]*)['\"]?)?\\s*$",
                                  std::regex::icase);
    std::smatch m;
    if (!std::regex_match(content, m, parts)) continue;
    delay = std::stod(m[1].str());
    url = m[2].matched ? m[2].str() : "";
    // Erases "amp;" and goes on behind the '&' it keeps, so each entity is decoded once:
    // "&amp;amp;" ends as "&amp;".
    for (size_t at = url.find("&amp;"); at != std::string::npos; at = url.find("&amp;", at + 1)) url.erase(at + 1, 4);
    return true;
  }
  return false;
}

}  // namespace

bool ParseWebViewMessage(const std::string& url, const std::string& scheme, WebViewMessage& out) {
  if (scheme.empty() || url.size() <= scheme.size() || url[scheme.size()] != ':' ||
      Lower(url.substr(0, scheme.size())) != Lower(scheme))
    return false;
  std::string_view rest(url);
  rest.remove_prefix(scheme.size() + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  // The fragment goes first, so a '?' behind the '#' does not start a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  out = WebViewMessage{};
  out.rawMessage = url;
  out.scheme = Lower(scheme);
  out.path = PercentDecode(rest);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Decoded only after the split, so an encoded '&' or '=' stays part of its key or value. A
    // repeated key keeps its last value, and an empty key is skipped.
    std::string key = PercentDecode(pair.substr(0, eq));
    if (key.empty()) continue;
    out.args[key] = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
  }
  return true;
}

WebView::~WebView() = default;

namespace {
bool IsMessage(const std::string& url) {
  WebViewMessage m;
  return ParseWebViewMessage(url, WebView::MessageScheme(), m);
}
}  // namespace

void WebView::Awake() {
  std::string why;
  native_ = NativeWebView::Create(&IsMessage, &why);
  static bool said = false;
  if (!native_ && !said) {
    said = true;
    Log::Info("WebView: pages are fetched but not drawn and run no scripts (" + why + ")");
  }
}

bool WebView::CanGoBack() const { return native_ ? native_->CanGoBack() : index_ > 0; }
bool WebView::CanGoForward() const {
  return native_ ? native_->CanGoForward() : index_ + 1 < static_cast<int>(history_.size());
}
bool WebView::isLoading() const { return native_ ? native_->IsLoading() : request_ != nullptr; }

WebView* WebView::Find(GameObject* go) { return go ? go->GetComponent<WebView>() : nullptr; }
WebView* WebView::Attach(GameObject* go) { return go ? go->AddComponent<WebView>() : nullptr; }

void WebView::SetMessageScheme(std::string scheme) { message_scheme() = std::move(scheme); }
const std::string& WebView::MessageScheme() { return message_scheme(); }

void WebView::Load(const std::string& url) {
  WebViewMessage message;
  if (ParseWebViewMessage(url, MessageScheme(), message)) {
    OnMessageReceived.Raise(message);
    return;
  }
  if (native_) {
    spinner_ = showSpinnerWhileLoading;
    native_->SetSpinner(spinner_);
    native_->Load(url);
    return;
  }
  if (index_ + 1 < static_cast<int>(history_.size())) history_.resize(static_cast<size_t>(index_ + 1));
  history_.push_back(url);
  index_ = static_cast<int>(history_.size()) - 1;
  Open(url);
}

void WebView::Open(const std::string& url) {
  // Dropping the old request and refresh first keeps them from acting on the new page.
  request_.reset();
  refresh_at_ = -1;
  spinner_ = showSpinnerWhileLoading;
  Ref<WebView> self(this);
  OnLoadBegan.Raise(url);
  if (!self) return;
  // A handler may have started another load meanwhile; that one wins.
  if (currentUrl() == url && !request_) request_ = WebRequest::Get(url);
}

void WebView::Stop() {
  if (native_) {
    native_->Stop();
    native_->SetSpinner(false);
  }
  request_.reset();
  spinner_ = false;
  refresh_at_ = -1;
}

void WebView::Reload() {
  if (native_) {
    spinner_ = showSpinnerWhileLoading;
    native_->SetSpinner(spinner_);
    return native_->Reload();
  }
  if (index_ >= 0) Open(history_[static_cast<size_t>(index_)]);
}

void WebView::GoBack() {
  if (!CanGoBack()) return;
  if (native_) return native_->GoBack();
  --index_;
  Open(history_[static_cast<size_t>(index_)]);
}

void WebView::GoForward() {
  if (!CanGoForward()) return;
  if (native_) return native_->GoForward();
  ++index_;
  Open(history_[static_cast<size_t>(index_)]);
}

std::string WebView::currentUrl() const {
  if (native_) return native_->Url();
  return index_ >= 0 ? history_[static_cast<size_t>(index_)] : std::string();
}

void WebView::Finish() {
  // Moved out before the event, so a handler that loads another page sets a new request_ that
  // nothing here clears.
  std::unique_ptr<WebRequest> done = std::move(request_);
  spinner_ = false;
  const std::string error = done->Error();
  page_ = done->Text();
  done.reset();
  if (error.empty()) {
    double delay = 0;
    std::string target;
    if (FindRefresh(page_, delay, target)) {
      // Set before OnLoadFinished, so a handler that loads or stops also cancels this refresh. A
      // failed load sets none.
      refresh_url_ = Resolve(currentUrl(), target);
      refresh_at_ = Time::unscaledTime() + delay;
    }
  }
  OnLoadFinished.Raise(error.empty(), error);
}

bool WebView::Show(bool fade, WebViewTransitionEdge edge, float duration, std::function<void()> finished) {
  // Already shown or on its way in: finished is then dropped without a call. During a fade-out to_
  // is 0, so Show is accepted and turns the fade around.
  if (shown_ && to_ == 1) return false;
  shown_ = true;
  edge_ = edge;
  Transition(1, fade, duration, std::move(finished));
  return true;
}

bool WebView::Hide(bool fade, WebViewTransitionEdge edge, float duration, std::function<void()> finished) {
  if (!shown_ || to_ == 0) return false;
  edge_ = edge;
  Transition(0, fade, duration, std::move(finished));
  return true;
}

void WebView::Transition(float target, bool fade, float duration, std::function<void()> finished) {
  // An interrupted transition still reports its end, once.
  if (auto previous = std::exchange(finished_, nullptr)) previous();
  // Starts from the current opacity, so a turn in mid-fade does not jump: hiding at 0.4 runs from
  // 0.4 to 0 over the full duration.
  from_ = alpha_;
  to_ = target;
  elapsed_ = 0;
  duration_ = duration;
  if (!fade || duration <= 0) {
    fading_ = false;
    alpha_ = target;
    if (target == 0) shown_ = false;
    if (finished) finished();
    return;
  }
  fading_ = true;
  finished_ = std::move(finished);
}

void WebView::RequestClose() {
  Ref<WebView> self(this);
  // Without an OnShouldClose handler the answer is yes.
  const bool close = !OnShouldClose || OnShouldClose();
  if (!self || !close) return;
  Stop();
  shown_ = false;
  alpha_ = 0;
  to_ = 0;
  Destroy(this);
}

void WebView::Update() {
  Ref<WebView> self(this);
  if (native_) {
    UpdateNative();
    if (!self) return;
  }
  if (fading_) {
    elapsed_ += Time::unscaledDeltaTime();
    const float t = std::min(1.0f, elapsed_ / duration_);
    alpha_ = from_ + (to_ - from_) * t;
    if (t >= 1) {
      fading_ = false;
      if (to_ == 0) shown_ = false;
      if (auto done = std::exchange(finished_, nullptr)) done();
      if (!self) return;
    }
  }
  if (native_) return PlaceNative();
  if (request_ && request_->IsDone()) {
    Finish();
    if (!self) return;
  }
  if (refresh_at_ >= 0 && !request_ && Time::unscaledTime() >= refresh_at_) {
    refresh_at_ = -1;
    Load(refresh_url_);
  }
}

void WebView::UpdateNative() {
  Ref<WebView> self(this);
  for (NativeWebView::Event& e : native_->TakeEvents()) {
    switch (e.kind) {
      case NativeWebView::Event::Kind::LoadBegan:
        spinner_ = showSpinnerWhileLoading;
        native_->SetSpinner(spinner_);
        OnLoadBegan.Raise(e.url);
        break;
      case NativeWebView::Event::Kind::LoadFinished:
        spinner_ = false;
        native_->SetSpinner(false);
        if (e.success) page_ = std::move(e.page);
        OnLoadFinished.Raise(e.success, e.error);
        break;
      case NativeWebView::Event::Kind::Message: {
        WebViewMessage message;
        if (ParseWebViewMessage(e.url, MessageScheme(), message)) OnMessageReceived.Raise(message);
        break;
      }
      case NativeWebView::Event::Kind::Close:
        RequestClose();
        break;
    }
    if (!self) return;  // a handler destroyed the web view
  }
}

// An inactive object shows nothing, its native view included.
void WebView::OnDisable() {
  if (native_) native_->SetVisible(false);
}

// The native view follows the object's rectangle on the screen, its opacity
// and visibility the component's.
void WebView::PlaceNative() {
  int x = 0, y = 0, w = Screen::Width(), h = Screen::Height();
  RectTransform* rect = transform()->AsRect();
  if (rect && !(insets_ == WebViewInsets{})) {
    Canvas* canvas = GetComponentInParent<Canvas>();
    Transform* root = canvas && canvas->rootCanvas() ? canvas->rootCanvas()->transform() : rect;
    ApplyCanvasScale(root);
    const Vector2 offset = RootScreenOffset(root);
    Vector3 c[4];
    rect->GetWorldCorners(c);
    const float minx = std::min({c[0].x, c[1].x, c[2].x, c[3].x}) + offset.x;
    const float maxx = std::max({c[0].x, c[1].x, c[2].x, c[3].x}) + offset.x;
    const float miny = std::min({c[0].y, c[1].y, c[2].y, c[3].y}) + offset.y;
    const float maxy = std::max({c[0].y, c[1].y, c[2].y, c[3].y}) + offset.y;
    x = static_cast<int>(std::lround(minx));
    w = static_cast<int>(std::lround(maxx)) - x;
    y = Screen::Height() - static_cast<int>(std::lround(maxy));  // window rows run downwards
    h = Screen::Height() - static_cast<int>(std::lround(miny)) - y;
  }
  native_->SetFrame(x, y, w, h);
  native_->SetAlpha(alpha_);
  native_->SetVisible(shown_ && alpha_ > 0);
}

KT_COMPONENT_FIELDS(WebView) { t.Name("WebView").Field("showSpinnerWhileLoading", &WebView::showSpinnerWhileLoading); }

}  // namespace kt
