// Web requests over libcurl's multi interface, driven by a network thread of
// the platform's own and handed to the main thread at the next frame.
//
// Contracts:
//  - Shell code sees requests on the main thread only: it creates them, reads
//    them, and every callback (a body sink) runs there, inside Web::Poll(),
//    which a frame hook calls at the start of every frame (tools and tests
//    without a frame loop call Web::Poll / Web::PumpUntil). No lock is needed
//    on that side. Transfers themselves move on the network thread between
//    frames: a connection that frees takes the next queued request at once,
//    and bodies written to a file (Options::body_file) are hashed and written
//    by workers, so throughput never waits on the frame rate. Done flags,
//    results and progress change only inside Poll.
//  - Any number of requests may be in flight. Per host, at most
//    WebSettings::max_host_connections transfers run at once over HTTP/1.1, and
//    max_host_streams once the host answered over HTTP/2 (streams on one
//    connection); libcurl caps all hosts together at max_total_connections.
//    The rest wait in a queue per host, in the order they were issued, and cost
//    no more than the request object until their turn. A stalled host does not
//    hold up the others. Timeouts count from the moment a transfer leaves the
//    queue.
//  - A transfer ends as an error when connecting takes longer than
//    connect_timeout, or when it moves less than low_speed_limit bytes per
//    second for low_speed_time (also while waiting for the first byte), so a
//    server that accepts and then never answers, or drips, cannot hang it.
//  - Requests that ask for it (Options::retry) are tried again after transient
//    failures (connection refused or reset, timeouts, HTTP 5xx, 408, 429 with
//    its Retry-After) with exponential backoff and jitter, within
//    retry_attempts and retry_total_time; other 4xx are final. Progress and
//    the body start again with each attempt.
//  - A body file (Options::body_file) is written to a temporary file beside
//    its destination, with a stable name, while it is hashed; it replaces the
//    destination only when its MD5 equals the expected one (or none is given).
//    A mismatch after a clean transfer is tried once more from the start.
//    Bodies of at least resume_min_bytes that carry an ETag or Last-Modified
//    get a small sidecar file, so an interrupted transfer, in this run or after
//    the process was killed, resumes with a Range request from the partial
//    file (checked by size and validator; its bytes are hashed again).
//  - Only http and https, also for redirects (which are followed). TLS peers and
//    host names are verified against the system's certificate store, or the
//    CA file in WebSettings::ca_file, else in $CURL_CA_BUNDLE, else in
//    $SSL_CERT_FILE (and $SSL_CERT_DIR for a folder), as the curl tool does.
//  - HTTP/2 is used where the server offers it over TLS, unless the request
//    asks for HTTP/1.1 (Options::http_version), e.g. because its caller reads
//    the status line.
//  - A body kept in memory larger than WebSettings::max_memory_body ends the
//    transfer with an error saying so; sinks and body files have no such limit.
//  - A body sink that returns false or throws ends its own request (the
//    exception's text in the error); nothing unwinds through libcurl.
//  - Error() is empty on success and holds a description on a failed transfer
//    or an HTTP error status (400 and above: the status line, e.g.
//    "HTTP/1.1 404 Not Found").
//  - ResponseHeaders() are those of the final response (after redirects), keys
//    compared without letter case, plus "STATUS" with its status line.
//  - A request must not be destroyed or released from inside its own body sink
//    or change callback.
//  - Options::on_change, when set, is called on the main thread inside Poll
//    each time the request's progress moved or it ended (done), so that an
//    owner of many requests visits only those with news instead of all of them
//    every frame.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/owner_life.h"
#include "platform/io/files.h"
#pragma GCC visibility push(default)

namespace kt {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using WebResponseHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

struct WebSettings {
  // How long a transfer of this kind may go without data before it is ended.
  std::chrono::seconds StallTime(bool retried) const {
    return retried ? std::min(low_speed_time, retry_low_speed_time) : low_speed_time;
  }

