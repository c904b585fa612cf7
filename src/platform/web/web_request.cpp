#include "platform/web/web_request.h"
#include "platform/web/web_totals.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/engine/frame_hooks.h"
#include "platform/io/crypto.h"

namespace kt {

using Clock = std::chrono::steady_clock;

namespace detail {

// What a worker did with a body file at the end of an attempt.
enum class FileOutcome { None, Committed, Mismatch, Kept, Discarded, Failed };

// A job on a body file's strand (its jobs run in order, one worker at a time).
struct FileJob {
  enum Kind { Open, Data, Finish, Keep, Discard } kind;
  std::vector<std::uint8_t> bytes;  // Data
  std::uint64_t keep = 0;           // Open: bytes of the partial file to keep; Finish: 1 once a body byte came
  std::string sidecar;              // Open: sidecar text to write; empty: none
};

// The body file's state, touched only by the job running on its strand.
struct FileState {
  const WebBodyFile* spec = nullptr;  // the transfer's own
  std::string temp, sidecar;
  bool stable = false;  // the stable names (resumable); else a name of its own
  bool resumable = false;  // a sidecar describes the partial file
  bool sidecar_seen = false;  // one was there when the first attempt started
  bool unnamed = false;  // an O_TMPFILE file: no name until it is linked whole
  int fd = -1;
  std::unique_ptr<crypto::Md5> md5;
  std::unique_ptr<crypto::Sha256> sha256;  // only with an expected one
  std::uint64_t size = 0;
  std::string failure;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  // Set on creation, read-only afterwards.
  std::string url;
  std::string host_key;
  WebHeaders headers;
  HttpVersion http_version = HttpVersion::Any;
  bool retry = false;
  bool has_sink = false;
  std::unique_ptr<WebForm> form;
  std::shared_ptr<const WebSettings> settings_ptr;  // shared by the requests made under them
  const WebSettings& settings() const { return *settings_ptr; }
  std::optional<WebBodyFile> body_file;

  // Main thread only.
  WebRequest* owner = nullptr;

  // Network thread only (and, once posted as complete, the main thread).
  CURL* easy = nullptr;
  curl_slist* list = nullptr;
  curl_mime* mime = nullptr;
  std::unique_ptr<char[]> errbuf;  // while an attempt runs
  int attempts = 0;
  Clock::time_point first_start{};
  std::string failure;   // set by a callback that ended the attempt
  bool failure_final = false;
  bool sink_this_response = false;
  bool body_started = false;
  bool paused = false;
  bool asked_range = false;
  bool no_resume = false;
  bool md5_retried = false;
  std::uint64_t resume_from = 0, resume_total = 0;
  long retry_after_ms = -1;
  std::vector<std::uint8_t> staging;  // body-file bytes not yet handed to the strand
  WebResponseHeaders headers_in;
  std::vector<std::uint8_t> body;
  long status = 0;
  std::string error;
  std::string body_md5, body_sha256, store_error;
  std::optional<std::chrono::milliseconds> retry_delay;  // set while the strand ends an attempt to retry

  // Shared.
  std::atomic<bool> canceled{false};
  std::atomic<std::int64_t> content_length{-1};
  std::atomic<bool> progress_listed{false};  // on the list of transfers Poll copies progress of
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> ul_now{0}, ul_total{0};

  // Main-thread sink chunks, under the state mutex.
  std::vector<std::vector<std::uint8_t>> chunks;
  size_t chunk_bytes = 0;
  bool chunk_listed = false;

