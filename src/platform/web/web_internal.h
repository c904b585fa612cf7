// What the web request's files share: the transfer record, the state of the
// network thread and the body-file strands, and the functions one file calls
// in another. Not part of the interface; platform/web only.
//
// Threads (see web_request.h for the contracts):
//  - the main thread owns WebRequest objects and the fields marked so below;
//  - the network thread ("kt-web-net") runs libcurl's multi handle, the host
//    queues and retries (web_scheduler.cpp);
//  - body-file strands run on the platform's worker pool, one worker at a
//    time per transfer (web_body_file.cpp);
//  - main-thread delivery hands results over at the next frame (web_delivery.cpp).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/io/crypto.h"
#include "platform/web/web_request.h"
#include "platform/web/web_totals.h"

namespace kt {
namespace detail {

using Clock = std::chrono::steady_clock;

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
  bool partial_only = false;
  std::unique_ptr<WebForm> form;
  std::shared_ptr<const WebSettings> settings_ptr;  // shared by the requests made under them
  const WebSettings& settings() const { return *settings_ptr; }
  std::optional<WebBodyFile> body_file;

  // Main thread only: the request it works for, until that took the results
  // or was released; then nothing of the transfer touches it again.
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
  bool head_staged = false;  // this attempt's status and headers went with its first sink chunk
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
  std::atomic<int> attempt_now{0};  // of the attempt under way (or last made); copied in Poll

  // Main-thread sink chunks, under the state mutex, and ahead of the first of
  // them the status and headers of the response they belong to.
  std::vector<std::vector<std::uint8_t>> chunks;
  std::optional<std::pair<long, WebResponseHeaders>> sink_head;
  size_t chunk_bytes = 0;
  bool chunk_listed = false;

  // The body file's strand.
  std::mutex job_mu;
  std::vector<FileJob> jobs;  // taken by a worker as one batch
  bool scheduled = false;
  FileState file;
  FileOutcome outcome = FileOutcome::None;  // of the last end-of-attempt job
};

using TransferPtr = std::shared_ptr<Transfer>;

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

// The results of a request, made when they come (or it ends early).
struct Results {
  std::string error;
  std::vector<std::uint8_t> body;
  WebResponseHeaders headers;
  std::string md5, sha256, store_error;
};

// Requests are handed to the network thread (a Transfer each, with its
// paths, buffers and attempt state) only while fewer than kHandedAhead of
// their host's are there; the rest wait on the main thread as a Deferred
// record, in the order they were issued, and go as earlier ones end. A
// hundred thousand files issued at once so cost a small record each, and the
// network thread still always has the host's next requests at hand.
constexpr size_t kHandedAhead = 1024;

// A text that many waiting requests share (the folder of their URLs, of their
// body files), counted by hand: the record of a waiting request stays small.
struct SharedText {
  std::string text;
  size_t users = 0;
};

// What a request keeps until it is handed over: only what it set. Its URL is
// kept as a folder shared with the requests before it plus its last part (in
// WebRequest::url_, which a small name fits without a buffer of its own); a
// body file's path as a shared folder plus that same last part where it ends
// so (data files: folder + "/" + name); an expected MD5 that is a digest in
// lowercase hex as its 16 bytes. The settings it was issued under are the
// current ones unless they changed while it waited (then rest->settings).
struct DeferredRest;
struct Deferred {
  WebRequest* prev = nullptr;  // in its host's waiting list
  WebRequest* next = nullptr;
  SharedText* url_folder = nullptr;  // set: WebRequest::url_ holds only the URL's last part
  SharedText* file_folder = nullptr;  // body file: the path up to the URL's last part
  std::unique_ptr<DeferredRest> rest;  // what seldom comes; null when nothing did
  std::uint8_t md5[16] = {};
  HttpVersion http_version = HttpVersion::Any;
  Flush flush = Flush::ToDisk;
  bool retry = false;
  bool partial_only = false;
  bool body_file = false;
  bool create_folder = false;
  bool md5_digest = false;  // `md5` holds the expected MD5
};
struct DeferredRest {
  WebHeaders headers;
  std::unique_ptr<WebForm> form;
  std::string path;                // a body file's path that is not folder + the URL's last part
  std::optional<std::string> md5;  // an expected MD5 that is not a lowercase digest
  std::optional<std::string> sha256;
  std::shared_ptr<const WebSettings> settings;  // those it was issued under, when they changed since
};

// Main thread only: one per scheme, host and port as the URL writes them,
// with the requests waiting for it (linked through their Deferred).
struct AheadHost {
  size_t handed = 0;
  WebRequest* first = nullptr;
  WebRequest* last = nullptr;
};

// The key of AheadHost: the URL up to its path, without parsing it (a
// host written two ways only counts twice), and pinned HTTP/1.1 apart.
std::string AheadKey(std::string_view url, HttpVersion version);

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
  std::vector<Results> leftovers;
  std::chrono::milliseconds patience{0};
  std::unordered_map<std::string, AheadHost> ahead_hosts;
  size_t deferred = 0;  // requests waiting on the main thread
  SharedText* last_url_folder = nullptr;   // of the last request deferred
  SharedText* last_file_folder = nullptr;  // of the last body file deferred