  long max_host_connections = 16;  // HTTP/1.1: connections per host
  long max_host_streams = 100;     // HTTP/2: transfers at once on a host's connection
  long max_total_connections = 64;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds low_speed_time{30};
  // A request that is tried again (Options::retry) leaves a silent server
  // sooner, since its next attempt resumes: the shorter of the two applies.
  std::chrono::seconds retry_low_speed_time{8};
  long low_speed_limit = 1024;  // bytes per second
  long max_redirects = 10;
  std::string ca_file;  // empty: $CURL_CA_BUNDLE, $SSL_CERT_FILE or the system's store
  std::uint64_t max_memory_body = 16u << 20;
  // Retries (Options::retry): attempts in all, the first included.
  int retry_attempts = 5;
  std::chrono::milliseconds retry_base_delay{250};
  std::chrono::milliseconds retry_max_delay{8000};
  std::chrono::milliseconds retry_total_time{120000};
  std::uint64_t resume_min_bytes = 1u << 20;
};

enum class HttpVersion { Any, Http1_1 };

// Where a body file goes; see the file comment.
struct WebBodyFile {
  std::string path;
  std::optional<std::string> md5;  // expected, lowercase hex; none: no check
  Flush flush = Flush::ToDisk;
  bool create_folder = false;
  std::optional<std::string> sha256 = std::nullopt;  // expected too (signed content); none: no check

  // The stable temporary file of a destination, and its resume sidecar. Both
  // match ".<name>.tmp-*", the pattern of every temporary file beside it.
  static std::string PartialPath(const std::string& path);
  static std::string SidecarPath(const std::string& path);
};

// A multipart/form-data body.
class WebForm {
 public:
  void AddField(std::string name, std::string value);
  void AddBinaryData(std::string name, std::vector<std::uint8_t> data, std::string file_name = "file.dat",
                     std::string mime_type = "application/octet-stream");

  struct Part {
    std::string name;
    std::string value;  // text or bytes
    std::string file_name;  // empty: a plain field
    std::string mime_type;
  };
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

namespace detail {
struct Transfer;
struct Deferred;
struct AheadHost;
struct Results;
}

class WebRequest {
 public:
  // Receives the body of a successful response (status below 400) in chunks
  // instead of memory, on the main thread; Bytes() then stays empty. From its
  // first call, StatusCode() and ResponseHeaders() are those of the response it
  // receives. Returning false aborts the transfer, which then ends with an
  // error. Bodies of error responses are kept in memory as usual.
  using BodySink = std::function<bool(std::span<const std::uint8_t>)>;

  struct Options {
    WebHeaders headers;
    BodySink body_sink;
    HttpVersion http_version = HttpVersion::Any;
    bool retry = false;
    // Instead of memory or a sink: the successful body goes to this file.
    std::optional<WebBodyFile> body_file;
    // See the file comment; must not throw.
    std::function<void()> on_change;
    // For a Range request that wants only the bytes it asked for: an answer
    // with the whole body (200) ends it at its first byte, as an error with
    // StatusCode() 200, instead of bringing bytes nobody will keep.
    bool partial_only = false;
  };

  static std::unique_ptr<WebRequest> Get(std::string url, WebHeaders headers = {});
  static std::unique_ptr<WebRequest> Get(std::string url, Options options);
  static std::unique_ptr<WebRequest> Post(std::string url, const WebForm& form, WebHeaders headers = {});

  ~WebRequest();
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  bool IsDone() const { return done_; }
  // Download progress 0..1 (0 while the length is unknown); 1 once done.
  float Progress() const;
  float UploadProgress() const;
  const std::string& Error() const;
  std::string Text() const;
  const std::vector<std::uint8_t>& Bytes() const;
  const WebResponseHeaders& ResponseHeaders() const;
  // Empty when absent.
  std::string ResponseHeader(std::string_view key) const;
  long StatusCode() const { return status_; }
  const std::string& Url() const;
  std::uint64_t BytesReceived() const;
  // The length the response announced (Content-Length), -1 while unknown.
  std::int64_t ExpectedLength() const;
  // The body for a log line: at most its first `max_bytes`, then the total size.
  std::string BodyForLog(size_t max_bytes = 4096) const;