  // The body file's strand.
  std::mutex job_mu;
  std::vector<FileJob> jobs;  // taken by a worker as one batch
  bool scheduled = false;
  FileState file;
  FileOutcome outcome = FileOutcome::None;  // of the last end-of-attempt job
};

}  // namespace detail

using detail::FileJob;
using detail::FileOutcome;
using detail::Transfer;
using TransferPtr = std::shared_ptr<Transfer>;

namespace {

// Bytes of body files waiting for the workers, over all transfers; above this
// the network thread waits for them, which bounds the memory a fast network
// can fill.
constexpr size_t kMaxFileBacklog = 8u << 20;
// Body-file bytes gathered before they go to the strand as one job.
constexpr size_t kStageBytes = 256u << 10;
// Sink bytes waiting for the main thread per transfer before it is paused.
constexpr size_t kMaxSinkBacklog = 8u << 20;
constexpr const char* kPartialSuffix = ".tmp-partial";

struct HostQueue {
  long running = 0;
  bool h2 = false;
  std::deque<TransferPtr> waiting;
};

struct Delayed {
  Clock::time_point at;
  TransferPtr t;
};

// The results of a finished request that its destruction would free.
struct Leftovers {
  WebResponseHeaders headers;
  std::vector<std::uint8_t> body;
  std::string md5, sha256, store_error;
};

// Main thread <-> network thread <-> workers. Created on first use and kept
// for the life of the process; its threads are stopped at exit.
struct State {
  // Main thread only.
  WebSettings settings;
  std::shared_ptr<const WebSettings> settings_snapshot = std::make_shared<WebSettings>();
  size_t live = 0;  // requests issued and not yet finished or released
  // What destroyed requests leave behind that the network thread and the
  // workers allocated, for the network thread to free, as it drops finished
  // transfers (Poll): freeing another thread's memory takes the lock of that
  // thread's heap and reads lines from its cache, which the frame would wait for.
  std::vector<Leftovers> leftovers;
  std::chrono::milliseconds patience{0};

  std::mutex mu;  // guards everything below up to the network-thread section
  std::condition_variable main_cv;
  std::vector<TransferPtr> inbox_add;
  std::vector<TransferPtr> inbox_cancel;
  std::vector<TransferPtr> inbox_resume;
  std::vector<TransferPtr> inbox_file_done;
  std::optional<WebSettings> inbox_settings;
  std::vector<Leftovers> inbox_free;
  std::vector<TransferPtr> inbox_drop;
  std::vector<TransferPtr> completed;
  std::vector<TransferPtr> with_chunks;
  std::vector<TransferPtr> progressed;
  bool main_signal = false;
  bool net_woken = false;  // a wake-up is on its way to the network thread
  bool stopping = false;

  // Network thread only.
  CURLM* multi = nullptr;
  WebSettings net_settings;
  std::unordered_map<std::string, HostQueue> hosts;
  std::vector<Delayed> delayed;
  std::unordered_set<std::string> claimed;  // destinations whose stable names are in use
  std::vector<CURL*> spare;  // reset handles: their buffers are not allocated again
  std::thread net;

  // Workers.
  std::mutex pool_mu;
  std::condition_variable pool_cv, backlog_cv;
  std::deque<TransferPtr> ready;
  size_t backlog = 0;
  bool pool_stop = false;
  bool workers_to_wake = false;
  // Staging buffers handed back by the workers: fresh ones would be mapped and
  // faulted in by the kernel for every quarter megabyte received.
  std::vector<std::vector<std::uint8_t>> free_buffers;
  std::vector<std::thread> workers;

