// kt serve's HTTP side: one acceptor, one coroutine per connection that reads
// top to bottom (headers with their deadline, the body with its own, the
// reply with a deadline per write), and Answer(), which knows the routes.
#include "tools/lib/local_operator.h"

#include <utility>  // before asio (g++ 12, C++20)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "content/kt_asset_loader_manager.h"
#include "platform/sockets/host.h"

namespace kt::tools {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kStoreVersionsHeader = AssetManager::KTAssetLoaderManager::STORE_VERSIONS_HEADER;

// What Answer() makes of a request: a text, or a store file (whole, or the
// bytes of one range read into `text`).
struct LocalOperator::Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string text;
  fs::path file;  // non-empty: send this file whole
  std::string content_range;
  std::string store_versions;  // a 404 for a version the store lacks: the versions it has
};

struct LocalOperator::Http {
  explicit Http(LocalOperator& o) : op(o) {}
  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(tcp::socket socket);

  LocalOperator& op;
  // Declared before the context: the connections' frames, destroyed with it, count down here.
  std::atomic<size_t> connections{0};
  asio::io_context ctx{2};
  tcp::acceptor acceptor{ctx};
  std::vector<std::thread> threads;
};

namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; none when an escape is broken or yields a NUL.
std::optional<std::string> Decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = FromHex(s[i + 1]), lo = FromHex(s[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of `name` in a query or form text ("" when absent).
std::string Param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (Decode(pair.substr(0, eq), true).value_or("") == name)
      return eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1), true).value_or("");
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// A field of a request body: a multipart form (what the player's web layer
// posts), a urlencoded form (curl -d) or a JSON object; "" when absent.
std::string FormField(const std::string& body, const std::string& content_type, std::string_view name) {
  const std::string type = content_type.substr(0, content_type.find(';'));
  if (type == "application/json") {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains(name) && j[name].is_string()) return j[name].get<std::string>();
    return {};
  }
  if (type != "multipart/form-data") return Param(body, name);
  size_t b = content_type.find("boundary=");
  if (b == std::string::npos) return {};
  std::string boundary = content_type.substr(b + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() > 1 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return {};
  const std::string delimiter = "--" + boundary;
  for (size_t at = body.find(delimiter); at != std::string::npos;) {
    const size_t head = at + delimiter.size();
    const size_t head_end = body.find("\r\n\r\n", head);
    if (head_end == std::string::npos) break;
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    const std::string_view headers(body.data() + head, head_end - head);
    if (headers.find("name=\"" + std::string(name) + "\"") != std::string_view::npos)
      return body.substr(head_end + 4, next - head_end - 4);
    at = next + 2;
  }
  return {};
}

std::string ContentType(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against a size; none for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> OneRange(std::string_view spec, std::uint64_t size) {
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoull(std::string(t));
  };
  auto first = number(spec.substr(0, dash)), last = number(spec.substr(dash + 1));
  if (!first && !last) return std::nullopt;
  if (!first) {  // the last n bytes
    if (*last == 0 || size == 0) return std::nullopt;
    return std::pair{size - std::min(*last, size), size - 1};
  }
  if (*first >= size) return std::nullopt;
  std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  if (end < *first) return std::nullopt;
  return std::pair{*first, end};
}

// Ranges are read into memory; larger ones are answered with the whole file.
constexpr std::uint64_t kMaxRangeInMemory = 16u << 20;
// More ranges than a delta fetch asks for at once get the whole file, so a
// request cannot make the answer many times the file.
constexpr size_t kMaxRanges = 16;

// Every range of a "bytes=" header, in the order asked; none (the whole file
// answers) when one of them is malformed or unsatisfiable, or they are too many
// or too much together.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Ranges(std::string_view header, std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (!header.starts_with("bytes=")) return out;
  header.remove_prefix(6);
  std::uint64_t total = 0;
  for (;;) {
    size_t comma = header.find(',');
    std::string_view spec = header.substr(0, comma);
    while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
    auto range = OneRange(spec, size);
    if (!range || out.size() == kMaxRanges) return {};
    total += range->second - range->first + 1;
    if (total > kMaxRangeInMemory) return {};
    out.push_back(*range);
    if (comma == std::string_view::npos) return out;
    header.remove_prefix(comma + 1);
  }
}

