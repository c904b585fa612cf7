// `kt serve`: a local operator for development.
//
//   GET /mobile<suffix>/bootstrap.php      {"version": ..., "private_key": <key>}
//   GET <suffix>/flash_connection.php      {"link": "<this server><store mount>"}
//   GET <store mount>/...                  the store folder, as any static server
//
// With a game server (OperatorOptions::game_server) it also runs the 2X table
// server of tools/lib/war_game_server.h; the connection list then announces it
// as "gameServer": {"host", "port", "zone", "session"}, and
//   POST <suffix>/game_session.php user=..&password=..   {"user": ..., "token": ...}
// hands an account's game-server token to whoever sends the account with its
// password (OperatorOptions::game.accounts: a development login). Anything
// else is refused with {"error": ...}: 405 for another method, 401 for no,
// unknown or wrong credentials.
//
// Binds to 127.0.0.1 unless told otherwise. The HTTP side is asynchronous
// (Boost.Beast on two threads of its own), so slow clients cost a socket each,
// never a thread: a request's headers must arrive within HttpLimits::header_timeout,
// its body within read_timeout, and every write of a reply must make progress
// within write_timeout. A body over body_limit is answered 413 before it is read.
// Store files are served only when their real path lies inside the store (a
// link that leads out of it is 404). Start() returns once the socket is bound,
// Stop() (or destruction) joins the threads. The counters are safe to read from
// any thread. The key goes out in the boot reply only: it is never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/lib/war_game_server.h"

namespace kt::tools {

struct OperatorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpLimits {
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  size_t body_limit = size_t{1} << 20;
  size_t max_connections = 2048;
};

struct OperatorOptions {
  std::filesystem::path store;
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string key;  // the build's private key
  std::string suffix;  // KTNetworkSettings.surfixWebServerUrl, e.g. "/sfx" or ""
  std::string store_mount = "/store";
  // The "version" of the boot reply; empty: the version the client sent.
  std::string version;
  // Base address the clients reach this server at; empty: http://<host>:<port>.
  std::string public_url;
  // Runs the table game server beside the operator.
  bool game_server = false;
  WarServerOptions game;
  HttpLimits http;
};

// A store file the operator answered, in order.
struct ServedFile {
  std::string path;  // below the store mount, e.g. "v1.0/Android/coredatas/system.json"
  int status = 0;
};

class LocalOperator {
 public:
  explicit LocalOperator(OperatorOptions options);
  ~LocalOperator();
  LocalOperator(const LocalOperator&) = delete;
  LocalOperator& operator=(const LocalOperator&) = delete;

  // Binds and starts serving; throws OperatorError (store missing, no key,
  // address in use ...).
  void Start();
  void Stop();

  int Port() const { return port_; }
  // The API address for KTNetworkSettings.listWebServerUrl (no trailing "/").
  std::string Url() const;
  // Where this server really listens, http://<host>:<port>, whatever --public-url announces.
  std::string ListenUrl() const;
  // The "link" of the connection list: the content root clients fetch from.
  std::string StoreUrl() const;
  // The game server's address as the connection list announces it (a wildcard
  // bind announced as loopback of its family).
  std::string GameHost() const;

  int BootRequests() const { return boot_requests_.load(); }
  int ConnectionListRequests() const { return list_requests_.load(); }
  std::vector<ServedFile> ServedFiles() const;
  // One line per request ("GET /path 200"); set before Start().
  void SetRequestLog(std::function<void(const std::string&)> log) { request_log_ = std::move(log); }

  // The versions the store holds ("1.0" for <store>/v1.0).
  static std::vector<std::string> StoreVersions(const std::filesystem::path& store);

  // The game server of an operator started with one (kept, stopped, after Stop), else null.
  WarGameServer* GameServer() const { return game_.get(); }

 private:
  struct Http;
  struct Reply;
  Reply Answer(const std::string& method, const std::string& target, const std::string& body,
               const std::string& content_type);
  void Served(const std::string& method, const std::string& path, int status);

  OperatorOptions options_;
  std::unique_ptr<Http> http_;
  int port_ = 0;
  std::atomic<int> boot_requests_{0}, list_requests_{0};
  mutable std::mutex mutex_;
  std::vector<ServedFile> served_;
  std::function<void(const std::string&)> request_log_;
  std::unique_ptr<WarGameServer> game_;
};

}  // namespace kt::tools