  State();
  void NetLoop();
  void WorkerLoop();
  void Stop();
};

State* g_state = nullptr;

// With `mu` held, after adding to an inbox: one wake-up per round of the
// network thread, not one system call per request.
void WakeNet(State& st) {
  if (st.net_woken) return;
  st.net_woken = true;
  curl_multi_wakeup(st.multi);
}

State& S() {
  static State* state = [] {
    auto* s = new State();  // never destroyed; see above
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

// --- body files ----------------------------------------------------------------

std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{}-{}-{:08x}", ::getpid(), counter++, static_cast<unsigned>(rng()));
}

struct Sidecar {
  std::string url, etag, last_modified, md5;
  std::uint64_t total = 0;

  std::string Text() const {
    return fmt::format("url={}\netag={}\nlast-modified={}\nmd5={}\ntotal={}\n", url, etag, last_modified, md5, total);
  }
  static std::optional<Sidecar> Read(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    Sidecar s;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "url") s.url = v;
      else if (k == "etag") s.etag = v;
      else if (k == "last-modified") s.last_modified = v;
      else if (k == "md5") s.md5 = v;
      else if (k == "total") s.total = std::strtoull(v.c_str(), nullptr, 10);
    }
    return s;
  }
};

// Folder entries are made and renamed one at a time: workers that race for a
// folder's lock in the kernel spin and lose more than they gain; the hashing
// and writing between stay parallel.
std::mutex g_entry_mu;

[[noreturn]] void FailIo(const char* what, const std::string& path, int err) {
  throw IoError(fmt::format("Could not {} \"{}\": {}", what, path, std::strerror(err)));
}

void WriteAll(int fd, const std::uint8_t* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailIo("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void CloseFile(detail::FileState& f) {
  if (f.fd >= 0) ::close(std::exchange(f.fd, -1));
}

void OpenFile(detail::FileState& f, std::uint64_t keep, const std::string& sidecar_text) {
  CloseFile(f);
  f.failure.clear();
  f.md5 = std::make_unique<crypto::Md5>();
  f.sha256 = f.spec->sha256 ? std::make_unique<crypto::Sha256>() : nullptr;
  f.size = 0;
  if (f.spec->create_folder) {
    auto folder = Files::DirectoryName(f.spec->path);
    if (!folder.empty() && !Files::DirectoryExists(folder)) Files::CreateDirectories(folder);
  }
  if (keep > 0) {
    // Resuming: hash the bytes already there, then append.
    f.fd = ::open(f.temp.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0) FailIo("open", f.temp, errno);
    std::vector<std::uint8_t> buf(1u << 20);
    std::uint64_t left = keep;
    while (left > 0) {
      ssize_t n = ::read(f.fd, buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) FailIo("read", f.temp, n < 0 ? errno : EIO);
      f.md5->Update({buf.data(), static_cast<size_t>(n)});
      if (f.sha256) f.sha256->Update({buf.data(), static_cast<size_t>(n)});
      left -= static_cast<std::uint64_t>(n);
    }
    if (::ftruncate(f.fd, static_cast<off_t>(keep)) != 0 || ::lseek(f.fd, static_cast<off_t>(keep), SEEK_SET) < 0)
      FailIo("write", f.temp, errno);
    f.size = keep;
    f.resumable = true;
  } else {
    f.unnamed = false;
    if (sidecar_text.empty()) {
      // Nothing to resume: a file without a name, linked under the target only
      // once it is whole. A crash leaves nothing behind, and a new file costs
      // the folder one entry instead of a create and a rename.
      auto folder = Files::DirectoryName(f.spec->path);
      std::lock_guard lock(g_entry_mu);
      f.fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      f.unnamed = f.fd >= 0;
      if (f.unnamed && f.stable && f.sidecar_seen) ::unlink(f.temp.c_str());  // an old partial we do not resume
    }
    if (!f.unnamed) {
      int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (f.stable ? 0 : O_EXCL);
      std::lock_guard lock(g_entry_mu);
      f.fd = ::open(f.temp.c_str(), flags, 0666);
    }
    if (f.fd < 0) FailIo("write", f.spec->path, errno);
    if (f.stable && (f.resumable || f.sidecar_seen)) ::unlink(f.sidecar.c_str());
    f.resumable = f.sidecar_seen = false;
  }
  if (f.stable && !sidecar_text.empty() && keep == 0) {
    // Written beside the partial file, after it exists: a sidecar never
    // describes bytes that are not there.
    int fd = ::open(f.sidecar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      try {
        WriteAll(fd, reinterpret_cast<const std::uint8_t*>(sidecar_text.data()), sidecar_text.size(), f.sidecar);
        f.resumable = true;
      } catch (const IoError&) {
        ::unlink(f.sidecar.c_str());
      }
      ::close(fd);
    }
  }
}

// Gives an unnamed file the target's name: a link where the target is new, a
// link under the temporary name and a rename over an existing target.
int LinkUnnamed(int fd, detail::FileState& f) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, f.spec->path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != EEXIST) return errno;
  ::unlink(f.temp.c_str());
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, f.temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  if (::rename(f.temp.c_str(), f.spec->path.c_str()) != 0) {
    int err = errno;
    ::unlink(f.temp.c_str());
    return err;
  }
  return 0;
}

