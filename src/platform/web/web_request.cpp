// The API of web requests: WebRequest, WebForm, Web's settings, and the one
// state all the files share (web_internal.h). The work itself is elsewhere:
// web_scheduler.cpp (the network thread and libcurl), web_body_file.cpp
// (body files and resume), web_delivery.cpp (hand-over on the main thread).
#include "platform/web/web_internal.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace kt {

namespace detail {

State* g_state = nullptr;

void WakeNet(State& st) {
  if (st.net_woken) return;
  st.net_woken = true;
  curl_multi_wakeup(st.multi);
}

State& S() {
  static State* state = [] {
    auto* s = new State();  // never destroyed: its threads stop at exit, below
    g_state = s;
    static const pid_t owner = ::getpid();
    // Not in a forked child: the threads are the parent's.
    std::atexit([] {
      if (::getpid() == owner) g_state->Stop();
    });
    return s;
  }();
  return *state;
}

}  // namespace detail

using detail::S;
using detail::WakeNet;

void Web::SetSettings(const WebSettings& settings) {
  auto& st = S();
  st.settings = settings;
  st.settings_snapshot = std::make_shared<WebSettings>(settings);
  std::lock_guard lock(st.mu);
  st.inbox_settings = settings;
  WakeNet(st);
}

const WebSettings& Web::Settings() { return S().settings; }

// --- WebRequest ----------------------------------------------------------------------

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  int c = ::strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c != 0 ? c < 0 : a.size() < b.size();
}


void WebForm::AddField(std::string name, std::string value) {
  parts_.push_back({std::move(name), std::move(value), {}, {}});
}

void WebForm::AddBinaryData(std::string name, std::vector<std::uint8_t> data, std::string file_name,
                            std::string mime_type) {
  parts_.push_back({std::move(name), std::string(data.begin(), data.end()), std::move(file_name), std::move(mime_type)});
}

std::unique_ptr<WebRequest> WebRequest::Get(std::string url, WebHeaders headers) {
  return Get(std::move(url), Options{std::move(headers), {}, HttpVersion::Any, false, std::nullopt, {}});
}

std::unique_ptr<WebRequest> WebRequest::Get(std::string url, Options options) {
  return std::unique_ptr<WebRequest>(new WebRequest(std::move(url), std::move(options), nullptr));
}

std::unique_ptr<WebRequest> WebRequest::Post(std::string url, const WebForm& form, WebHeaders headers) {
  return std::unique_ptr<WebRequest>(new WebRequest(
      std::move(url), Options{std::move(headers), {}, HttpVersion::Any, false, std::nullopt, {}}, std::make_unique<WebForm>(form)));
}


void WebRequest::Notify() {
  if (!on_change_) return;
  try {
    on_change_();
  } catch (...) {
    // Must not throw (see the header); nothing of the transfer depends on it.
  }
}

