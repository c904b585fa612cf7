#include "platform/web/web_request.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/engine/frame_hooks.h"

namespace kt {
namespace {

// The one multi handle of the process. Created on first use and kept for the
// life of the process, as is its frame hook (a static hook object would be torn
// down after the hook table it lives in).
struct HostQueue {
  long running = 0;                  // admitted to libcurl
  std::deque<WebRequest*> waiting;   // issued, not yet admitted
};

struct MultiState {
  CURLM* multi = nullptr;
  WebSettings settings;
  std::unordered_set<WebRequest*> live;
  std::unordered_map<std::string, HostQueue> hosts;
  bool any_waiting = false;

  MultiState() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    Apply();
    FrameHooks::AddPoll([] { Web::Poll(); });
  }
  void Apply() {
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings.max_host_connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, settings.max_total_connections);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.max_total_connections);
  }
};

MultiState& State() {
  static MultiState* state = new MultiState();  // never destroyed; see above
  return *state;
}

// "scheme://host:port" of a URL; the URL itself when it does not parse (then it
// is a queue of its own and libcurl reports the bad URL).
std::string HostKey(const std::string& url) {
  std::string key = url;
  if (CURLU* u = curl_url()) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      key = std::string(scheme) + "://" + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
  }
  return key;
}

std::string BodyTooLarge(const std::string& url, std::uint64_t cap) {
  return fmt::format("The response of {} is larger than the limit of {} MB for a body held in memory", url,
                     static_cast<double>(cap) / (1 << 20));
}

// The CA file the curl tool would use: the setting, else its variables.
std::string CaFile(const WebSettings& s) {
  if (!s.ca_file.empty()) return s.ca_file;
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

// The C callbacks, friends of WebRequest.
struct WebCallbacks {
  static size_t Header(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<WebRequest*>(user);
    std::string_view line = TrimLine({data, size * count});
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect, a 100 Continue or an auth round):
      // only the final one's headers count.
      r->headers_.clear();
      r->headers_["STATUS"] = std::string(line);
      r->body_.clear();
      r->received_ = 0;
      r->content_length_ = -1;
      r->sink_this_response_ = false;
      return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      std::string key(TrimLine(line.substr(0, colon)));
      std::string value(TrimLine(line.substr(colon + 1)));
      auto [it, inserted] = r->headers_.try_emplace(key, value);
      if (!inserted) it->second += ", " + value;
    }
    return size * count;
  }

  static size_t Write(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<WebRequest*>(user);
    const size_t n = size * count;
    if (r->received_ == 0) {
      long code = 0;
      curl_easy_getinfo(static_cast<CURL*>(r->easy_), CURLINFO_RESPONSE_CODE, &code);
      curl_off_t length = -1;
      curl_easy_getinfo(static_cast<CURL*>(r->easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      r->content_length_ = length;
      r->sink_this_response_ = r->options_.body_sink && code < 400;
      const auto cap = State().settings.max_memory_body;
      if (!r->sink_this_response_ && length > 0 && static_cast<std::uint64_t>(length) > cap) {
        r->failure_ = BodyTooLarge(r->url_, cap);
        return CURL_WRITEFUNC_ERROR;
      }
      // Memory bodies: one allocation when the length is known (within reason:
      // the length is the server's claim).
      if (!r->sink_this_response_ && length > 0) r->body_.reserve(static_cast<size_t>(std::min<curl_off_t>(length, 64 << 20)));
    }
    r->received_ += n;
    if (r->sink_this_response_) {
      bool ok = false;
      try {
        ok = r->options_.body_sink({reinterpret_cast<const std::uint8_t*>(data), n});
        if (!ok) r->failure_ = "The response body could not be stored";
      } catch (const std::exception& e) {
        r->failure_ = fmt::format("The response body could not be stored: {}", e.what());
      } catch (...) {
        r->failure_ = "The response body could not be stored";
      }
      if (!ok) return CURL_WRITEFUNC_ERROR;
    } else {
      if (r->received_ > State().settings.max_memory_body) {
        r->failure_ = BodyTooLarge(r->url_, State().settings.max_memory_body);
        return CURL_WRITEFUNC_ERROR;
      }
      r->body_.insert(r->body_.end(), data, data + n);
    }
    return n;
  }

  static void Admit(WebRequest* r) { r->Admit(); }

  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* r = static_cast<WebRequest*>(user);
    r->upload_total_ = static_cast<double>(ultotal);
    r->upload_now_ = static_cast<double>(ulnow);
    return 0;
  }
};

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
  return Get(std::move(url), Options{std::move(headers), {}});
}