void RunJob(Transfer& t, FileJob& job) {
  auto& f = t.file;
  try {
    switch (job.kind) {
      case FileJob::Open:
        OpenFile(f, job.keep, job.sidecar);
        break;
      case FileJob::Data:
        if (!f.failure.empty()) break;
        if (f.fd < 0) OpenFile(f, 0, {});
        f.md5->Update(job.bytes);
        if (f.sha256) f.sha256->Update(job.bytes);
        WriteAll(f.fd, job.bytes.data(), job.bytes.size(), f.spec->path);
        f.size += job.bytes.size();
        break;
      case FileJob::Finish: {
        if (!f.failure.empty()) throw IoError(f.failure);
        if (!job.keep) OpenFile(f, 0, {});  // no body byte came in this attempt
        t.body_md5 = f.md5->FinishHex();
        if (f.sha256) t.body_sha256 = f.sha256->FinishHex();
        const bool match =
            (!f.spec->md5 || t.body_md5 == *f.spec->md5) && (!f.spec->sha256 || t.body_sha256 == *f.spec->sha256);
        int fd = std::exchange(f.fd, -1);
        int err = 0;
        if (match && f.spec->flush == Flush::ToDisk && ::fsync(fd) != 0) err = errno;
        if (match && err == 0) {
          std::lock_guard lock(g_entry_mu);
          if (f.unnamed)
            err = LinkUnnamed(fd, f);  // before the close, which would free an unnamed file
          else if (::rename(f.temp.c_str(), f.spec->path.c_str()) != 0)
            err = errno;
        }
        if (::close(fd) != 0 && err == 0) err = errno;
        if (f.stable && f.resumable) ::unlink(f.sidecar.c_str());
        f.resumable = false;
        if ((!match || err != 0) && !f.unnamed) ::unlink(f.temp.c_str());
        if (err != 0) FailIo("write", f.spec->path, err);
        t.outcome = match ? FileOutcome::Committed : FileOutcome::Mismatch;
        break;
      }
      case FileJob::Keep:
        // Kept only where a sidecar lets a later attempt or run resume it.
        CloseFile(f);
        if (f.resumable && f.failure.empty()) {
          t.outcome = FileOutcome::Kept;
          break;
        }
        if (f.fd < 0 && !f.md5) {  // never opened in this run: an earlier run's partial stays
          t.outcome = FileOutcome::Kept;
          break;
        }
        if (!f.unnamed) ::unlink(f.temp.c_str());
        if (f.stable) ::unlink(f.sidecar.c_str());
        t.outcome = FileOutcome::Discarded;
        break;
      case FileJob::Discard:
        CloseFile(f);
        if (!f.unnamed) ::unlink(f.temp.c_str());
        if (f.stable) ::unlink(f.sidecar.c_str());
        t.outcome = FileOutcome::Discarded;
        break;
    }
  } catch (const std::exception& e) {
    if (f.failure.empty()) f.failure = e.what();
    CloseFile(f);
    if (!f.unnamed) ::unlink(f.temp.c_str());
    if (f.stable) ::unlink(f.sidecar.c_str());
    if (job.kind == FileJob::Finish || job.kind == FileJob::Keep || job.kind == FileJob::Discard)
      t.outcome = FileOutcome::Failed;
  }
}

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

