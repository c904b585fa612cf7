// Engine.IO's HTTP long-polling transport on Beast HTTP, written as asio
// coroutines on NetLoop's context: one loop holds the GET the server answers
// when it has packets, another posts what the manager sends. Each loop owns a
// kept-alive HTTP/1.1 connection of its own, since a held GET would block a
// POST queued behind it.
//
// The session outlives its PollingTransport while a request is in flight
// (every coroutine holds it); the transport detaches itself on destruction, so
// nothing reaches a dead owner.
#include <utility>  // must precede asio with g++ 12 in C++20 (std::exchange)

#include "platform/websocket/engineio_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <deque>
#include <random>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/engine/log.h"
#include "platform/sockets/net_loop.h"
#include "platform/websocket/socketio_packet.h"
#include "platform/websocket/tls.h"
#include "platform/websocket/uri.h"

namespace kt::engineio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::use_awaitable;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// --- base64 ----------------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(const std::vector<std::uint8_t>& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = data[i] << 16;
    if (rest == 2) n |= data[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t n = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!at) return std::nullopt;
    n = (n << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(n >> bits));
    }
  }
  if (pad > 2 || bits >= 6) return std::nullopt;
  return out;
}

// --- HTTP connections --------------------------------------------------------------

namespace {

// A failure told in words (the transport's error text).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxBody = 64u << 20;

class Channel {
 public:
  virtual ~Channel() = default;
  // One request and its response over the kept connection (connecting first
  // when there is none). Throws Failure.
  virtual asio::awaitable<Response> Exchange(Request& request, std::chrono::milliseconds timeout) = 0;
  virtual void Abort() = 0;
};

template <bool Tls>
class StreamChannel final : public Channel {
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  StreamChannel(const Uri& uri, asio::ssl::context& ssl) : uri_(uri), ssl_(ssl) {}

  asio::awaitable<Response> Exchange(Request& request, std::chrono::milliseconds timeout) override {
    for (int attempt = 0;; ++attempt) {
      bool reused = stream_.has_value();
      if (!stream_) co_await Connect();
      std::optional<error_code> failed;
      try {
        auto& lowest = beast::get_lowest_layer(*stream_);
        if (timeout.count() > 0)
          lowest.expires_after(timeout);
        else
          lowest.expires_never();
        co_await http::async_write(*stream_, request, use_awaitable);
        http::response_parser<http::string_body> parser;
        parser.body_limit(kMaxBody);
        co_await http::async_read(*stream_, buffer_, parser, use_awaitable);
        Response response = parser.release();
        if (!response.keep_alive()) Drop();
        co_return response;
      } catch (const boost::system::system_error& e) {
        failed = e.code();
      }
      Drop();
      // A kept-alive connection the server has meanwhile closed: once more on a new one.
      if (reused && attempt == 0 && !aborted_) continue;
      if (*failed == beast::error::timeout)
        throw Failure("no answer from " + uri_.ToString() + " within " + std::to_string(timeout.count()) + " ms");
      throw Failure("connection to " + uri_.ToString() + " lost: " + failed->message());
    }
  }

  void Abort() override {
    aborted_ = true;
    if (stream_) {
      error_code ignored;
      beast::get_lowest_layer(*stream_).socket().close(ignored);
    }
  }

 private:
  std::string Where() const {
    return (uri_.IsIpv6() ? "[" + uri_.host + "]" : uri_.host) + ":" + std::to_string(uri_.port);
  }

  void Drop() {
    if (!stream_) return;
    error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
    stream_.reset();
    buffer_.clear();
  }

