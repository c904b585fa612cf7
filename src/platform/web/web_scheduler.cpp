// The scheduler: the network thread that runs libcurl's multi handle, the
// queue of each host with its connection caps, attempts, retries with backoff,
// the resume of a partial body, and libcurl's header, write and progress
// callbacks. The callbacks are noexcept trampolines: whatever throws inside
// them is recorded as the request's failure and ends its attempt, and never
// unwinds through libcurl.
//
// Sections: helpers; libcurl callbacks; host queues and attempts; the
// network thread.
#include "platform/web/web_internal.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>

#include <fmt/format.h>

#include "platform/engine/frame_hooks.h"
#include "platform/engine/worker_pool.h"

namespace kt {
namespace detail {

// --- helpers ---------------------------------------------------------------------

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

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string Header(const WebResponseHeaders& h, std::string_view key) {
  auto it = h.find(key);
  return it == h.end() ? std::string() : it->second;
}
namespace {

// Retry-After: delay seconds or an HTTP date; -1 when absent or unreadable.
long RetryAfterMs(const std::string& value) {
  if (value.empty()) return -1;
  char* end = nullptr;
  long secs = std::strtol(value.c_str(), &end, 10);
  if (end && *end == '\0' && secs >= 0) return secs * 1000;
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return -1;
  return std::max<long>(0, static_cast<long>(when - ::time(nullptr)) * 1000);
}

bool Transient(CURLcode code, long status) {
  switch (code) {
    case CURLE_OK:
      return status >= 500 || status == 408 || status == 429;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- libcurl callbacks (network thread) -------------------------------------------

struct WebCallbacks {
  static void Stage(Transfer& t, bool all);

  // The trampolines libcurl calls. A failure inside ends the attempt with its
  // text as the request's error (no retry: it would fail again) and the
  // return value libcurl reads as an error.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    try {
      return ReadHeader(t, data, size * count);
    } catch (const std::exception& e) {
      Record(*t, e.what());
    } catch (...) {
      Record(*t, "unknown failure");
    }
    return 0;  // not the size given: libcurl ends the transfer
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    try {
      return Write(t, data, size * count);
    } catch (const std::exception& e) {
      Record(*t, e.what());
    } catch (...) {
      Record(*t, "unknown failure");
    }
    return CURL_WRITEFUNC_ERROR;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) noexcept {
    auto* t = static_cast<Transfer*>(user);
    t->ul_total = ultotal;
    t->ul_now = ulnow;
    return t->canceled ? 1 : 0;
  }

 private:
  static void Record(Transfer& t, const char* what) noexcept {
    t.failure_final = true;
    try {
      t.failure = fmt::format("The response of {} could not be received: {}", t.url, what);
    } catch (...) {
      // Out of memory for the text too: libcurl's own error stands.
    }
  }

  static size_t ReadHeader(Transfer* t, char* data, size_t n) {
    std::string_view line = TrimLine({data, n});
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect, a 100 Continue or an auth round):
      // only the final one's headers count.
      t->headers_in.clear();
      t->headers_in["STATUS"] = std::string(line);
      if (line.rfind("HTTP/2", 0) == 0) g_state->hosts[t->host_key].h2 = true;
      return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      std::string key(TrimLine(line.substr(0, colon)));
      std::string value(TrimLine(line.substr(colon + 1)));
      auto [it, inserted] = t->headers_in.try_emplace(key, value);
      if (!inserted) it->second += ", " + value;
    }
    return n;
  }

