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
  if (st.deferred > 0) {
    // Those waiting keep the settings they were issued under.
    for (auto& [key, host] : st.ahead_hosts)
      for (WebRequest* r = host.first; r; r = r->deferred_->next) {
        auto& d = *r->deferred_;
        if (!d.rest) d.rest = std::make_unique<detail::DeferredRest>();
        if (!d.rest->settings) d.rest->settings = st.settings_snapshot;
      }
  }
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
  if (options.body_sink) sink_ = std::make_unique<BodySink>(std::move(options.body_sink));
  on_change_ = std::move(options.on_change);
  attempt_limit_ = options.retry ? std::max(1, st.settings_snapshot->retry_attempts) : 1;
  ++st.live;
  WebMeter::Get().Start(*this);
  auto& host = st.ahead_hosts[detail::AheadKey(url_, options.http_version)];
  ahead_ = &host;
  if (host.handed < detail::kHandedAhead && !host.first) {
    Hand(std::move(options), std::move(form), st.settings_snapshot);
    return;
  }
  Defer(std::move(options), std::move(form));
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // uppercase too: it must come back as the same text
}

bool DigestBytes(const std::string& hex, std::uint8_t (&out)[16]) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string DigestHex(const std::uint8_t (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[bytes[i] >> 4];
    hex[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return hex;
}

detail::SharedText* Share(detail::SharedText*& last, std::string_view text) {
  if (!last || last->text != text) last = new detail::SharedText{std::string(text), 0};
  ++last->users;
  return last;
}

void Unshare(detail::SharedText*& last, detail::SharedText*& text) {
  if (!text) return;
  if (--text->users == 0) {
    if (last == text) last = nullptr;
    delete text;
  }
  text = nullptr;
}

}  // namespace

void WebRequest::Defer(Options options, std::unique_ptr<WebForm> form) {
  auto& st = S();
  auto d = std::make_unique<detail::Deferred>();
  auto rest = [&]() -> detail::DeferredRest& {
    if (!d->rest) d->rest = std::make_unique<detail::DeferredRest>();
    return *d->rest;
  };
  d->http_version = options.http_version;
  d->retry = options.retry;
  d->partial_only = options.partial_only;
  if (!options.headers.empty()) rest().headers = std::move(options.headers);
  if (form) rest().form = std::move(form);
  const size_t slash = url_.rfind('/');
  const std::string_view leaf = slash == std::string::npos ? std::string_view() : std::string_view(url_).substr(slash + 1);
  if (options.body_file) {
    WebBodyFile& f = *options.body_file;
    d->body_file = true;
    d->flush = f.flush;
    d->create_folder = f.create_folder;
    const std::string_view path = f.path;
    if (!leaf.empty() && path.size() > leaf.size() && path.substr(path.size() - leaf.size()) == leaf)
      d->file_folder = Share(st.last_file_folder, path.substr(0, path.size() - leaf.size()));
    else
      rest().path = std::move(f.path);
    if (f.md5) {
      d->md5_digest = DigestBytes(*f.md5, d->md5);
      if (!d->md5_digest) rest().md5 = std::move(f.md5);
    }
    if (f.sha256) rest().sha256 = std::move(f.sha256);
  }
  if (slash != std::string::npos) {
    d->url_folder = Share(st.last_url_folder, std::string_view(url_).substr(0, slash + 1));
    std::string(leaf).swap(url_);  // the last part alone, in its own small buffer
  }
  deferred_ = std::move(d);
  ++st.deferred;
  // Last in its host's waiting list.
  deferred_->prev = ahead_->last;
  (ahead_->last ? ahead_->last->deferred_->next : ahead_->first) = this;
  ahead_->last = this;
}

const std::string& WebRequest::Url() const {
  if (deferred_ && deferred_->url_folder) {
    // Whole again, for good: asked while it waits (a log line, the totals).
    url_.insert(0, deferred_->url_folder->text);
    Unshare(S().last_url_folder, deferred_->url_folder);
  }
  return url_;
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
  t->owner = this;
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
  auto& st = S();
  while (host->handed < detail::kHandedAhead && host->first) {
    WebRequest* next = host->first;
    std::unique_ptr<detail::Deferred> d = std::move(next->deferred_);
    next->deferred_ = nullptr;
    (d->next ? d->next->deferred_->prev : host->last) = nullptr;
    host->first = d->next;
    --st.deferred;
    if (d->url_folder) {
      next->url_.insert(0, d->url_folder->text);  // whole again
      Unshare(st.last_url_folder, d->url_folder);
    }
    Options options;
    options.http_version = d->http_version;
    options.retry = d->retry;
    options.partial_only = d->partial_only;
    std::unique_ptr<WebForm> form;
    if (d->rest) {
      options.headers = std::move(d->rest->headers);
      form = std::move(d->rest->form);
    }
    if (d->body_file) {
      WebBodyFile f;
      if (d->file_folder) {
        const std::string_view url = next->url_;
        f.path = d->file_folder->text;
        f.path += url.substr(url.rfind('/') + 1);  // the part the URL was split at
      } else {
        f.path = std::move(d->rest->path);
      }
      if (d->md5_digest)
        f.md5 = DigestHex(d->md5);
      else if (d->rest)
        f.md5 = std::move(d->rest->md5);
      if (d->rest) f.sha256 = std::move(d->rest->sha256);
      f.flush = d->flush;
      f.create_folder = d->create_folder;
      options.body_file = std::move(f);
    }
    std::shared_ptr<const WebSettings> settings =
        d->rest && d->rest->settings ? std::move(d->rest->settings) : st.settings_snapshot;
    Unshare(st.last_file_folder, d->file_folder);
    next->Hand(std::move(options), std::move(form), std::move(settings));
  }
}

WebRequest::~WebRequest() {
  // What the network thread allocated goes back to it (see State::leftovers);
  // the block itself is this thread's.
  if (results_) S().leftovers.push_back(std::move(*results_));
  results_.reset();
  Release();
}

detail::Results& WebRequest::Out() {
  if (!results_) results_ = std::make_unique<detail::Results>();
  return *results_;
}

void WebRequest::TakeResults() {
  Transfer& t = *t_;
  done_ = true;
  auto& out = Out();
  out.error = std::move(t.error);
  out.body = std::move(t.body);
  out.headers = std::move(t.headers_in);
  status_ = static_cast<std::int32_t>(t.status);
  received_ = t.received;
  out.md5 = std::move(t.body_md5);
  out.sha256 = std::move(t.body_sha256);
  out.store_error = std::move(t.store_error);
  attempts_ = t.attempts;
  content_length_ = t.content_length;
  WebMeter::Get().Update(*this, content_length_, received_, true);
  t.owner = nullptr;
  t_.reset();
  --S().live;
  sink_.reset();
  Landed();
}

void WebRequest::FailBySink(std::string error) {
  Out().error = std::move(error);
  Release();
}

void WebRequest::Release() {
  auto& st = S();
  static const char* const kReleased = "The request was released before it finished";
  if (t_) {
    if (!done_) {
      done_ = true;
      if (Error().empty()) Out().error = kReleased;
      received_ = t_->received;
      attempts_ = t_->attempts;
    }
    WebMeter::Get().Update(*this, t_->content_length, received_, true);
    t_->owner = nullptr;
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
    if (Error().empty()) Out().error = kReleased;
    WebMeter::Get().Update(*this, -1, 0, true);
    detail::Deferred& d = *deferred_;
    (d.prev ? d.prev->deferred_->next : ahead_->first) = d.next;
    (d.next ? d.next->deferred_->prev : ahead_->last) = d.prev;
    Url();  // still readable
    Unshare(st.last_url_folder, d.url_folder);
    Unshare(st.last_file_folder, d.file_folder);
    deferred_.reset();
    --st.deferred;
    ahead_ = nullptr;
    --st.live;
  }
  if (results_) std::vector<std::uint8_t>().swap(results_->body);
  sink_.reset();
}

namespace {
const std::string kNoText;
const std::vector<std::uint8_t> kNoBytes;
const WebResponseHeaders kNoHeaders;
}  // namespace

const std::string& WebRequest::Error() const { return results_ ? results_->error : kNoText; }
std::string WebRequest::Text() const {
  const auto& body = Bytes();
  return std::string(body.begin(), body.end());
}
const std::vector<std::uint8_t>& WebRequest::Bytes() const { return results_ ? results_->body : kNoBytes; }
const WebResponseHeaders& WebRequest::ResponseHeaders() const { return results_ ? results_->headers : kNoHeaders; }
const std::string& WebRequest::BodyMd5() const { return results_ ? results_->md5 : kNoText; }
const std::string& WebRequest::BodySha256() const { return results_ ? results_->sha256 : kNoText; }
const std::string& WebRequest::StoreError() const { return results_ ? results_->store_error : kNoText; }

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
  const auto& body = Bytes();
  if (body.size() <= max_bytes) return Text();
  return fmt::format("{}... ({} bytes in all)", std::string_view(reinterpret_cast<const char*>(body.data()), max_bytes),
                     body.size());
}

std::string WebRequest::ResponseHeader(std::string_view key) const { return detail::Header(ResponseHeaders(), key); }


}  // namespace kt