namespace {
std::vector<std::uint8_t> TakeBuffer(State& st);
void GiveBuffer(State& st, std::vector<std::uint8_t> b);
}  // namespace

struct WebCallbacks {
  static void Stage(Transfer& t, bool all);

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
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

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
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

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    t->ul_total = ultotal;
    t->ul_now = ulnow;
    return t->canceled ? 1 : 0;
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

// Hands a transfer's body-file job to the workers; waits while their backlog
// is full (workers never wait on this thread).
void Schedule(State& st, const TransferPtr& t, FileJob job) {
  const size_t n = job.bytes.size();
  {
    std::unique_lock lock(st.pool_mu);
    if (st.backlog >= kMaxFileBacklog) {
      st.workers_to_wake = false;
      st.pool_cv.notify_all();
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
    st.workers_to_wake = true;  // woken once per round of the network thread
  }
}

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
  t.body_started = t.sink_this_response = t.paused = t.asked_range = false;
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
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.low_speed_time.count()));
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
  // A few: more race for the folder and the disk without hashing faster.
  unsigned n = std::min(4u, std::max(2u, std::thread::hardware_concurrency() / 4));
  for (unsigned i = 0; i < n; ++i)
    workers.emplace_back([this] {
      pthread_setname_np(pthread_self(), "kt-web-file");
      WorkerLoop();
    });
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
  {
    std::lock_guard lock(pool_mu);
    pool_stop = true;
  }
  pool_cv.notify_all();
  backlog_cv.notify_all();
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

void State::WorkerLoop() {
  for (;;) {
    TransferPtr t;
    {
      std::unique_lock lock(pool_mu);
      pool_cv.wait(lock, [&] { return pool_stop || !ready.empty(); });
      if (ready.empty()) return;
      t = std::move(ready.front());
      ready.pop_front();
    }
    for (;;) {
      std::vector<FileJob> batch;
      {
        std::lock_guard lock(t->job_mu);
        if (t->jobs.empty()) {
          t->scheduled = false;
          break;
        }
        batch.swap(t->jobs);
      }
      for (auto& job : batch) {
        const size_t n = job.bytes.size();
        const bool ends = job.kind == FileJob::Finish || job.kind == FileJob::Keep || job.kind == FileJob::Discard;
        RunJob(*t, job);
        if (n) {
          std::lock_guard lock(pool_mu);
          backlog -= n;
          backlog_cv.notify_all();
          if (job.bytes.capacity() >= kStageBytes && free_buffers.size() < 32) {
            job.bytes.clear();
            free_buffers.push_back(std::move(job.bytes));
          }
        }
        job.bytes = {};
        if (ends) {
          std::lock_guard lock(mu);
          inbox_file_done.push_back(t);
          WakeNet(*this);
        }
      }
    }
  }
}

void State::NetLoop() {
  std::vector<TransferPtr> add, cancel, resume, file_done, drop;
  std::vector<Leftovers> free;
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

    {
      std::lock_guard lock(pool_mu);
      if (workers_to_wake) {
        workers_to_wake = false;
        if (ready.size() > 1)
          pool_cv.notify_all();
        else
          pool_cv.notify_one();
      }
    }
    long timeout = 1000;
    curl_multi_timeout(multi, &timeout);
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    for (auto& d : delayed)
      timeout = std::min<long>(timeout, std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d.at - now).count()));
    if (timeout > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
  }
}

// --- main thread -------------------------------------------------------------------

// Main thread only: the counters move as requests start, progress and end.
struct WebMeter {
  WebTotals totals;
  std::uint64_t epoch = 1;
  WebRequest* oldest = nullptr;  // running counted requests, in the order they were made
  WebRequest* newest = nullptr;
  const WebRequest* last_receiving = nullptr;

  static WebMeter& Get() {
    static WebMeter* meter = new WebMeter();
    return *meter;
  }