  // Decides, at the first body byte of an attempt, where the body goes.
  static bool BeginBody(Transfer& t) {
    t.body_started = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t.partial_only && code == 200) {
      t.failure = "The server answered with the whole body instead of the ranges asked for";
      t.failure_final = true;
      return false;
    }
    const bool to_file = t.body_file && code < 400;
    t.sink_this_response = t.has_sink && !t.body_file && code < 400;
    if (to_file) {
      FileJob open{FileJob::Open, {}, 0, {}};
      std::uint64_t total = length >= 0 ? static_cast<std::uint64_t>(length) : 0;
      if (t.asked_range && code == 206) {
        // Content-Range: bytes <from>-<last>/<total> must continue our bytes.
        std::string range = Header(t.headers_in, "Content-Range");
        unsigned long long from = 0, last = 0, whole = 0;
        if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &from, &last, &whole) != 3 || from != t.resume_from ||
            whole != t.resume_total) {
          t.failure = "The server resumed the body at another place (" + range + ")";
          t.no_resume = true;
          return false;
        }
        open.keep = t.resume_from;
        total = whole;
      } else if (code == 206) {
        t.failure = "The server sent part of a body that was asked for whole";
        t.no_resume = true;
        return false;
      }
      t.content_length = static_cast<std::int64_t>(total);
      if (open.keep > 0) t.received = open.keep;
      std::string etag = Header(t.headers_in, "ETag"), modified = Header(t.headers_in, "Last-Modified");
      if (open.keep == 0 && t.file.stable && total >= t.settings().resume_min_bytes && (!etag.empty() || !modified.empty()))
        open.sidecar = Sidecar{t.url, etag, modified, t.body_file->md5.value_or(""), total}.Text();
      std::lock_guard lock(t.job_mu);
      t.jobs.push_back(std::move(open));
    } else {
      t.content_length = length;
      if (!t.sink_this_response && length > 0) {
        if (static_cast<std::uint64_t>(length) > t.settings().max_memory_body) {
          t.failure = BodyTooLarge(t.url, t.settings().max_memory_body);
          t.failure_final = true;
          return false;
        }
        t.body.reserve(static_cast<size_t>(length));
      }
    }
    return true;
  }

  static size_t Write(Transfer* t, char* data, size_t n) {
    if (t->canceled) return CURL_WRITEFUNC_ERROR;
    if (!t->body_started && !BeginBody(*t)) return CURL_WRITEFUNC_ERROR;
    auto bytes = reinterpret_cast<const std::uint8_t*>(data);
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (t->body_file && code < 400) {
      if (t->staging.capacity() == 0) {
        // Small bodies get a buffer of their size; large ones a pooled one.
        const std::int64_t length = t->content_length;
        if (length >= 0 && static_cast<std::uint64_t>(length) - t->received < kStageBytes)
          t->staging.reserve(static_cast<size_t>(static_cast<std::uint64_t>(length) - t->received));
        else
          t->staging = TakeBuffer(S());
      }
      t->staging.insert(t->staging.end(), bytes, bytes + n);
      if (t->staging.size() >= kStageBytes) Stage(*t, false);
    } else if (t->sink_this_response) {
      auto& st = S();
      std::lock_guard lock(st.mu);
      if (t->chunk_bytes >= kMaxSinkBacklog) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (!t->head_staged) {
        // A sink reads the answer it is given (a range, a multipart body)
        // before the transfer ends.
        t->head_staged = true;
        t->sink_head.emplace(code, t->headers_in);
      }
      t->chunks.emplace_back(bytes, bytes + n);
      t->chunk_bytes += n;
      if (!t->chunk_listed) {
        t->chunk_listed = true;
        st.with_chunks.push_back(t->shared_from_this());
      }
      st.main_signal = true;
      st.main_cv.notify_one();
    } else {
      if (t->body.size() + n > t->settings().max_memory_body) {
        t->failure = BodyTooLarge(t->url, t->settings().max_memory_body);
        t->failure_final = true;
        return CURL_WRITEFUNC_ERROR;
      }
      t->body.insert(t->body.end(), bytes, bytes + n);
    }
    t->received += n;
    if (!t->progress_listed.exchange(true)) {
      auto& st = S();
      std::lock_guard lock(st.mu);
      st.progressed.push_back(t->shared_from_this());
    }
    return n;
  }
};


// --- network thread -------------------------------------------------------------

namespace {

void ApplyCaps(State& st) {
  const auto& s = st.net_settings;
  curl_multi_setopt(st.multi, CURLMOPT_MAX_HOST_CONNECTIONS, s.max_host_connections);
  curl_multi_setopt(st.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, s.max_total_connections);
  curl_multi_setopt(st.multi, CURLMOPT_MAXCONNECTS, s.max_total_connections);
  curl_multi_setopt(st.multi, CURLMOPT_MAX_CONCURRENT_STREAMS, s.max_host_streams);
}

long HostCap(const State& st, const HostQueue& q) {
  return std::max(1L, q.h2 ? st.net_settings.max_host_streams : st.net_settings.max_host_connections);
}

}  // namespace

