// Web requests over libcurl's multi interface, polled from the frame loop.
//
// Contracts:
//  - A request is issued when it is created and advances only inside
//    Web::Poll(), which a frame hook calls at the start of every frame (tools
//    and tests without a frame loop call Web::Poll / Web::PumpUntil). Nothing
//    blocks and no thread of ours runs: every callback (a body sink) runs on the
//    main thread inside Poll.
//  - Any number of requests may be in flight. At most
//    WebSettings::max_host_connections transfers per host run at once (libcurl
//    reuses their connections, and caps all hosts together at
//    max_total_connections); the rest wait in a queue per host, in the order
//    they were issued, and cost no more than the request object until their
//    turn. So ten thousand issued requests never open ten thousand sockets, and
//    a stalled host does not hold up the others. Timeouts count from the moment
//    a transfer leaves the queue.
//  - A transfer ends as an error when connecting takes longer than
//    connect_timeout, or when it moves less than low_speed_limit bytes per
//    second for low_speed_time (also while waiting for the first byte), so a
//    server that accepts and then never answers cannot hang a request.
//  - Only http and https, also for redirects (which are followed). TLS peers and
//    host names are verified against the system's certificate store, or the
//    CA file in WebSettings::ca_file, else in $CURL_CA_BUNDLE, else in
//    $SSL_CERT_FILE (and $SSL_CERT_DIR for a folder), as the curl tool does.
//  - HTTP/2 is used where the server offers it over TLS, unless the request
//    asks for HTTP/1.1 (Options::http_version), e.g. because its caller reads
//    the status line.
//  - A body kept in memory larger than WebSettings::max_memory_body ends the
//    transfer with an error saying so; sinks have no such limit.
//  - A body sink that throws ends its own request with the exception's text as
//    the error; it never unwinds through libcurl.
//  - Error() is empty on success and holds a description on a failed transfer
//    or an HTTP error status (400 and above: the status line, e.g.
//    "HTTP/1.1 404 Not Found").
//  - ResponseHeaders() are those of the final response (after redirects), keys
//    compared without letter case, plus "STATUS" with its status line.
//  - A request must not be destroyed or released from inside its own body sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using WebResponseHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

struct WebSettings {
  long max_host_connections = 16;
  long max_total_connections = 64;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds low_speed_time{30};
  long low_speed_limit = 1024;  // bytes per second
  long max_redirects = 10;
  std::string ca_file;  // empty: $CURL_CA_BUNDLE, $SSL_CERT_FILE or the system's store
  std::uint64_t max_memory_body = 16u << 20;
};

enum class HttpVersion { Any, Http1_1 };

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

class WebRequest {
 public:
  // Receives the body of a successful response (status below 400) in chunks
  // instead of memory; Bytes() then stays empty. Returning false aborts the
  // transfer, which then ends with an error. Bodies of error responses are
  // kept in memory as usual.
  using BodySink = std::function<bool(std::span<const std::uint8_t>)>;

  struct Options {
    WebHeaders headers;
    BodySink body_sink;
    HttpVersion http_version = HttpVersion::Any;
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
  const std::string& Error() const { return error_; }
  std::string Text() const { return std::string(body_.begin(), body_.end()); }
  const std::vector<std::uint8_t>& Bytes() const { return body_; }
  const WebResponseHeaders& ResponseHeaders() const { return headers_; }
  // Empty when absent.
  std::string ResponseHeader(std::string_view key) const;
  long StatusCode() const { return status_; }
  const std::string& Url() const { return url_; }
  // The body for a log line: at most its first `max_bytes`, then the total size.
  std::string BodyForLog(size_t max_bytes = 4096) const;
  std::uint64_t BytesReceived() const { return received_; }

  // Aborts a transfer in flight and frees its connection slot and body; the
  // done flag, error and headers stay readable. Destruction releases too.
  void Release();

  // Stepwise-task protocol: a routine can co_await a request until it is done.
  bool MoveNext() const { return !done_; }

 private:
  friend class Web;
  friend struct WebCallbacks;
  WebRequest(std::string url, Options options);
  void Start();
  void Admit();  // hands the transfer to libcurl
  void Finish(int curl_code);
  void FinishWithError(std::string error);
  // Frees the transfer and its connection slot; keeps the results.
  void Detach();

  std::string url_;
  Options options_;
  std::unique_ptr<WebForm> form_;
  std::string host_key_;
  bool admitted_ = false;
  void* easy_ = nullptr;     // CURL*
  void* header_list_ = nullptr;  // curl_slist*
  void* mime_ = nullptr;     // curl_mime*
  char error_buffer_[256] = {};
  bool done_ = false;
  std::string failure_;  // set by a callback that ended the transfer
  std::string ca_file_;
  std::string error_;
  std::vector<std::uint8_t> body_;
  WebResponseHeaders headers_;
  long status_ = 0;
  bool sink_this_response_ = false;
  std::int64_t content_length_ = -1;
  std::uint64_t received_ = 0;
  double upload_now_ = 0, upload_total_ = 0;
};

class Web {
 public:
  // Applies to requests created afterwards; the connection caps apply at once.
  static void SetSettings(const WebSettings& settings);
  static const WebSettings& Settings();

  // Advances every transfer without blocking and finishes those that ended.
  static void Poll();
  // Blocks until some transfer has something to do or `timeout` passes; for
  // tools and tests that have no frame loop to pace them.
  static void Wait(std::chrono::milliseconds timeout);
  // Poll and Wait until `done` answers true or the deadline passes; returns
  // whether `done` became true. Also runs the frame hooks, as a frame would.
  static bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Requests issued and not yet finished or released.
  static size_t InFlight();
};

}  // namespace kt