  std::mutex mu;  // guards everything below up to the network-thread section
  std::condition_variable main_cv;
  std::vector<TransferPtr> inbox_add;
  std::vector<TransferPtr> inbox_cancel;
  std::vector<TransferPtr> inbox_resume;
  std::vector<TransferPtr> inbox_file_done;
  std::optional<WebSettings> inbox_settings;
  std::vector<Results> inbox_free;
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

  // Body-file strands, drained by tasks on the worker pool.
  std::mutex pool_mu;
  std::condition_variable pool_cv, backlog_cv;
  std::deque<TransferPtr> ready;
  size_t backlog = 0;
  bool pool_stop = false;
  bool workers_to_wake = false;
  // Staging buffers handed back by the workers: fresh ones would be mapped and
  // faulted in by the kernel for every quarter megabyte received.
  std::vector<std::vector<std::uint8_t>> free_buffers;
  size_t strands_running = 0;  // drain tasks posted to the worker pool and not yet ended
  // Drain tasks at once: more race for the folder and the disk without
  // hashing faster.
  size_t strand_width = 2;

  State();
  void NetLoop();
  void Stop();
};


// The one state, created on first use (web_request.cpp).
State& S();
extern State* g_state;
// With `mu` held, after adding to an inbox: one wake-up per round of the
// network thread, not one system call per request.
void WakeNet(State& st);

struct Sidecar {
  std::string url, etag, last_modified, md5;
  std::uint64_t total = 0;

  std::string Text() const;
  static std::optional<Sidecar> Read(const std::string& path);
};

// web_scheduler.cpp
std::string BodyTooLarge(const std::string& url, std::uint64_t cap);
std::string CaFile(const WebSettings& s);
std::string HostKey(const std::string& url);
std::string_view TrimLine(std::string_view s);
std::string Header(const WebResponseHeaders& h, std::string_view key);
std::vector<std::uint8_t> TakeBuffer(State& st);
void GiveBuffer(State& st, std::vector<std::uint8_t> b);
// Hands a transfer's body-file job to its strand; waits while the strands'
// backlog is full (strands never wait on the network thread).
void Schedule(State& st, const TransferPtr& t, FileJob job);

// web_body_file.cpp
std::string TempSuffix();
void RunJob(Transfer& t, FileJob& job);
// Posts drain tasks to the worker pool for the ready strands, up to
// strand_width at once. Takes `pool_mu`; call without it.
void PostStrands(State& st);
// Waits until every drain task has ended (at exit, after the network thread).
void StopStrands(State& st);

}  // namespace detail

using detail::FileJob;
using detail::FileOutcome;
using detail::Transfer;
using detail::TransferPtr;

// Main thread only: the counters move as requests start, progress and end.
struct WebMeter {
  WebTotals totals;
  std::uint32_t epoch = 1;
  WebRequest* oldest = nullptr;  // running counted requests, in the order they were made
  WebRequest* newest = nullptr;
  const WebRequest* last_receiving = nullptr;
  // The last time a counted request received a byte or ended, or a first one
  // began to wait: how long the counted transfers have been quiet.
  std::chrono::steady_clock::time_point last_news{};

  static WebMeter& Get();
  void Start(WebRequest& r);
  // The request's new figures replace what it added before; sums wrap as
  // unsigned, so a retry that starts its body again subtracts correctly.
  void Update(WebRequest& r, std::int64_t length, std::uint64_t received, bool done);
  void Restart();
};

}  // namespace kt