std::vector<std::uint8_t> TakeBuffer(State& st) {
  {
    std::lock_guard lock(st.pool_mu);
    if (!st.free_buffers.empty()) {
      auto b = std::move(st.free_buffers.back());
      st.free_buffers.pop_back();
      return b;
    }
  }
  std::vector<std::uint8_t> b;
  b.reserve(kStageBytes + CURL_MAX_READ_SIZE);
  return b;
}

void GiveBuffer(State& st, std::vector<std::uint8_t> b) {
  if (b.capacity() < kStageBytes) return;
  b.clear();
  std::lock_guard lock(st.pool_mu);
  if (st.free_buffers.size() < 32) st.free_buffers.push_back(std::move(b));
}

void Schedule(State& st, const TransferPtr& t, FileJob job) {
  const size_t n = job.bytes.size();
  {
    std::unique_lock lock(st.pool_mu);
    if (st.backlog >= kMaxFileBacklog) {
      st.workers_to_wake = false;
      lock.unlock();
      PostStrands(st);
      lock.lock();
    }
    st.backlog_cv.wait(lock, [&] { return st.backlog < kMaxFileBacklog || st.pool_stop; });
    st.backlog += n;
  }
  bool schedule = false;
  {
    std::lock_guard lock(t->job_mu);
    t->jobs.push_back(std::move(job));
    if (!t->scheduled) t->scheduled = schedule = true;
  }
  if (schedule) {
    std::lock_guard lock(st.pool_mu);
    st.ready.push_back(t);
    st.workers_to_wake = true;  // posted once per round of the network thread
  }
}