namespace detail {
std::string AheadKey(std::string_view url, HttpVersion version) {
  const size_t scheme = url.find("://");
  const size_t end = url.find_first_of("/?#", scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string key(url.substr(0, end));
  if (version == HttpVersion::Http1_1) key += " http/1.1";
  return key;
}
}  // namespace detail

WebRequest::WebRequest(std::string url, Options options, std::unique_ptr<WebForm> form) : url_(std::move(url)) {
  auto& st = S();
  sink_ = std::move(options.body_sink);
  on_change_ = std::move(options.on_change);
  attempt_limit_ = options.retry ? std::max(1, st.settings_snapshot->retry_attempts) : 1;
  ++st.live;
  WebMeter::Get().Start(*this);
  auto& host = st.ahead_hosts[detail::AheadKey(url_, options.http_version)];
  ahead_ = &host;
  if (host.handed < detail::kHandedAhead && host.waiting.empty()) {
    Hand(std::move(options), std::move(form), st.settings_snapshot);
    return;
  }
  deferred_.reset(new detail::Deferred{std::move(options), std::move(form), st.settings_snapshot, {}});
  deferred_->at = host.waiting.insert(host.waiting.end(), this);
}

void WebRequest::Hand(Options options, std::unique_ptr<WebForm> form, std::shared_ptr<const WebSettings> settings) {
  auto& st = S();
  auto t = std::make_shared<Transfer>();
  t->url = url_;
  t->headers = std::move(options.headers);
  t->http_version = options.http_version;
  t->retry = options.retry;
  t->has_sink = static_cast<bool>(sink_);
  t->partial_only = options.partial_only;
  t->form = std::move(form);
  t->settings_ptr = std::move(settings);
  t->body_file = std::move(options.body_file);
  t->owner = life_.Watch(this);
  t_ = t;
  ++ahead_->handed;
  std::lock_guard lock(st.mu);
  st.inbox_add.push_back(std::move(t));
  WakeNet(st);
}

void WebRequest::Landed() {
  detail::AheadHost* host = std::exchange(ahead_, nullptr);
  if (!host) return;
  --host->handed;
  while (host->handed < detail::kHandedAhead && !host->waiting.empty()) {
    WebRequest* next = host->waiting.front();
    host->waiting.pop_front();
    auto d = std::move(next->deferred_);
    next->Hand(std::move(d->options), std::move(d->form), std::move(d->settings));
  }
}

WebRequest::~WebRequest() {
  if (!headers_.empty() || !body_.empty() || !body_md5_.empty() || !store_error_.empty())
    S().leftovers.push_back({std::move(headers_), std::move(body_), std::move(body_md5_), std::move(body_sha256_),
                             std::move(store_error_)});
  Release();
}

void WebRequest::TakeResults() {
  Transfer& t = *t_;
  done_ = true;
  error_ = std::move(t.error);
  body_ = std::move(t.body);
  headers_ = std::move(t.headers_in);
  status_ = t.status;
  received_ = t.received;
  body_md5_ = std::move(t.body_md5);
  body_sha256_ = std::move(t.body_sha256);
  store_error_ = std::move(t.store_error);
  attempts_ = t.attempts;
  content_length_ = t.content_length;
  WebMeter::Get().Update(*this, content_length_, received_, true);
  life_.Renew();
  t_.reset();
  --S().live;
  sink_ = nullptr;
  Landed();
}

void WebRequest::FailBySink(std::string error) {
  error_ = std::move(error);
  Release();
}

void WebRequest::Release() {
  auto& st = S();
  if (t_) {
    if (!done_) {
      done_ = true;
      if (error_.empty()) error_ = "The request was released before it finished";
      received_ = t_->received;
      attempts_ = t_->attempts;
    }
    WebMeter::Get().Update(*this, t_->content_length, received_, true);
    life_.Renew();
    t_->canceled = true;
    {
      std::lock_guard lock(st.mu);
      st.inbox_cancel.push_back(std::move(t_));
      WakeNet(st);
    }
    t_.reset();
    --st.live;
    Landed();
  } else if (deferred_) {
    // Never handed over: it leaves its host's waiting list, and that is all.
    done_ = true;
    if (error_.empty()) error_ = "The request was released before it finished";
    WebMeter::Get().Update(*this, -1, 0, true);
    ahead_->waiting.erase(deferred_->at);
    deferred_.reset();
    ahead_ = nullptr;
    --st.live;
  }
  body_ = {};
  sink_ = nullptr;
}

float WebRequest::Progress() const {
  if (done_) return 1.0f;
  if (content_length_ <= 0) return 0.0f;
  return static_cast<float>(std::min(1.0, static_cast<double>(received_) / static_cast<double>(content_length_)));
}

float WebRequest::UploadProgress() const {
  if (done_) return 1.0f;
  if (!t_ || t_->ul_total <= 0) return 0.0f;
  return static_cast<float>(std::min(1.0, static_cast<double>(t_->ul_now) / static_cast<double>(t_->ul_total)));
}

std::uint64_t WebRequest::BytesReceived() const { return received_; }

std::int64_t WebRequest::ExpectedLength() const { return t_ ? t_->content_length.load() : -1; }

std::string WebRequest::BodyForLog(size_t max_bytes) const {
  if (body_.size() <= max_bytes) return Text();
  return fmt::format("{}... ({} bytes in all)", std::string_view(reinterpret_cast<const char*>(body_.data()), max_bytes),
                     body_.size());
}

std::string WebRequest::ResponseHeader(std::string_view key) const { return detail::Header(headers_, key); }


}  // namespace kt