template <typename Stream, typename Message>
asio::awaitable<bool> WriteWithProgress(Stream& stream, Message& message, std::chrono::milliseconds timeout) {
  http::serializer<false, typename Message::body_type> sr(message);
  while (!sr.is_done()) {
    stream.expires_after(timeout);
    auto [ec, n] = co_await http::async_write_some(stream, sr, kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> LocalOperator::Http::Accept() {
  int backoff_ms = 0;
  for (;;) {
    // Each connection on a strand of its own: two threads run the context, and
    // a stream's deadline fires on its executor while a read or write may be
    // completing on the other thread.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ctx), kTuple);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors, or the peer left: wait a little and go on
      backoff_ms = std::min(1000, std::max(10, backoff_ms * 2));
      asio::steady_timer t(ctx, std::chrono::milliseconds(backoff_ms));
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff_ms = 0;
    if (connections.load() >= op.options_.http.max_connections) continue;  // closed as it goes
    ++connections;
    auto strand = socket.get_executor();
    asio::co_spawn(strand, Serve(tcp::socket(std::move(socket))), asio::detached);
  }
}

asio::awaitable<void> LocalOperator::Http::Serve(tcp::socket socket) {
  struct Count {
    std::atomic<size_t>& n;
    ~Count() { --n; }
  } count{connections};
  const HttpLimits& limits = op.options_.http;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(limits.body_limit);
    stream.expires_after(limits.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof) break;
    std::string method, target;
    // The parser refuses a declared length over the bound with the headers.
    bool too_big = ec == http::error::body_limit, bad = ec && !too_big;
    if (!bad && !too_big) {
      method = std::string(parser.get().method_string());
      target = std::string(parser.get().target());
      // Refused before a byte of it is read.
      too_big = parser.content_length() && *parser.content_length() > limits.body_limit;
      if (!too_big && !parser.is_done()) {
        stream.expires_after(limits.read_timeout);
        auto [ec2, n2] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (ec2 == http::error::body_limit) too_big = true;
        else if (ec2) break;
      }
    }
    const unsigned version = bad || too_big ? 11 : parser.get().version();
    const bool keep_alive = !bad && !too_big && parser.get().keep_alive();
    Reply reply;
    if (bad) {
      reply.status = 400;
      reply.content_type = "text/plain; charset=utf-8";
      reply.text = "malformed request\n";
    } else if (too_big) {
      reply.status = 413;
      reply.content_type = "text/plain; charset=utf-8";
      reply.text = "request body over " + std::to_string(limits.body_limit) + " bytes\n";
    } else {
      reply = op.Answer(method, target, parser.get().body(), std::string(parser.get()[http::field::content_type]));
    }
    const bool head = method == "HEAD";
    bool ok = true;
    const std::string path = target.substr(0, target.find('?'));
    if (!reply.file.empty()) {
      http::file_body::value_type file;
      error_code fec;
      file.open(reply.file.c_str(), beast::file_mode::scan, fec);
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
      if (!fec && !bad) {
        auto it = parser.get().find(http::field::range);
        if (it != parser.get().end()) ranges = Ranges(std::string_view(it->value().data(), it->value().size()), file.size());
      }
      if (fec) {
        reply = Reply{404, "text/plain; charset=utf-8", "not found\n", {}, {}, {}};
      } else if (!ranges.empty()) {
        const std::uint64_t size = file.size();
        auto content_range = [size](const std::pair<std::uint64_t, std::uint64_t>& r) {
          return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.second) + "/" + std::to_string(size);
        };
        // One range is the body itself; several go as multipart/byteranges.
        // A new boundary each answer, so no file can hold it by design.
        const std::string kBoundary = [] {
          static thread_local std::mt19937_64 random{std::random_device{}()};
          char b[40];
          std::snprintf(b, sizeof b, "kt-%016llx", static_cast<unsigned long long>(random()));
          return std::string(b);
        }();
        std::string body;
        bool read_ok = true;
        for (const auto& r : ranges) {
          if (ranges.size() > 1) {
            body += "--";
            body += kBoundary;
            body += "\r\nContent-Type: " + reply.content_type + "\r\nContent-Range: " + content_range(r) + "\r\n\r\n";
          }
          const size_t at = body.size(), length = static_cast<size_t>(r.second - r.first + 1);
          body.resize(at + length);
          file.file().seek(r.first, fec);
          const size_t got = fec ? 0 : file.file().read(body.data() + at, length, fec);
          if (fec || got != length) {
            read_ok = false;
            break;
          }
          if (ranges.size() > 1) body += "\r\n";
        }
        if (!read_ok) {
          reply = Reply{500, "text/plain; charset=utf-8", "cannot read the file\n", {}, {}, {}};
        } else {
          reply.status = 206;
          if (ranges.size() > 1) {
            body += "--";
            body += kBoundary;
            body += "--\r\n";
            reply.content_type = "multipart/byteranges; boundary=" + kBoundary;
          } else {
            reply.content_range = content_range(ranges.front());
          }
          reply.text = std::move(body);
        }
        reply.file.clear();
      } else {
        http::response<http::file_body> res{http::status::ok, version};
        res.set(http::field::content_type, reply.content_type);
        res.set(http::field::accept_ranges, "bytes");
        res.keep_alive(keep_alive);
        res.body() = std::move(file);
        res.prepare_payload();
        op.Served(method, path, 200);
        if (head) {
          http::response<http::empty_body> hres{http::status::ok, version};
          hres.base() = res.base();
          ok = co_await WriteWithProgress(stream, hres, limits.write_timeout);
        } else {
          ok = co_await WriteWithProgress(stream, res, limits.write_timeout);
        }
        if (!ok || !keep_alive) break;
        continue;
      }
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::content_type, reply.content_type);
    if (!reply.content_range.empty()) res.set(http::field::content_range, reply.content_range);
    if (!reply.store_versions.empty()) res.set(kStoreVersionsHeader, reply.store_versions);
    res.keep_alive(keep_alive);
    res.body() = std::move(reply.text);
    res.prepare_payload();
    if (head) res.body().clear();
    op.Served(bad ? "?" : method, bad ? "?" : path, reply.status);
    ok = co_await WriteWithProgress(stream, res, limits.write_timeout);
    if (!ok || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

LocalOperator::LocalOperator(OperatorOptions options) : options_(std::move(options)) {}

LocalOperator::~LocalOperator() { Stop(); }

std::vector<std::string> LocalOperator::StoreVersions(const fs::path& store) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a store that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(store, ec)) {
    std::string name = e.path().filename().string();
    // A folder "v1.0" gives "1.0"; plain files and a folder named just "v" are passed over.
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
  std::string host = kt::HostLiteral(options_.host);
  // A wildcard bind is reachable on loopback at least.
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + kt::HostForUrl(host) + ":" + std::to_string(port_);
}

std::string LocalOperator::GameHost() const {
  std::string host = kt::HostLiteral(options_.host);
  if (host == "0.0.0.0" || host == "localhost") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

std::string LocalOperator::StoreUrl() const { return Url() + options_.store_mount; }

std::vector<ServedFile> LocalOperator::ServedFiles() const {
  // The copy is made under the lock, since the request logger may be appending on a server thread.
  std::lock_guard lock(mutex_);
  return served_;
}

void LocalOperator::Served(const std::string& method, const std::string& path, int status) {
  const std::string prefix = options_.store_mount + "/";
  std::lock_guard lock(mutex_);
  if (path.starts_with(prefix)) served_.push_back({path.substr(prefix.size()), status});
  // The path only: the boot reply carries the key, and bodies are never logged.
  if (request_log_) request_log_(method + " " + path + " " + std::to_string(status));
}

LocalOperator::Reply LocalOperator::Answer(const std::string& method, const std::string& target,
                                           const std::string& body, const std::string& content_type) {
  Reply r;
  const size_t q = target.find('?');
  const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  auto decoded = Decode(std::string_view(target).substr(0, q), false);
  auto fail = [&](int status, std::string message) {
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.text = std::move(message) + "\n";
    return r;
  };
  if (!decoded) return fail(400, "malformed path");
  const std::string& path = *decoded;
  const bool get = method == "GET" || method == "HEAD";

  if (path == "/mobile" + options_.suffix + "/bootstrap.php" && get) {
    ++boot_requests_;
    nlohmann::json reply{{"version", options_.version.empty() ? Param(query, "version") : options_.version},
                         {"private_key", options_.key}};
    r.text = reply.dump();
    return r;
  }
  if (path == options_.suffix + "/flash_connection.php" && get) {
    ++list_requests_;
    nlohmann::json reply{{"link", StoreUrl()}};
    if (game_)
      reply["gameServer"] = {{"host", GameHost()},
                             {"port", game_->Port()},
                             {"zone", game_->Zone()},
                             {"session", Url() + options_.suffix + "/game_session.php"}};
    r.text = reply.dump();
    return r;
  }
  if (game_ && path == options_.suffix + "/game_session.php") {
    // Credentials travel in a POST body only: a query string ends up in logs.
    auto refuse = [&](int status, const std::string& why) {
      r.status = status;
      r.text = nlohmann::json{{"error", why}}.dump();
      return r;
    };
    if (method != "POST") return refuse(405, "send the account's \"user\" and \"password\" as a POST form");
    const std::string user = FormField(body, content_type, "user"), password = FormField(body, content_type, "password");
    if (user.empty() || password.empty())
      return refuse(401, "no credentials: send the account's \"user\" and \"password\" as a POST form");
    auto token = game_->Token(user, password);
    if (!token) return refuse(401, "no account \"" + user + "\" with that password");
    r.text = nlohmann::json{{"user", user}, {"token", *token}}.dump();
    return r;
  }
  const std::string mount = options_.store_mount + "/";
  if (!path.starts_with(mount)) return fail(404, "not found");
  if (!get) return fail(405, "the store is read-only: GET or HEAD");
  const std::string rel = path.substr(mount.size());
  // A player asking for a content version this store does not hold hears which it does.
  if (rel.starts_with("v") && rel.find('/') != std::string::npos) {
    const std::string version = rel.substr(1, rel.find('/') - 1);
    std::error_code vec;
    if (!version.empty() && !fs::is_directory(options_.store / ("v" + version), vec)) {
      const auto versions = StoreVersions(options_.store);
      std::string list;
      for (const auto& v : versions) list += (list.empty() ? "" : ", ") + v;
      fail(404, "no content version " + version + " in this store; it has " + (list.empty() ? "none" : list));
      r.store_versions = list.empty() ? "none" : list;
      return r;
    }
  }
  // Only a file whose real path (links followed) lies inside the store.
  std::error_code ec;
  const fs::path root = fs::canonical(options_.store, ec);
  if (ec) return fail(404, "not found");
  const fs::path real = fs::canonical(root / fs::path(rel).relative_path(), ec);
  if (ec || !fs::is_regular_file(real, ec)) return fail(404, "not found");
  auto [a, b] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (a != root.end() || b == real.end()) return fail(404, "not found");
  r.content_type = ContentType(real);
  r.file = real;
  return r;
}

void LocalOperator::Start() {
  if (http_) return;
  if (options_.key.empty()) throw OperatorError("no private key given (--key-file, KT_SERVE_KEY or --key): the boot check compares it with the player's");
  if (!fs::is_directory(options_.store)) throw OperatorError("store folder " + options_.store.string() + " not found: run `kt publish` first");
  if (options_.store_mount.empty() || options_.store_mount[0] != '/' || options_.store_mount == "/")
    throw OperatorError("store mount \"" + options_.store_mount + "\" must be a path such as /store");
  if (!options_.suffix.empty() && options_.suffix[0] != '/')
    throw OperatorError("suffix \"" + options_.suffix + "\" must start with \"/\"");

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

  auto h = std::make_unique<Http>(*this);
  try {
    std::string host = kt::HostLiteral(options_.host);
    if (host == "localhost") host = "127.0.0.1";
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<std::uint16_t>(options_.port));
    h->acceptor.open(ep.protocol());
    // Address reuse for quick restarts, but no port sharing: a second operator
    // on a taken port must fail, not split the traffic.
    h->acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (ep.address().is_v6() && ep.address().is_unspecified()) h->acceptor.set_option(asio::ip::v6_only(false));
    h->acceptor.bind(ep);
    h->acceptor.listen();
    port_ = h->acceptor.local_endpoint().port();
  } catch (const std::exception&) {
    port_ = 0;
    game_.reset();
    throw OperatorError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                        " (in use, or not an address of this machine); choose another with --port/--host");
  }

  asio::co_spawn(h->ctx, h->Accept(), asio::detached);
  for (int i = 0; i < 2; ++i) h->threads.emplace_back([ctx = &h->ctx] { ctx->run(); });
  http_ = std::move(h);
}

void LocalOperator::Stop() {
  if (http_) {
    asio::post(http_->ctx, [h = http_.get()] {
      error_code ignored;
      h->acceptor.close(ignored);
    });
    http_->ctx.stop();
    for (auto& t : http_->threads)
      if (t.joinable()) t.join();
    http_.reset();
  }
  // Stopped but kept: its books stay readable after the operator stops.
  if (game_) game_->Stop();
}

}  // namespace kt::tools
