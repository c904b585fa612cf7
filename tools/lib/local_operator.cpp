#include "tools/lib/local_operator.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <httplib.h>
#include "platform/sockets/host.h"
#include <nlohmann/json.hpp>

namespace kt::tools {

namespace fs = std::filesystem;

LocalOperator::LocalOperator(OperatorOptions options) : options_(std::move(options)) {}

LocalOperator::~LocalOperator() { Stop(); }

std::vector<std::string> LocalOperator::StoreVersions(const fs::path& store) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store, ec)) {
    std::string name = e.path().filename().string();
    if (e.is_directory() && name.size() > 1 && name[0] == 'v') out.push_back(name.substr(1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string LocalOperator::Url() const {
  if (!options_.public_url.empty()) {
    std::string u = options_.public_url;
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  }
  return ListenUrl();
}

std::string LocalOperator::ListenUrl() const {
  std::string host = options_.host;
  // A wildcard bind is reachable on loopback at least.
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_);
}

std::string LocalOperator::GameHost() const {
  std::string host = kt::HostLiteral(options_.host);
  if (host == "0.0.0.0" || host == "localhost") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

std::string LocalOperator::StoreUrl() const { return Url() + options_.store_mount; }

std::vector<ServedFile> LocalOperator::ServedFiles() const {
  std::lock_guard lock(mutex_);
  return served_;
}

void LocalOperator::Start() {
  if (server_) return;
  if (options_.key.empty()) throw OperatorError("no private key given (--key-file, KT_SERVE_KEY or --key): the boot check compares it with the player's");
  if (!fs::is_directory(options_.store)) throw OperatorError("store folder " + options_.store.string() + " not found: run `kt publish` first");
  if (options_.store_mount.empty() || options_.store_mount[0] != '/' || options_.store_mount == "/")
    throw OperatorError("store mount \"" + options_.store_mount + "\" must be a path such as /store");
  if (!options_.suffix.empty() && options_.suffix[0] != '/')
    throw OperatorError("suffix \"" + options_.suffix + "\" must start with \"/\"");

  auto server = std::make_unique<httplib::Server>();
  // Address reuse for quick restarts, but not the library's default port
  // sharing: a second operator on a taken port must fail, not split the traffic.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const std::string key = options_.key;
  const std::string version = options_.version;
  server->Get("/mobile" + options_.suffix + "/bootstrap.php", [this, key, version](const httplib::Request& req,
                                                                                    httplib::Response& res) {
    ++boot_requests_;
    nlohmann::json reply{{"version", version.empty() ? req.get_param_value("version") : version}, {"private_key", key}};
    res.set_content(reply.dump(), "application/json");
  });
  if (options_.game_server) {
    game_.reset();
    // The game server takes the family of the operator's address.
    WarServerOptions game_options = options_.game;
    game_options.host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
    auto game = std::make_unique<WarGameServer>(game_options);
    try {
      game->Start();
    } catch (const std::exception& e) {
      throw OperatorError(e.what());
    }
    game_ = std::move(game);
  }
  server->Get(options_.suffix + "/flash_connection.php", [this](const httplib::Request&, httplib::Response& res) {
    ++list_requests_;
    nlohmann::json reply{{"link", StoreUrl()}};
    if (game_)
      reply["gameServer"] = {{"host", GameHost()},
                             {"port", game_->Port()},
                             {"zone", game_->Zone()},
                             {"session", Url() + options_.suffix + "/game_session.php"}};
    res.set_content(reply.dump(), "application/json");
  });
  if (game_) {
    server->Get(options_.suffix + "/game_session.php", [this](const httplib::Request&, httplib::Response& res) {
      auto id = game_->IssueIdentity();
      if (!id) {
        res.status = 503;
        res.set_content(R"({"error": "every account of the local game server is handed out"})", "application/json");
        return;
      }
      res.set_content(nlohmann::json{{"user", id->first}, {"token", id->second}}.dump(), "application/json");
    });
  }
  if (!server->set_mount_point(options_.store_mount, options_.store.string()))
    throw OperatorError("cannot serve " + options_.store.string());
  const std::string prefix = options_.store_mount + "/";
  server->set_logger([this, prefix](const httplib::Request& req, const httplib::Response& res) {
    if (req.path.starts_with(prefix)) {
      std::lock_guard lock(mutex_);
      served_.push_back({req.path.substr(prefix.size()), res.status});
    }
    // The path only: the boot reply carries the key, and bodies are never logged.
    if (request_log_) request_log_(req.method + " " + req.path + " " + std::to_string(res.status));
  });

  if (options_.port == 0) {
    port_ = server->bind_to_any_port(options_.host);
  } else {
    port_ = server->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    port_ = 0;
    game_.reset();
    throw OperatorError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                        " (in use, or not an address of this machine); choose another with --port/--host");
  }
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // The loop marks itself running only once it begins; a stop() before that
  // would be lost, so do not return before it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) {
    Stop();
    throw OperatorError("the operator's server loop did not start");
  }
}

void LocalOperator::Stop() {
  if (server_) {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  // Stopped but kept: its books stay readable after the operator stops.
  if (game_) game_->Stop();
}

}  // namespace kt::tools