namespace {

// Frees the stable names of a body file for the next transfer to it.
void Unclaim(State& st, Transfer& t) {
  if (t.file.stable) st.claimed.erase(t.file.spec->path);
}

void Complete(State& st, const TransferPtr& t) {
  Unclaim(st, *t);
  // What this thread and the workers allocated in it and the main thread
  // never reads goes at once, on this side (see State::leftovers).
  t->errbuf.reset();
  if (t->staging.capacity()) GiveBuffer(st, std::move(t->staging));
  t->staging = {};
  t->host_key = {};
  t->file.temp = {};
  t->file.sidecar = {};
  t->file.failure = {};
  t->file.md5.reset();
  t->file.sha256.reset();
  t->failure = {};
  {
    std::lock_guard jobs(t->job_mu);
    t->jobs = {};
  }
  std::lock_guard lock(st.mu);
  st.completed.push_back(t);
  st.main_signal = true;
  st.main_cv.notify_all();
}

void StartAttempt(State& st, const TransferPtr& t);

void Admit(State& st, HostQueue& q) {
  while (q.running < HostCap(st, q) && !q.waiting.empty()) {
    TransferPtr t = std::move(q.waiting.front());
    q.waiting.pop_front();
    if (t->canceled) {
      Unclaim(st, *t);
      continue;
    }
    StartAttempt(st, t);
  }
}

void Enqueue(State& st, const TransferPtr& t, bool front) {
  auto& q = st.hosts[t->host_key];
  if (front)
    q.waiting.push_front(t);
  else
    q.waiting.push_back(t);
  Admit(st, q);
}

void ResetAttempt(Transfer& t) {
  t.failure.clear();
  t.failure_final = false;
  t.body_started = t.sink_this_response = t.head_staged = t.paused = t.asked_range = false;
  t.resume_from = t.resume_total = 0;
  t.retry_after_ms = -1;
  t.staging.clear();
  t.headers_in.clear();
  t.body.clear();
  t.status = 0;
  t.error.clear();
  t.retry_delay.reset();
  t.outcome = FileOutcome::None;
  t.received = 0;
  t.content_length = -1;
  t.errbuf.reset(new char[CURL_ERROR_SIZE]());
}

void StartAttempt(State& st, const TransferPtr& tp) {
  Transfer& t = *tp;
  ResetAttempt(t);
  if (t.attempts++ == 0) t.first_start = Clock::now();
  t.attempt_now = t.attempts;
  // A retry is news for the owner (its attempt count) even before a byte comes.
  if (t.attempts > 1 && !t.progress_listed.exchange(true)) {
    std::lock_guard lock(st.mu);
    st.progressed.push_back(tp);
  }
  const auto& s = t.settings();
  CURL* e = nullptr;
  if (!st.spare.empty()) {
    e = st.spare.back();
    st.spare.pop_back();
  } else {
    e = curl_easy_init();
  }
  if (!e) {
    t.error = "Could not create a web request";
    Complete(st, tp);
    return;
  }
  t.easy = e;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = CaFile(s);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir && s.ca_file.empty())
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  if (t.http_version == HttpVersion::Http1_1) {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Wait for the first connection to a host to tell whether it multiplexes,
    // rather than opening one connection per stream.
    if (t.host_key.rfind("https://", 0) == 0) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_limit);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.StallTime(t.retry).count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &WebCallbacks::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Bigger reads than the 16 kB default: a quarter of the system calls and
  // callbacks on large bodies, for 112 kB more per running transfer.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WebCallbacks::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  curl_slist* list = nullptr;
  for (auto& [k, v] : t.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  if (t.body_file && !t.file.spec) {
    // Named when it first runs: ten thousand queued files cost no paths.
    auto& f = t.file;
    f.spec = &*t.body_file;
    f.stable = st.claimed.insert(f.spec->path).second;
    if (f.stable) {
      f.temp = WebBodyFile::PartialPath(f.spec->path);
      f.sidecar = WebBodyFile::SidecarPath(f.spec->path);
      struct stat sb {};
      f.sidecar_seen = ::stat(f.sidecar.c_str(), &sb) == 0;
    } else {
      auto p = std::filesystem::path(f.spec->path);
      f.temp = (p.parent_path() / ("." + p.filename().string() + TempSuffix())).string();
    }
  }
  // Resume from the partial file of an earlier attempt or run.
  if (t.body_file && t.file.stable && !t.no_resume && (t.file.sidecar_seen || t.file.resumable)) {
    struct stat sb {};
    auto side = Sidecar::Read(t.file.sidecar);
    if (side && ::stat(t.file.temp.c_str(), &sb) == 0 && side->url == t.url && side->md5 == t.body_file->md5.value_or("") &&
        sb.st_size > 0 && static_cast<std::uint64_t>(sb.st_size) < side->total &&
        (!side->etag.empty() || !side->last_modified.empty())) {
      t.asked_range = true;
      t.resume_from = static_cast<std::uint64_t>(sb.st_size);
      t.resume_total = side->total;
      list = curl_slist_append(list, fmt::format("Range: bytes={}-", t.resume_from).c_str());
      list = curl_slist_append(list, ("If-Range: " + (side->etag.empty() ? side->last_modified : side->etag)).c_str());
    }
  }
  if (t.form) {
    // No "Expect: 100-continue" round trip before the body.
    list = curl_slist_append(list, "Expect:");
    curl_mime* mime = curl_mime_init(e);
    for (auto& p : t.form->parts()) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.value.data(), p.value.size());
      if (!p.file_name.empty()) {
        curl_mime_filename(part, p.file_name.c_str());
        curl_mime_type(part, p.mime_type.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
    t.mime = mime;
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &WebCallbacks::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  }
  t.list = list;
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  CURLMcode mc = curl_multi_add_handle(st.multi, e);
  if (mc != CURLM_OK) {
    curl_easy_reset(e);
    st.spare.push_back(e);
    t.easy = nullptr;
    t.error = fmt::format("Could not start the request for {}: {}", t.url, curl_multi_strerror(mc));
    Complete(st, tp);
    return;
  }
  st.hosts[t.host_key].running++;
}

void FreeEasy(State& st, Transfer& t) {
  if (t.easy) {
    curl_multi_remove_handle(st.multi, t.easy);
    if (st.spare.size() < 128) {
      curl_easy_reset(t.easy);
      st.spare.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    st.hosts[t.host_key].running--;
  }
  t.easy = nullptr;
  if (t.mime) curl_mime_free(t.mime);
  t.mime = nullptr;
  if (t.list) curl_slist_free_all(t.list);
  t.list = nullptr;
}

// Backoff with jitter for the next attempt; nullopt when no attempt is left.
std::optional<std::chrono::milliseconds> RetryDelay(const Transfer& t) {
  const auto& s = t.settings();
  if (!t.retry || t.attempts >= s.retry_attempts) return std::nullopt;
  auto base = s.retry_base_delay * (1LL << std::min(t.attempts - 1, 20));
  auto cap = std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(base), s.retry_max_delay);
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<long long> jitter(cap.count() / 2, std::max<long long>(cap.count() / 2, cap.count()));
  std::chrono::milliseconds delay{jitter(rng)};
  if (t.retry_after_ms >= 0) delay = std::max(delay, std::chrono::milliseconds(t.retry_after_ms));
  if (Clock::now() + delay - t.first_start > s.retry_total_time) return std::nullopt;
  return delay;
}

// After the file's end-of-attempt job: commit, retry or report.
void FileDone(State& st, const TransferPtr& tp) {
  Transfer& t = *tp;
  if (t.canceled) {
    Unclaim(st, t);
    return;
  }
  switch (t.outcome) {
    case FileOutcome::Committed:
      break;
    case FileOutcome::Mismatch:
      if (t.retry && !t.md5_retried) {
        t.md5_retried = true;
        t.no_resume = true;
        Enqueue(st, tp, true);
        return;
      }
      if (t.body_file->md5 && t.body_md5 != *t.body_file->md5)
        t.error = fmt::format("The body of {} does not have the expected MD5 ({} instead of {})", t.url, t.body_md5,
                              *t.body_file->md5);
      else
        t.error = fmt::format("The body of {} does not have the expected SHA-256 ({} instead of {})", t.url,
                              t.body_sha256, t.body_file->sha256.value_or(""));
      break;
    case FileOutcome::Failed:
      t.store_error = t.file.failure;
      t.error = t.file.failure;
      break;
    case FileOutcome::Kept:
    case FileOutcome::Discarded:
      if (t.retry_delay) {
        st.delayed.push_back({Clock::now() + *t.retry_delay, tp});
        return;
      }
      break;
    case FileOutcome::None:
      break;
  }
  Complete(st, tp);
}

void EndAttempt(State& st, const TransferPtr& tp, CURLcode code) {
  Transfer& t = *tp;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status == 429 || t.status == 503) t.retry_after_ms = RetryAfterMs(Header(t.headers_in, "Retry-After"));
  FreeEasy(st, t);
  if (t.canceled) {
    if (t.body_file) Schedule(st, tp, {FileJob::Discard, {}, 0, {}});
    return;
  }
  const bool to_file = t.body_file && t.status < 400;  // an empty body has no first byte
  if (code != CURLE_OK) {
    std::string detail = t.errbuf ? t.errbuf.get() : "";
    t.error = curl_easy_strerror(code);
    if (!detail.empty() && detail != t.error) t.error += ": " + detail;
    if (!t.failure.empty()) t.error = t.failure;
  } else if (t.status >= 400) {
    auto status = Header(t.headers_in, "STATUS");
    t.error = !status.empty() ? status : fmt::format("HTTP error {}", t.status);
  }
  // 416: the partial file no longer fits what the server has; start over.
  const bool range_refused = t.asked_range && t.status == 416;
  if (range_refused) t.no_resume = true;
  std::optional<std::chrono::milliseconds> delay;
  if (!t.error.empty() && !t.failure_final && !t.sink_this_response &&
      (range_refused || (t.no_resume && !t.failure.empty()) || Transient(code, t.status)))
    delay = range_refused ? std::optional(std::chrono::milliseconds(0)) : RetryDelay(t);
  if (delay) {
    // Kept for a resume when a sidecar describes it; the next attempt decides.
    if (t.body_file) {
      WebCallbacks::Stage(t, true);
      t.retry_delay = delay;
      Schedule(st, tp, {t.no_resume ? FileJob::Discard : FileJob::Keep, {}, 0, {}});
      return;
    }
    st.delayed.push_back({Clock::now() + *delay, tp});
    return;
  }
  if (t.body_file) {
    if (to_file && t.error.empty()) {
      WebCallbacks::Stage(t, true);
      Schedule(st, tp, {FileJob::Finish, {}, t.body_started ? 1u : 0u, {}});
    } else {
      // A large partial body stays for the next run to resume.
      Schedule(st, tp, {t.no_resume ? FileJob::Discard : FileJob::Keep, {}, 0, {}});
    }
    return;
  }
  Complete(st, tp);
}

}  // namespace