  // Body files: the MD5 of the body received (empty when none was stored), and
  // the failure to store it, if any (then Error() holds it too).
  const std::string& BodyMd5() const;
  // With an expected SHA-256: the SHA-256 of the body received.
  const std::string& BodySha256() const;
  const std::string& StoreError() const;
  // Transfers made, retries included: while it runs, the number of the attempt
  // under way (1 for the first; it moves in Poll as a retry starts).
  int Attempts() const { return attempts_; }
  // The attempts it may make in all: WebSettings::retry_attempts with
  // Options::retry, else 1 (a body that failed its MD5 may take one more).
  int AttemptLimit() const { return std::max(attempt_limit_, attempts_); }

  // Aborts a transfer in flight and frees its connection slot and body; the
  // done flag, error and headers stay readable. Destruction releases too.
  void Release();

  // Stepwise-task protocol: a routine can co_await a request until it is done.
  bool MoveNext() const { return !done_; }

 private:
  friend class Web;
  friend struct WebMain;
  WebRequest(std::string url, Options options, std::unique_ptr<WebForm> form);
  // Gives the network thread its transfer (see detail::AheadHost).
  void Hand(Options options, std::unique_ptr<WebForm> form, std::shared_ptr<const WebSettings> settings);
  // Keeps what a request waiting for its turn needs (see detail::Deferred).
  void Defer(Options options, std::unique_ptr<WebForm> form);
  // The transfer handed over ended: the next requests waiting for the host go.
  void Landed();
  void TakeResults();
  void FailBySink(std::string error);
  void Notify();
  detail::Results& Out();

  // A request costs this record while it waits (ten thousand files are issued
  // at once): what it set and nothing else, results in a block of their own
  // made only when they come.
  mutable std::string url_;  // empty while it waits (see detail::Deferred)
  std::function<void()> on_change_;
  std::unique_ptr<BodySink> sink_;
  std::shared_ptr<detail::Transfer> t_;         // while handed over
  std::unique_ptr<detail::Deferred> deferred_;  // while it waits to be handed over
  std::unique_ptr<detail::Results> results_;    // error, body, headers, digests
  detail::AheadHost* ahead_ = nullptr;          // waiting or handed: its host's account
  std::uint64_t received_ = 0;
  std::int64_t content_length_ = -1;  // both copied in Poll while running
  int attempts_ = 0;
  int attempt_limit_ = 1;
  std::int32_t status_ = 0;
  bool done_ = false;
  // The totals of web_totals.h: whether this request counts in them, what it
  // added so far, and its place among the running ones (oldest first).
  struct Metered {
    WebRequest* prev = nullptr;
    WebRequest* next = nullptr;
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
    std::uint32_t epoch = 0;  // 0: not counted
    bool unknown = false;
  } meter_;
  friend struct WebMeter;
};

class Web {
 public:
  // Applies to requests created afterwards; the connection caps apply at once.
  static void SetSettings(const WebSettings& settings);
  static const WebSettings& Settings();

  // Hands what the network thread finished to the requests (done flags,
  // results, sink chunks). Never blocks on the network.
  static void Poll();
  // Blocks until the network thread has something for Poll or `timeout`
  // passes; for tools and tests that have no frame loop to pace them.
  static void Wait(std::chrono::milliseconds timeout);
  // Poll and Wait until `done` answers true or the deadline passes; returns
  // whether `done` became true. Also runs the frame hooks, as a frame would.
  static bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Requests issued and not yet finished or released.
  static size_t InFlight();

  // Ends a Wait early, from any thread: for platform work that finished
  // between frames (delta transfers' jobs) and wants the next poll soon.
  static void Wake();

  // For tests that step simulated frames faster than real time: each Poll
  // with requests in flight first waits up to `patience` for the network.
  // 0 (the default) never waits, as a real frame must not.
  static void SetPollPatience(std::chrono::milliseconds patience);
};

}  // namespace kt
#pragma GCC visibility pop