  asio::awaitable<void> Connect() {
    if (aborted_) throw Failure("closed");
    if constexpr (Tls)
      stream_.emplace(NetLoop::Context(), ssl_);
    else
      stream_.emplace(NetLoop::Context());
    auto& lowest = beast::get_lowest_layer(*stream_);
    std::optional<std::string> failure;
    try {
      error_code not_an_address;
      auto address = asio::ip::make_address(uri_.host, not_an_address);
      if (!not_an_address) {
        co_await lowest.async_connect(tcp::endpoint(address, uri_.port), use_awaitable);
      } else {
        tcp::resolver resolver(NetLoop::Context());
        auto results = co_await resolver.async_resolve(uri_.host, std::to_string(uri_.port), use_awaitable);
        co_await lowest.async_connect(results, use_awaitable);
      }
    } catch (const boost::system::system_error& e) {
      failure = "cannot connect to " + Where() + ": " + e.code().message();
    }
    if (failure) {
      stream_.reset();
      throw Failure(*failure);
    }
    if constexpr (Tls) {
      std::string error;
      if (!tls::Prepare(stream_->native_handle(), uri_.host, &error)) {
        stream_.reset();
        throw Failure(error);
      }
      auto verdict = std::make_shared<tls::Verdict>();
      stream_->set_verify_mode(asio::ssl::verify_peer);
      stream_->set_verify_callback(tls::Verifier(uri_.host, verdict));
      try {
        co_await stream_->async_handshake(asio::ssl::stream_base::client, use_awaitable);
      } catch (const boost::system::system_error& e) {
        failure = "TLS handshake with " + uri_.host + " failed: " + tls::Describe(*verdict, uri_.host, e.code().message());
      }
      if (failure) {
        stream_.reset();
        throw Failure(*failure);
      }
    }
  }

  Uri uri_;
  asio::ssl::context& ssl_;
  std::optional<Stream> stream_;
  beast::flat_buffer buffer_;
  bool aborted_ = false;
};

}  // namespace

// --- the session ---------------------------------------------------------------------

// A throwing handler is logged where the transport calls out, so the loops
// that called it go on (an exception would end the coroutine, and polling).
constexpr std::string_view kWhere = "in a Socket.IO handler";