std::unique_ptr<WebRequest> WebRequest::Get(std::string url, Options options) {
  std::unique_ptr<WebRequest> r(new WebRequest(std::move(url), std::move(options)));
  r->Start();
  return r;
}

std::unique_ptr<WebRequest> WebRequest::Post(std::string url, const WebForm& form, WebHeaders headers) {
  std::unique_ptr<WebRequest> r(new WebRequest(std::move(url), Options{std::move(headers), {}}));
  r->form_ = std::make_unique<WebForm>(form);
  r->Start();
  return r;
}

WebRequest::WebRequest(std::string url, Options options) : url_(std::move(url)), options_(std::move(options)) {}

WebRequest::~WebRequest() { Release(); }

void WebRequest::Start() {
  auto& st = State();
  host_key_ = HostKey(url_);
  st.live.insert(this);
  auto& q = st.hosts[host_key_];
  if (q.running < std::max(1L, st.settings.max_host_connections)) {
    Admit();
  } else {
    q.waiting.push_back(this);
    st.any_waiting = true;
  }
}

void WebRequest::Admit() {
  auto& st = State();
  const auto& s = st.settings;
  const WebForm* form = form_.get();
  CURL* e = curl_easy_init();
  if (!e) {
    FinishWithError("Could not create a web request");
    return;
  }
  easy_ = e;
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  ca_file_ = CaFile(s);
  if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir && s.ca_file.empty())
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   options_.http_version == HttpVersion::Http1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_limit);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.low_speed_time.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &WebCallbacks::Header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  // Bigger reads than the 16 kB default: a quarter of the system calls and
  // callbacks on large bodies, for 112 kB more per running transfer.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WebCallbacks::Write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  curl_slist* list = nullptr;
  for (auto& [k, v] : options_.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  if (form) {
    // No "Expect: 100-continue" round trip before the body.
    list = curl_slist_append(list, "Expect:");
    curl_mime* mime = curl_mime_init(e);
    for (auto& p : form->parts()) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.value.data(), p.value.size());
      if (!p.file_name.empty()) {
        curl_mime_filename(part, p.file_name.c_str());
        curl_mime_type(part, p.mime_type.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
    mime_ = mime;
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &WebCallbacks::Progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  }
  header_list_ = list;
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  CURLMcode mc = curl_multi_add_handle(st.multi, e);
  if (mc != CURLM_OK) {
    FinishWithError(fmt::format("Could not start the request for {}: {}", url_, curl_multi_strerror(mc)));
    return;
  }
  admitted_ = true;
  st.hosts[host_key_].running++;
}

void WebRequest::Finish(int curl_code) {
  auto code = static_cast<CURLcode>(curl_code);
  CURL* e = static_cast<CURL*>(easy_);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status_);
  if (code != CURLE_OK) {
    std::string detail = error_buffer_;
    error_ = curl_easy_strerror(code);
    if (!detail.empty() && detail != error_) error_ += ": " + detail;
    if (!failure_.empty()) error_ = failure_;
  } else if (status_ >= 400) {
    auto it = headers_.find("STATUS");
    error_ = it != headers_.end() && !it->second.empty() ? it->second : fmt::format("HTTP error {}", status_);
  }
  done_ = true;
  Detach();
}

void WebRequest::FinishWithError(std::string error) {
  error_ = std::move(error);
  done_ = true;
  Detach();
}

