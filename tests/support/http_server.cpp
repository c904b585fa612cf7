#include "support/http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <unistd.h>

namespace kt::test {
namespace {

// A self-signed certificate for 127.0.0.1 with a P-256 key (quick to make).
struct SelfSigned {
  // Both pointers are owned here and freed in the destructor, so an instance must not be copied.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("could not create a test certificate");
    // X.509 versions are stored from zero: 2 means v3, the version that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting an hour in the past keeps a small clock difference from making the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients check an IP host against an IP entry in the alternative names, not a DNS one.
    // CA:TRUE lets the certificate act as its own trust anchor.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("could not sign the test certificate");
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  void WritePem(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("could not write the test certificate");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// The key for the per-path records. httplib keeps the query out of path, so /a?x=1 and /a count as
// one.
std::string PathOf(const httplib::Request& req) { return req.path; }

}  // namespace

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : options_(options) {
  if (options_.tls) {
    SelfSigned ss;
    // The process id separates test processes running side by side, and the counter separates
    // servers within one process.
    static std::atomic<int> counter{0};
    cert_dir_ = std::filesystem::temp_directory_path() /
                ("kt-test-cert-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(cert_dir_);
    cert_file_ = cert_dir_ / "cert.pem";
    ss.WritePem(cert_file_);
    server_ = std::make_unique<httplib::SSLServer>(ss.cert, ss.key);  // the server copies both
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Copied to a local so that the factory holds the number itself and not a pointer to this
  // object.
  int threads = options_.threads;
  // httplib takes ownership of the returned pool and deletes it.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // Short idle keep-alive so that stopping does not wait on idle client connections;
  // many requests per connection so that Connections() counts what the client opened.
  server_->set_keep_alive_timeout(1);
  server_->set_keep_alive_max_count(100000);
  // Without it, small responses written in two parts wait out the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  // Runs ahead of route matching, so a request that ends as a 404 is recorded too. Unhandled lets
  // normal routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    Record(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // httplib logs after it has written the response, so a request counts as active while its body
  // is still being sent.
  server_->set_logger([this](const httplib::Request&, const httplib::Response&) { --active_; });
}

HttpServer::~HttpServer() {
  {
    // The flag changes under the mutex so that a handler between testing it and going to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Must come before the join: the listening thread waits for its workers, and a stalled worker
  // returns only once it is woken.
  stop_cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  if (!cert_dir_.empty()) {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(cert_dir_, ec);
  }
}

void HttpServer::Record(const httplib::Request& req) {
  int now = ++active_;
  int seen = max_concurrent_.load();
  // A failed exchange reloads seen. With now 5 and seen 3, the swap stores 5; if another thread
  // stored 6 first, seen becomes 6 and the loop ends without lowering the maximum.
  while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
  }
  std::lock_guard lock(mutex_);
  hits_[PathOf(req)]++;
  last_headers_[PathOf(req)] = req.headers;
  // Requests on one kept-alive connection share a client port, so they add a single entry.
  client_ports_.insert(req.remote_port);
}

void HttpServer::ServeFolder(const std::filesystem::path& folder, const std::string& mount) {
  if (!server_->set_mount_point(mount, folder.string()))
    throw std::runtime_error("cannot serve missing folder " + folder.string());
}

void HttpServer::Get(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Get(pattern, std::move(handler));
}

void HttpServer::Post(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Post(pattern, std::move(handler));
}

void HttpServer::Fail(const std::string& pattern, int status) {
  server_->Get(pattern, [status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("failure body", "text/plain");
  });
}

void HttpServer::WaitUntilStopping() {
  // The wait releases the mutex while it sleeps, so other requests can still be recorded and the
  // counters read.
  std::unique_lock lock(mutex_);
  // Bounded even if the destructor never comes.
  stop_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
}

// Each stalled request occupies one pool thread until shutdown, so stalls use up Options::threads.
void HttpServer::Stall(const std::string& pattern) {
  server_->Get(pattern, [this](const httplib::Request&, httplib::Response& res) {
    WaitUntilStopping();
    res.status = 503;
  });
}

void HttpServer::StallAfter(const std::string& pattern, std::string prefix, size_t declared_length) {
  // httplib calls the provider again with a growing offset until the declared length is reached.
  // With "abc" and 1000, the call at offset 0 sends 3 bytes and the call at offset 3 waits. The
  // declared length must exceed the prefix, or the response completes without stalling.
  server_->Get(pattern, [this, prefix, declared_length](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(declared_length, "application/octet-stream",
                             [this, prefix](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < prefix.size()) {
                                 sink.write(prefix.data() + offset, prefix.size() - offset);
                                 return true;
                               }
                               WaitUntilStopping();
                               return false;
                             });
  });
}

void HttpServer::CutShort(const std::string& pattern, std::string body, size_t sent) {
  // The declared length is the full body size. With a 500-byte body and sent 100, the first call
  // writes bytes 0 to 99 and the call at offset 100 gives up. sent must not exceed body.size(),
  // since the write reads that far into the body.
  server_->Get(pattern, [body, sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < sent) {
                                 sink.write(body.data() + offset, sent - offset);
                                 return true;
                               }
                               return false;  // closes the connection mid-body
                             });
  });
}

void HttpServer::Start() {
  port_ = server_->bind_to_any_port(options_.host);
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  // The socket listens already; connections made before the thread runs wait in
  // the backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop has begun would be lost (the loop marks itself running
  // when it starts), so do not hand the server out before it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) throw std::runtime_error("the loopback server did not start");
}

std::string HttpServer::Url() const {
  const std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

int HttpServer::Hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // find leaves the map unchanged, so asking about a path that was never requested gives 0 and
  // adds no entry.
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int HttpServer::TotalHits() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& [k, v] : hits_) n += v;
  return n;
}

size_t HttpServer::Connections() const {
  std::lock_guard lock(mutex_);
  return client_ports_.size();
}

// Returns a copy, because a reference into the map would be read after the lock is gone.
httplib::Headers HttpServer::LastHeaders(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = last_headers_.find(path);
  return it == last_headers_.end() ? httplib::Headers{} : it->second;
}

}  // namespace kt::test