  void Start(WebRequest& r) {
    r.meter_ = {};
    r.meter_.epoch = epoch;
    r.meter_.unknown = true;
    ++totals.requests;
    ++totals.unknown_lengths;
    r.meter_.prev = newest;
    (newest ? newest->meter_.next : oldest) = &r;
    newest = &r;
  }

  // The request's new figures replace what it added before; sums wrap as
  // unsigned, so a retry that starts its body again subtracts correctly.
  void Update(WebRequest& r, std::int64_t length, std::uint64_t received, bool done) {
    auto& m = r.meter_;
    if (m.epoch != epoch) return;
    const std::uint64_t expected =
        length >= 0 ? std::max<std::uint64_t>(static_cast<std::uint64_t>(length), received) : (done ? received : 0);
    const bool unknown = !done && length < 0;
    if (received != m.received && !done) last_receiving = &r;
    totals.received += received - m.received;
    totals.expected += expected - m.expected;
    totals.unknown_lengths += static_cast<std::uint64_t>(unknown) - static_cast<std::uint64_t>(m.unknown);
    m.received = received;
    m.expected = expected;
    m.unknown = unknown;
    if (!done) return;
    ++totals.done;
    (m.prev ? m.prev->meter_.next : oldest) = m.next;
    (m.next ? m.next->meter_.prev : newest) = m.prev;
    m = {};
    if (last_receiving == &r) last_receiving = nullptr;
  }

  void Restart() {
    for (WebRequest* r = oldest; r;) r = std::exchange(r->meter_, {}).next;
    oldest = newest = nullptr;
    last_receiving = nullptr;
    totals = {};
    ++epoch;
  }
};

struct WebMain {
  static void Deliver(WebRequest& r, Transfer& t, std::vector<std::vector<std::uint8_t>>& chunks) {
    for (auto& c : chunks) {
      if (r.done_) return;
      std::string failure;
      try {
        if (!r.sink_ || !r.sink_(c)) failure = "The response body could not be stored";
      } catch (const std::exception& e) {
        failure = fmt::format("The response body could not be stored: {}", e.what());
      } catch (...) {
        failure = "The response body could not be stored";
      }
      if (!failure.empty()) {
        r.FailBySink(std::move(failure));
        return;
      }
    }
    (void)t;
  }
};

void Web::Poll() {
  auto& st = S();
  if (st.patience.count() > 0 && st.live > 0) Wait(st.patience);
  std::vector<TransferPtr> completed, with_chunks, progressed;
  {
    std::lock_guard lock(st.mu);
    st.main_signal = false;
    if (st.inbox_free.empty()) {
      st.inbox_free.swap(st.leftovers);
    } else if (!st.leftovers.empty()) {
      st.inbox_free.insert(st.inbox_free.end(), std::make_move_iterator(st.leftovers.begin()),
                           std::make_move_iterator(st.leftovers.end()));
      st.leftovers.clear();
    }
    if (st.completed.empty() && st.with_chunks.empty() && st.progressed.empty()) return;
    completed.swap(st.completed);
    with_chunks.swap(st.with_chunks);
    progressed.swap(st.progressed);
  }
  // Progress is copied for the transfers that moved, so that reading it costs
  // a request no more than its own fields.
  auto& meter = WebMeter::Get();
  for (auto& t : progressed) {
    t->progress_listed = false;
    if (WebRequest* r = t->owner) {
      r->received_ = t->received;
      r->content_length_ = t->content_length;
      meter.Update(*r, r->content_length_, r->received_, false);
      r->Notify();
    }
  }
  std::vector<TransferPtr> resume;
  for (auto& t : with_chunks) {
    std::vector<std::vector<std::uint8_t>> chunks;
    bool paused;
    {
      std::lock_guard lock(st.mu);
      chunks.swap(t->chunks);
      t->chunk_bytes = 0;
      t->chunk_listed = false;
      paused = t->paused;
    }
    if (WebRequest* r = t->owner) {
      WebMain::Deliver(*r, *t, chunks);
      if (r->done_) r->Notify();  // a sink that failed ended it
    }
    if (paused) resume.push_back(t);
  }
  for (auto& t : completed) {
    WebRequest* r = t->owner;
    if (!r) continue;
    // Chunks that arrived after the swap above belong before the end.
    std::vector<std::vector<std::uint8_t>> chunks;
    {
      std::lock_guard lock(st.mu);
      chunks.swap(t->chunks);
      t->chunk_bytes = 0;
    }
    if (!chunks.empty()) WebMain::Deliver(*r, *t, chunks);
    if (t->owner) t->owner->TakeResults();
    r->Notify();
  }
  // The network thread drops the finished transfers in its next round: the
  // main thread would pay for reading every line of them from the network
  // thread's cache. No wake-up just for that.
  std::lock_guard lock(st.mu);
  if (st.inbox_drop.empty())
    st.inbox_drop.swap(completed);
  else
    st.inbox_drop.insert(st.inbox_drop.end(), std::make_move_iterator(completed.begin()),
                         std::make_move_iterator(completed.end()));
  if (!resume.empty()) {
    st.inbox_resume.insert(st.inbox_resume.end(), resume.begin(), resume.end());
    WakeNet(st);
  }
}