float WebRequest::Progress() const {
  if (done_) return 1.0f;
  if (content_length_ <= 0) return 0.0f;
  return static_cast<float>(std::min(1.0, static_cast<double>(received_) / static_cast<double>(content_length_)));
}

float WebRequest::UploadProgress() const {
  if (done_) return 1.0f;
  if (upload_total_ <= 0) return 0.0f;
  return static_cast<float>(std::min(1.0, upload_now_ / upload_total_));
}

std::string WebRequest::BodyForLog(size_t max_bytes) const {
  if (body_.size() <= max_bytes) return Text();
  return fmt::format("{}... ({} bytes in all)", std::string_view(reinterpret_cast<const char*>(body_.data()), max_bytes),
                     body_.size());
}

std::string WebRequest::ResponseHeader(std::string_view key) const {
  auto it = headers_.find(key);
  return it == headers_.end() ? std::string() : it->second;
}

void WebRequest::Release() {
  Detach();
  body_ = {};
}

void WebRequest::Detach() {
  auto& st = State();
  if (st.live.erase(this)) {
    auto it = st.hosts.find(host_key_);
    if (admitted_) {
      if (easy_) {
        curl_multi_remove_handle(st.multi, static_cast<CURL*>(easy_));
        curl_easy_cleanup(static_cast<CURL*>(easy_));
      }
      if (it != st.hosts.end()) {
        it->second.running--;
        if (!it->second.waiting.empty()) st.any_waiting = true;
      }
    } else if (it != st.hosts.end()) {
      auto& w = it->second.waiting;
      w.erase(std::remove(w.begin(), w.end(), this), w.end());
    }
    if (!done_) {
      done_ = true;
      if (error_.empty()) error_ = "The request was released before it finished";
    }
  }
  easy_ = nullptr;
  admitted_ = false;
  if (mime_) curl_mime_free(static_cast<curl_mime*>(mime_));
  mime_ = nullptr;
  if (header_list_) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
  header_list_ = nullptr;
  form_.reset();
  options_.body_sink = nullptr;
}

void Web::SetSettings(const WebSettings& settings) {
  auto& st = State();
  st.settings = settings;
  st.Apply();
}

const WebSettings& Web::Settings() { return State().settings; }

namespace {
void AdmitWaiting(MultiState& st) {
  if (!st.any_waiting) return;
  st.any_waiting = false;
  const long cap = std::max(1L, st.settings.max_host_connections);
  // Admitting never adds or removes hosts (a failed admission only finishes its
  // request), so iterating the table is safe.
  for (auto& [key, q] : st.hosts) {
    while (q.running < cap && !q.waiting.empty()) {
      WebRequest* r = q.waiting.front();
      q.waiting.pop_front();
      WebCallbacks::Admit(r);
    }
    if (!q.waiting.empty()) st.any_waiting = true;
  }
  for (auto it = st.hosts.begin(); it != st.hosts.end();)
    it = it->second.running == 0 && it->second.waiting.empty() ? st.hosts.erase(it) : std::next(it);
}
}  // namespace

void Web::Poll() {
  auto& st = State();
  // A finished transfer hands its connection to a queued one, which only sends
  // its request on the next perform: perform again at once (a few rounds at
  // most) so a freed connection does not sit idle until the next frame.
  for (int round = 0; round < 8 && !st.live.empty(); ++round) {
    int running = 0;
    curl_multi_perform(st.multi, &running);
    int finished = 0, queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(st.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* r = static_cast<WebRequest*>(priv);
      if (r && st.live.count(r)) {
        r->Finish(msg->data.result);
        ++finished;
      }
    }
    AdmitWaiting(st);
    if (finished == 0) break;
  }
}

void Web::Wait(std::chrono::milliseconds timeout) {
  auto& st = State();
  curl_multi_poll(st.multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
}

bool Web::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    FrameHooks::RunPolls();
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    Wait(std::min(left, std::chrono::milliseconds(10)));
  }
}

size_t Web::InFlight() { return State().live.size(); }

}  // namespace kt