class PollingTransport::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(PollingTransport* owner, std::string url, WebSocketOptions options)
      : owner_(owner), url_(std::move(url)), options_(std::move(options)) {}

  void Start() {
    std::string error;
    auto uri = Uri::Parse(url_, &error);
    if (uri && uri->scheme != "http" && uri->scheme != "https")
      error = "unsupported scheme \"" + uri->scheme + "\" for polling: use http or https";
    if (!error.empty()) return FailSoon(error);
    uri_ = *uri;
    tls_ = uri_.scheme == "https";
    if (tls_) {
      if (auto failure = tls::Configure(ssl_, options_.ca_file)) return FailSoon(*failure);
    }
    get_ = MakeChannel();
    post_ = MakeChannel();
    asio::co_spawn(NetLoop::Context(), Poll(shared_from_this()), asio::detached);
  }

  bool Enqueue(std::string packet) {
    if (closed_ || sid_.empty()) return false;
    outbox_.push_back(std::move(packet));
    if (!posting_ && !pausing_) {
      posting_ = true;
      asio::co_spawn(NetLoop::Context(), Post(shared_from_this()), asio::detached);
    }
    return true;
  }

  void SetMaxPayload(std::size_t bytes) { max_payload_ = bytes; }

  void Pause(std::function<void()> paused) {
    if (closed_) return;
    pausing_ = true;
    paused_ = std::move(paused);
    asio::post(NetLoop::Context(), [self = shared_from_this()] { self->MaybePaused(); });
  }

  std::vector<std::string> TakeQueued() {
    std::vector<std::string> out(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    return out;
  }

  // The manager is done with the session: say goodbye to the server (a close
  // packet after whatever is still queued, as the protocol asks) and stop.
  void Close() {
    if (closed_) return;
    closed_ = true;
    // The held GET stays until the goodbye is through: a GET cut short is an
    // error to the server, which would end the session before reading it.
    if (sid_.empty() || failed_) return Abort();
    goodbye_ = true;
    if (!posting_) {
      posting_ = true;
      asio::co_spawn(NetLoop::Context(), Post(shared_from_this()), asio::detached);
    }
  }

  // The owner is gone. After Close() the goodbye still goes out; otherwise
  // (dropped, or replaced by the upgrade, when the session lives on over
  // WebSocket) stop without a word to the server.
  void Abandon() {
    owner_ = nullptr;
    if (closed_) return;
    closed_ = true;
    abandoned_ = true;
    Abort();
  }

 private:
  std::unique_ptr<Channel> MakeChannel() {
    if (tls_) return std::make_unique<StreamChannel<true>>(uri_, ssl_);
    return std::make_unique<StreamChannel<false>>(uri_, ssl_);
  }

  void Abort() {
    if (get_) get_->Abort();
    if (post_) post_->Abort();
  }

  void FailSoon(std::string error) {
    asio::post(NetLoop::Context(), [self = shared_from_this(), error = std::move(error)] { self->Fail(error); });
  }

  void Fail(const std::string& error) {
    if (closed_) return;
    closed_ = true;
    failed_ = true;
    Abort();
    if (!owner_ || !owner_->on_close) return;
    auto done = owner_->on_close;  // the owner may go away inside
    CallLogged([&] { done(error); }, kWhere);
  }

  std::string Target() {
    std::string target = uri_.path.empty() ? "/" : uri_.path;
    target += '?';
    target += uri_.query;
    target += "&t=" + CacheBuster();
    if (!sid_.empty()) target += "&sid=" + sid_;
    return target;
  }

  // Unique per request, so that no cache between us and the server answers.
  std::string CacheBuster() {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint64_t n = (++requests_ << 20) ^ seed_;
    std::string out;
    do {
      out.push_back(kDigits[n % 36]);
      n /= 36;
    } while (n);
    return out;
  }

  void Fill(Request& request) {
    request.set(http::field::host, uri_.Authority());
    request.set(http::field::user_agent, "ktshell");
    for (auto& [name, value] : options_.headers) request.set(name, value);
    if (!cookies_.empty()) {
      std::string cookie;
      for (auto& c : cookies_) cookie += (cookie.empty() ? "" : "; ") + c;
      request.set(http::field::cookie, cookie);
    }
  }

  // The server's answer: 200 or its error ({"code":N,"message":...}) in words.
  void Check(const Response& response) {
    for (auto it = response.find(http::field::set_cookie); it != response.end() && it->name() == http::field::set_cookie;
         ++it) {
      std::string text(it->value());
      std::string pair = text.substr(0, text.find(';'));
      std::string name = pair.substr(0, pair.find('='));
      std::erase_if(cookies_, [&](const std::string& c) { return c.substr(0, c.find('=')) == name; });
      if (!name.empty()) cookies_.push_back(pair);
    }
    if (response.result_int() == 200) return;
    std::string why;
    auto body = nlohmann::json::parse(response.body(), nullptr, false);
    if (body.is_object() && body.contains("message") && body["message"].is_string())
      why = " (" + body["message"].get<std::string>() + ")";
    throw Failure("the server at " + uri_.ToString() + " answered HTTP " + std::to_string(response.result_int()) + " " +
                  std::string(response.reason()) + why);
  }

  // Hands each packet of a payload to the owner; false once the owner is gone
  // or the session closed.
  bool Deliver(const std::string& payload) {
    std::size_t start = 0;
    while (start <= payload.size()) {
      std::size_t end = payload.find('\x1e', start);
      if (end == std::string::npos) end = payload.size();
      std::string packet = payload.substr(start, end - start);
      start = end + 1;
      if (packet.empty()) continue;
      if (!owner_ || closed_) return false;
      if (packet[0] == 'b') {
        auto data = Base64Decode(std::string_view(packet).substr(1));
        if (!data) {
          Fail("the server at " + uri_.ToString() + " sent binary data that is not base64");
          return false;
        }
        if (auto f = owner_->on_binary) CallLogged([&] { f(*data); }, kWhere);
      } else {
        if (sid_.empty() && packet[0] == '0') {
          auto open = nlohmann::json::parse(packet.substr(1), nullptr, false);
          if (open.is_object() && open.contains("sid") && open["sid"].is_string()) sid_ = open["sid"].get<std::string>();
        }
        if (auto f = owner_->on_text) CallLogged([&] { f(packet); }, kWhere);
      }
    }
    return owner_ && !closed_;
  }

  static asio::awaitable<void> Poll(std::shared_ptr<Session> self) { co_await self->PollLoop(); }
  static asio::awaitable<void> Post(std::shared_ptr<Session> self) { co_await self->PostLoop(); }
  asio::awaitable<void> PollLoop() {
    polling_ = true;
    std::optional<std::string> failure;
    try {
      while (!closed_ && !pausing_) {
        Request request{http::verb::get, Target(), 11};
        Fill(request);
        Response response = co_await get_->Exchange(request, std::chrono::milliseconds(0));
        if (closed_) break;
        Check(response);
        if (sid_.empty() && !response.body().empty() && response.body()[0] != '0')
          throw Failure("the server at " + uri_.ToString() + " did not open an Engine.IO session");
        if (!Deliver(response.body())) break;
      }
    } catch (const Failure& f) {
      failure = f.what();
    }
    polling_ = false;
    if (failure) {
      Fail(*failure);
      co_return;
    }
    MaybePaused();
  }

  asio::awaitable<void> PostLoop() {
    std::optional<std::string> failure;
    try {
      // Once closed, what was queued and then the goodbye go out. The goodbye
      // travels alone: the server reads a close packet at once, but hands the
      // messages before it in the same body to the application a tick later,
      // so a DISCONNECT batched with it would be lost.
      while (!abandoned_ && !failed_ && (!outbox_.empty() || (closed_ && goodbye_)) && (closed_ || !pausing_)) {
        Request request{http::verb::post, Target(), 11};
        Fill(request);
        request.set(http::field::content_type, "text/plain;charset=UTF-8");
        if (!outbox_.empty()) {
          request.body() = TakeBatch();
        } else {
          request.body() = Encode(PacketType::Close);
          goodbye_ = false;
        }
        request.prepare_payload();
        Response response =
            co_await post_->Exchange(request, closed_ ? options_.close_timeout : std::chrono::milliseconds(0));
        if (!closed_) Check(response);
      }
    } catch (const Failure& f) {
      failure = f.what();
    }
    posting_ = false;
    if (closed_) {
      // Nothing to tell: the owner asked for the end.
      Abort();
      co_return;
    }
    if (failure) {
      Fail(*failure);
      co_return;
    }
    MaybePaused();
  }

  // Packets joined by the record separator, as many as one body of at most
  // maxPayload bytes holds (always at least one).
  std::string TakeBatch() {
    std::string body = std::move(outbox_.front());
    outbox_.pop_front();
    while (!outbox_.empty() && body.size() + 1 + outbox_.front().size() <= max_payload_) {
      body += '\x1e';
      body += outbox_.front();
      outbox_.pop_front();
    }
    return body;
  }

  void MaybePaused() {
    if (!pausing_ || polling_ || posting_ || closed_ || !paused_) return;
    auto paused = std::move(paused_);
    paused_ = nullptr;
    CallLogged(paused, kWhere);
  }

  PollingTransport* owner_;
  std::string url_;
  WebSocketOptions options_;
  Uri uri_;
  bool tls_ = false;
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
  std::unique_ptr<Channel> get_, post_;
  std::string sid_;
  std::deque<std::string> outbox_;
  std::vector<std::string> cookies_;
  std::size_t max_payload_ = 1000000;
  std::function<void()> paused_;
  bool goodbye_ = false;  // the close packet is still to be sent
  bool closed_ = false, failed_ = false, abandoned_ = false, pausing_ = false, polling_ = false, posting_ = false;
  std::uint64_t requests_ = 0;
  std::uint64_t seed_ = std::random_device{}();
};

PollingTransport::PollingTransport(const std::string& url, const WebSocketOptions& options)
    : session_(std::make_shared<Session>(this, url, options)) {}

PollingTransport::~PollingTransport() { session_->Abandon(); }

void PollingTransport::Open() { session_->Start(); }
bool PollingTransport::SendText(std::string packet) { return session_->Enqueue(std::move(packet)); }
bool PollingTransport::SendBinary(std::vector<std::uint8_t> data) { return session_->Enqueue("b" + Base64Encode(data)); }
void PollingTransport::Close() { session_->Close(); }
void PollingTransport::SetMaxPayload(std::size_t bytes) { session_->SetMaxPayload(bytes); }
void PollingTransport::Pause(std::function<void()> paused) { session_->Pause(std::move(paused)); }
std::vector<std::string> PollingTransport::TakeQueued() { return session_->TakeQueued(); }

}  // namespace kt::engineio