void WebCallbacks::Stage(Transfer& t, bool all) {
  (void)all;
  if (t.staging.empty()) {
    if (t.staging.capacity()) GiveBuffer(S(), std::move(t.staging));
    return;
  }
  FileJob job{FileJob::Data, {}, 0, {}};
  job.bytes.swap(t.staging);
  Schedule(S(), t.shared_from_this(), std::move(job));
}

// --- threads -------------------------------------------------------------------

State::State() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi = curl_multi_init();
  net_settings = settings;
  ApplyCaps(*this);
  FrameHooks::AddPoll([] { Web::Poll(); });
  strand_width = std::min(4u, std::max(2u, std::thread::hardware_concurrency() / 4));
  WorkerPool::Shared();  // before our exit handler, so that it stops after it
  net = std::thread([this] {
    pthread_setname_np(pthread_self(), "kt-web-net");
    NetLoop();
  });
}

void State::Stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  curl_multi_wakeup(multi);
  if (net.joinable()) net.join();
  StopStrands(*this);
}

void State::NetLoop() {
  std::vector<TransferPtr> add, cancel, resume, file_done, drop;
  std::vector<Results> free;
  for (;;) {
    std::optional<WebSettings> new_settings;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      add.swap(inbox_add);
      cancel.swap(inbox_cancel);
      resume.swap(inbox_resume);
      file_done.swap(inbox_file_done);
      new_settings.swap(inbox_settings);
      free.swap(inbox_free);
      drop.swap(inbox_drop);
      net_woken = false;
    }
    free.clear();
    drop.clear();
    if (new_settings) {
      net_settings = *new_settings;
      ApplyCaps(*this);
    }
    for (auto& t : add) {
      // Pinned HTTP/1.1 requests never share a host's HTTP/2 stream count.
      t->host_key = HostKey(t->url) + (t->http_version == HttpVersion::Http1_1 ? " http/1.1" : "");
      if (!t->canceled) Enqueue(*this, t, false);
    }
    for (auto& t : cancel) {
      if (t->easy) {
        FreeEasy(*this, *t);
        if (t->body_file) {
          // What a sidecar describes stays for a later resume.
          WebCallbacks::Stage(*t, true);
          Schedule(*this, t, {FileJob::Keep, {}, 0, {}});
        }
      }
      // Queued or delayed ones are skipped when their turn comes.
    }
    for (auto& t : resume)
      if (t->easy && t->paused) {
        t->paused = false;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
    for (auto& t : file_done) FileDone(*this, t);
    add.clear();
    cancel.clear();
    resume.clear();
    file_done.clear();

    // Retries whose time has come go first in their host's queue.
    const auto now = Clock::now();
    for (size_t i = 0; i < delayed.size();) {
      if (delayed[i].at <= now || delayed[i].t->canceled) {
        TransferPtr t = std::move(delayed[i].t);
        delayed[i] = std::move(delayed.back());
        delayed.pop_back();
        if (t->canceled) {
          Unclaim(*this, *t);
          continue;
        }
        Enqueue(*this, t, true);
      } else {
        ++i;
      }
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* t = static_cast<Transfer*>(priv);
      const CURLcode result = msg->data.result;
      TransferPtr tp = t->shared_from_this();
      EndAttempt(*this, tp, result);
    }
    // A freed slot takes the next request at once.
    for (auto it = hosts.begin(); it != hosts.end();) {
      Admit(*this, it->second);
      it = it->second.running == 0 && it->second.waiting.empty() && !it->second.h2 ? hosts.erase(it) : std::next(it);
    }

    bool wake;
    {
      std::lock_guard lock(pool_mu);
      wake = std::exchange(workers_to_wake, false);
    }
    if (wake) PostStrands(*this);
    long timeout = 1000;
    curl_multi_timeout(multi, &timeout);
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    for (auto& d : delayed)
      timeout = std::min<long>(timeout, std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d.at - now).count()));
    if (timeout > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
  }
}


}  // namespace detail
}  // namespace kt
