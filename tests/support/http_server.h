// A loopback HTTP(S) server for tests, on cpp-httplib.
//
//   kt::test::HttpServer server;              // or HttpServer({.tls = true})
//   server.ServeFolder(store.path());         // GET /<file> from a folder
//   server.Get("/api", handler);              // custom handlers (httplib's own)
//   server.Fail("/broken", 500);              // always answers with a status
//   server.Stall("/stall");                   // accepts, reads, never answers
//   server.StallAfter("/slow", "abc", 1000);  // headers and 3 bytes, then silence
//   server.CutShort("/cut", body, 100);       // promises body.size(), sends 100, closes
//   server.Start();                           // 127.0.0.1, a free port, own threads
//   std::string url = server.Url() + "/file.bin";
//
// Configure everything before Start(): handlers are not thread-safe to add once
// the server runs. Handlers run on the server's threads (32 of them, so up to 32
// client connections are served at once); keep test state they touch atomic or
// under the server's own mutex through Counters.
// Stalled handlers wake and end when the server is destroyed, so a test never
// hangs on them; the destructor stops the server and joins its threads.
// With tls, the server uses a fresh self-signed certificate for 127.0.0.1
// (CertificateFile() is its PEM, for clients that should trust it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <httplib.h>

namespace kt::test {

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    int threads = 32;
    // The loopback address to listen on ("::1" for IPv6; plain HTTP only).
    std::string host = "127.0.0.1";
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void ServeFolder(const std::filesystem::path& folder, const std::string& mount = "/");
  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, httplib::Server::Handler handler);
  void Fail(const std::string& pattern, int status = 500);
  void Stall(const std::string& pattern);
  void StallAfter(const std::string& pattern, std::string prefix, size_t declared_length);
  void CutShort(const std::string& pattern, std::string body, size_t sent);

  void Start();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with tls, "[::1]" for IPv6); no trailing "/".
  std::string Url() const;
  const std::filesystem::path& CertificateFile() const { return cert_file_; }

  // Requests seen for a path (query excluded), and over all paths.
  int Hits(const std::string& path) const;
  int TotalHits() const;
  // Most requests being handled at one moment.
  int MaxConcurrent() const { return max_concurrent_.load(); }
  // Distinct client ports seen: how many connections the client opened.
  size_t Connections() const;
  // Request headers of the last request for a path.
  httplib::Headers LastHeaders(const std::string& path) const;

  httplib::Server& server() { return *server_; }

 private:
  void WaitUntilStopping();
  void Record(const httplib::Request& req);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::filesystem::path cert_dir_, cert_file_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, int> hits_;
  std::map<std::string, httplib::Headers> last_headers_;
  std::set<int> client_ports_;
  std::atomic<int> active_{0}, max_concurrent_{0};
};

}  // namespace kt::test