void Web::Wait(std::chrono::milliseconds timeout) {
  auto& st = S();
  std::unique_lock lock(st.mu);
  st.main_cv.wait_for(lock, timeout, [&] { return st.main_signal; });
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

size_t Web::InFlight() { return S().live; }

void Web::SetPollPatience(std::chrono::milliseconds patience) { S().patience = patience; }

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

std::string WebBodyFile::PartialPath(const std::string& path) {
  auto p = std::filesystem::path(path);
  return (p.parent_path() / ("." + p.filename().string() + kPartialSuffix)).string();
}

std::string WebBodyFile::SidecarPath(const std::string& path) { return PartialPath(path) + ".resume"; }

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

const WebTotals& WebTotalsNow() {
  auto& m = WebMeter::Get();
  const WebRequest* current = m.last_receiving ? m.last_receiving : m.oldest;
  if (!current)
    m.totals.current.clear();
  else if (m.totals.current != current->Url())
    m.totals.current = current->Url();
  return m.totals;
}

void WebTotalsRestart() { WebMeter::Get().Restart(); }

void WebRequest::Notify() {
  if (!on_change_) return;
  try {
    on_change_();
  } catch (...) {
    // Must not throw (see the header); nothing of the transfer depends on it.
  }
}

WebRequest::WebRequest(std::string url, Options options, std::unique_ptr<WebForm> form) : url_(std::move(url)) {
  auto& st = S();
  auto t = std::make_shared<Transfer>();
  t->url = url_;
  t->headers = std::move(options.headers);
  t->http_version = options.http_version;
  t->retry = options.retry;
  t->has_sink = static_cast<bool>(options.body_sink);
  t->form = std::move(form);
  t->settings_ptr = st.settings_snapshot;
  t->body_file = std::move(options.body_file);
  t->owner = this;
  sink_ = std::move(options.body_sink);
  t_ = t;
  on_change_ = std::move(options.on_change);
  ++st.live;
  WebMeter::Get().Start(*this);
  std::lock_guard lock(st.mu);
  st.inbox_add.push_back(std::move(t));
  WakeNet(st);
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
  t.owner = nullptr;
  t_.reset();
  --S().live;
  sink_ = nullptr;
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
    t_->owner = nullptr;
    t_->canceled = true;
    {
      std::lock_guard lock(st.mu);
      st.inbox_cancel.push_back(std::move(t_));
      WakeNet(st);
    }
    t_.reset();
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

std::string WebRequest::ResponseHeader(std::string_view key) const { return Header(headers_, key); }

}  // namespace kt
