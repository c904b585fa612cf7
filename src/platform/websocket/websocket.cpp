// The Beast side of WebSocket: one session type per stream (plain TCP or TLS),
// both driven by completion handlers on NetLoop's io_context. This is the only
// translation unit of the module that includes Beast (it is slow to compile).
//
// A session outlives its WebSocket when operations are still pending (every
// handler holds the session); the WebSocket detaches itself on destruction so
// no event reaches a dead owner.
#include <utility>  // must precede asio with g++ 12 in C++20 (std::exchange)

#include "platform/websocket/websocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <type_traits>

#include "platform/engine/log.h"
#include "platform/sockets/net_loop.h"
#include "platform/websocket/tls.h"

namespace kt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Runs one client connection from Open() to its closed event. WebSocket parses the URL and leaves
// the rest to a Session, whose StreamSession subclass goes through resolve, connect, optional TLS
// and upgrade and then loops over reads, each step started from the completion of the one before.
// Outgoing messages share one queue with a single write in flight, and our close frame goes out
// once that queue is empty. state_ decides what is still allowed, so completion handlers check it
// before they act. The different ends of a connection meet in Finish.
bool IsSendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Beast 1.81 inflates a compressed message into the space a read offers and
// then feeds the message's end (00 00 ff ff) to the inflater; when that still
// gives output (the space had run out while the last compressed bytes were
// taken in), it feeds the end a second time. The inflater then stands inside a
// stored block and the next message fails with "invalid stored block length".
// A read takes in at most two of Beast's 1,536-byte input buffers, and deflate
// makes at most 1,032 bytes of a byte (plus one match of 258 left over): with
// more room than that, a read never stops for want of space.
constexpr std::size_t kBeastReadBuffer = 1536;
constexpr std::size_t kInflateRoom = 2 * kBeastReadBuffer * 1032 + 258 + 1;
// Not a code a frame may carry: it is reported locally when a connection ends without a closing
// handshake.
constexpr std::uint16_t kAbnormal = 1006;
constexpr std::size_t kMaxCloseReason = 123;  // 125 bytes of control payload less the code
constexpr std::size_t kMaxPingPayload = 125;

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte left out, and it exists because the text is longer than max. While
  // it is a continuation byte (10xxxxxx) the cut would fall inside a character, so it moves back.
  // With max 123 and a two-byte character at bytes 122 and 123, n goes from 123 to 122 and 122
  // bytes remain.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

// Holds what does not depend on the stream type: state, send queue, close request and the link to
// the owner. The derived class supplies the transport through Start and the protected hooks. A
// session must be owned by a shared_ptr, since FailSoon and Finish call shared_from_this.
class WebSocket::Session : public std::enable_shared_from_this<Session> {
 public:
  struct Outgoing {
    enum Kind { Text, Binary, Ping } kind;
    std::string data;
  };

  Session(WebSocket* owner, Uri uri, WebSocketOptions options)
      : owner_(owner), uri_(std::move(uri)), options_(std::move(options)) {}
  virtual ~Session() = default;

  WebSocketState state() const { return state_; }
  std::size_t buffered() const { return buffered_; }

  virtual void Start() = 0;

  // Ends a socket that never got a transport (bad URL, unknown scheme) on a later poll.
  void FailSoon(std::string message) {
    // Counts as an attempt in progress, so a Close() before the posted handler runs sets
    // user_aborted_ and the end is then reported without an error.
    state_ = WebSocketState::Connecting;
    asio::post(NetLoop::Context(), [self = shared_from_this(), message = std::move(message)] {
      if (self->user_aborted_)
        self->Finish(kAbnormal, "", std::nullopt);
      else
        self->Finish(kAbnormal, "", message);
    });
  }

  // Returns false, with nothing queued, unless the socket is open. While a write is in flight its
  // completion picks the new message up, so WriteNext is called here only when nothing is being
  // written. Ping payloads count in buffered_ too.
  bool Enqueue(Outgoing out) {
    if (state_ != WebSocketState::Open) return false;
    buffered_ += out.data.size();
    queue_.push_back(std::move(out));
    if (!writing_) WriteNext();
    return true;
  }

  // While connecting there is no WebSocket peer to say goodbye to, so the transport is torn down
  // and the handler of the pending operation reports the end. Once open, the code and reason are
  // stored for the closing handshake. In any other state the call does nothing, so the first code
  // and reason stand.
  void Close(std::uint16_t code, std::string_view reason) {
    if (state_ == WebSocketState::Connecting) {
      user_aborted_ = true;
      AbortTransport();
      return;
    }
    if (state_ != WebSocketState::Open) return;
    if (!IsSendableCloseCode(code)) {
      Log::Warningf("WebSocket close code {} may not be sent in a close frame; closing {} with 1000 instead", code,
                    uri_.ToString());
      code = 1000;
    }
    // From here on Enqueue refuses new messages, so the queue can only shrink.
    state_ = WebSocketState::Closing;
    close_code_ = code;
    close_text_ = std::string(CutUtf8(reason, kMaxCloseReason));
    // A write in flight leads back to WriteNext, which calls StartClose when the queue has run
    // empty.
    if (!writing_) StartClose();
  }

  // The owner is going away: no more events; still close an open socket properly.
  void Abandon() {
    // Cleared first, so that whatever the close leads to finds no owner in Raise.
    owner_ = nullptr;
    if (state_ == WebSocketState::Connecting)
      Close(1000, {});
    else if (state_ == WebSocketState::Open)
      Close(1001, {});
  }

 protected:
  virtual void AbortTransport() = 0;
  virtual void WriteNext() = 0;
  virtual void StartClose() = 0;
  virtual void CloseTransport() = 0;

  // Passes the owner and the arguments to the handlers of one event. owner_ is looked at on each
  // call because the handler of an earlier event may have destroyed the WebSocket, which sets it
  // to null through Abandon.
  template <typename... A, typename... B>
  void Raise(Event<void(WebSocket&, A...)> WebSocket::*event, B&&... args) {
    // A throwing handler is logged here, inside the I/O completion that raised
    // it, so the socket still reads on and the other handlers still hear it.
    if (owner_)
      (owner_->*event).RaiseGuarded([](auto&& call) { CallLogged(call, "in a WebSocket event handler"); }, *owner_,
                                    std::forward<B>(args)...);
  }

  // The one end of every socket: an optional error, then the closed event.
  void Finish(std::uint16_t code, std::string reason, std::optional<std::string> error) {
    // Several paths can report the same end, for example PeerClosed and the read that fails after
    // it; only the first gets through.
    if (state_ == WebSocketState::Closed) return;
    // State and queue are settled before the events, so a handler sees Closed and a buffered
    // amount of 0, and a Send() from it is refused.
    state_ = WebSocketState::Closed;
    queue_.clear();
    buffered_ = 0;
    CloseTransport();
    // A handler may destroy the WebSocket and with it the owner's reference to this session; this
    // one lasts until both events are through.
    auto keep = shared_from_this();
    if (error) Raise(&WebSocket::OnError, WebSocketError{*error});
    Raise(&WebSocket::OnClosed, code, reason);
  }

  // Turns a failure before the socket opened into its end. An abort makes the pending operation
  // fail with a generic error, so the flags are asked first: a Close() by the user gives no error
  // event, the open timer gives the timeout message, and only otherwise does the text of ec count.
  void FailOpen(const std::string& what, const error_code& ec) {
    if (user_aborted_) {
      Finish(kAbnormal, "", std::nullopt);
    } else if (timed_out_) {
      Finish(kAbnormal, "", "opening " + uri_.ToString() + " timed out after " +
                                std::to_string(options_.open_timeout.count()) + " ms");
    } else {
      Finish(kAbnormal, "", what + ": " + ec.message());
    }
  }

  WebSocket* owner_;
  Uri uri_;
  WebSocketOptions options_;
  WebSocketState state_ = WebSocketState::Initial;
  std::deque<Outgoing> queue_;
  // Payload bytes of the queued messages, including the one being written.
  std::size_t buffered_ = 0;
  // True while a write is in flight, and for good once StartClose has run.
  bool writing_ = false;
  bool user_aborted_ = false;
  bool timed_out_ = false;
  // Sent in our close frame, and also reported when the peer's answer to it carries no code.
  std::uint16_t close_code_ = 1000;
  std::string close_text_;
};

namespace {

// Beast ends every closing (ours, the peer's, or a breach it found) with a
// teardown that waits for the peer to end TCP, bounded only by its idle timer
// (never with the idle timeout off), and that then hides why the socket failed.
// Our teardown returns at once so the game hears the end and its reason when it
// happens; the session itself then waits for the peer's end within
// close_timeout (Linger). The rate policy changes nothing: it makes the stream
// type ours, so that Beast finds the teardown below by argument lookup.
struct OwnTeardown : beast::unlimited_rate_policy {
  bool torn_down = false;
};
using Tcp = beast::basic_stream<tcp, asio::any_io_executor, OwnTeardown>;

template <class Handler>
void async_teardown(beast::role_type, Tcp& stream, Handler&& handler) {
  stream.rate_policy().torn_down = true;
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

template <class Handler>
void async_teardown(beast::role_type role, beast::ssl_stream<Tcp>& stream, Handler&& handler) {
  // No TLS close_notify exchange: the WebSocket close has already ended the data.
  async_teardown(role, beast::get_lowest_layer(stream), std::forward<Handler>(handler));
}

template <bool Tls>
class StreamSession final : public WebSocket::Session {
  using Next = std::conditional_t<Tls, beast::ssl_stream<Tcp>, Tcp>;

 public:
  StreamSession(WebSocket* owner, Uri uri, WebSocketOptions options)
      : Session(owner, std::move(uri), std::move(options)),
        ssl_(asio::ssl::context::tls_client),
        resolver_(NetLoop::Context()),
        timer_(NetLoop::Context()) {
    // ws_ is optional only so that it can be built here, with arguments that differ between the
    // variants; it stays filled for the life of the session.
    if constexpr (Tls)
      ws_.emplace(NetLoop::Context(), ssl_);
    else
      ws_.emplace(NetLoop::Context());
  }

  void Start() override {
    state_ = WebSocketState::Connecting;
    timer_.expires_after(options_.open_timeout);
    // A cancelled wait arrives with ec set, and the state check covers an expiry that was already
    // queued when the upgrade succeeded. A real expiry only closes the transport; the operation
    // that fails because of it reports the end through FailOpen.
    timer_.async_wait([self = Self()](const error_code& ec) {
      if (ec || self->state_ != WebSocketState::Connecting) return;
      self->timed_out_ = true;
      self->AbortTransport();
    });
    if constexpr (Tls) {
      if (!SetUpTls()) return;
    }
    error_code ec;
    auto address = asio::ip::make_address(uri_.host, ec);
    if (!ec) {
      Lowest().async_connect(tcp::endpoint(address, uri_.port),
                             [self = Self()](const error_code& e) { self->OnConnected(e); });
      return;
    }
    resolver_.async_resolve(uri_.host, std::to_string(uri_.port),
                            [self = Self()](const error_code& e, const tcp::resolver::results_type& results) {
                              self->OnResolved(e, results);
                            });
  }

 private:
  std::shared_ptr<StreamSession> Self() { return std::static_pointer_cast<StreamSession>(shared_from_this()); }
  Tcp& Lowest() { return beast::get_lowest_layer(*ws_); }
  bool TornDown() { return Lowest().rate_policy().torn_down; }

  // After the closing handshake: read what the peer still sends until it ends
  // TCP, for at most close_timeout, then close.
  void Linger() {
    if (lingering_ || !Lowest().socket().is_open()) return;
    lingering_ = true;
    Lowest().expires_after(options_.close_timeout);
    Drain();
  }
  void Drain() {
    Lowest().async_read_some(asio::buffer(drain_), [self = Self()](const error_code& ec, std::size_t) {
      if (!ec) return self->Drain();
      error_code ignored;
      self->Lowest().socket().close(ignored);
    });
  }
  bool Aborted() const { return user_aborted_ || timed_out_ || state_ != WebSocketState::Connecting; }
  std::string Where() const {
    return (uri_.IsIpv6() ? "[" + uri_.host + "]" : uri_.host) + ":" + std::to_string(uri_.port);
  }

  bool SetUpTls() {
    // This runs inside Open(), so a failure goes out through FailSoon; calling Finish here would
    // raise events before Open() returns.
    if (auto error = tls::Configure(ssl_, options_.ca_file)) {
      timer_.cancel();
      FailSoon(*error);
      return false;
    }
    return true;
  }

  void OnResolved(const error_code& ec, const tcp::resolver::results_type& results) {
    // When the resolve succeeded but the attempt was given up, ec is clear, so operation_aborted
    // is passed to have an error at hand.
    if (Aborted() || ec) return FailOpen("cannot resolve host " + uri_.host, ec ? ec : asio::error::operation_aborted);
    Lowest().async_connect(results, [self = Self()](const error_code& e, const tcp::endpoint&) { self->OnConnected(e); });
  }

  void OnConnected(const error_code& ec) {
    if (Aborted() || ec) return FailOpen("cannot connect to " + Where(), ec ? ec : asio::error::operation_aborted);
    if constexpr (Tls) {
      auto& stream = ws_->next_layer();
      std::string error;
      if (!tls::Prepare(stream.native_handle(), uri_.host, &error))
        return FailOpen(error, asio::error::invalid_argument);
      // Must be set before the handshake; without verify_peer an OpenSSL client completes it
      // whatever certificate the server shows.
      stream.set_verify_mode(asio::ssl::verify_peer);
      // The verifier and this session share verdict_, so that Describe can draw on it when the
      // handshake has failed.
      stream.set_verify_callback(tls::Verifier(uri_.host, verdict_));
      stream.async_handshake(asio::ssl::stream_base::client, [self = Self()](const error_code& e) {
        if (self->Aborted() || e) {
          // Only a failure of the handshake itself is described from the verdict; an abort or a
          // timeout goes to FailOpen, which tells the two apart.
          if (!self->Aborted() && e)
            return self->Finish(kAbnormal, "", "TLS handshake with " + self->uri_.host + " failed: " +
                                                   tls::Describe(*self->verdict_, self->uri_.host, e.message()));
          return self->FailOpen("TLS handshake with " + self->uri_.host + " failed",
                                e ? e : asio::error::operation_aborted);
        }
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    Lowest().expires_never();  // the open timer covers the upgrade
    auto headers = options_.headers;
    if (options_.offer_deflate) {
      websocket::permessage_deflate deflate;
      deflate.client_enable = true;
      ws_->set_option(deflate);
    }
    // set() replaces a field of the same name, so an entry of the options can override the
    // User-Agent, and of two entries with one name the last is sent.
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "ktshell");
      for (auto& [name, value] : headers) req.set(name, value);
    }));
    ws_->async_handshake(response_, uri_.Authority(), uri_.Target(),
                         [self = Self()](const error_code& e) { self->OnUpgraded(e); });
  }

  void OnUpgraded(const error_code& ec) {
    if (Aborted() || ec) {
      unsigned status = response_.result_int();
      if (!Aborted() && status != 0 && status != 101) {
        return FailOpen("the server at " + uri_.ToString() + " answered HTTP " + std::to_string(status) + " " +
                            std::string(response_.reason()) + " instead of switching to WebSocket",
                        ec);
      }
      return FailOpen("WebSocket upgrade of " + uri_.ToString() + " failed", ec ? ec : asio::error::operation_aborted);
    }
    timer_.cancel();
    // An extension the client did not offer fails the connection (RFC 6455 4.1).
    if (auto ext = response_[http::field::sec_websocket_extensions]; !ext.empty()) {
      const std::string named(ext.data(), ext.size());
      if (!options_.offer_deflate || named.rfind("permessage-deflate", 0) != 0)
        return Finish(kAbnormal, "", "the server at " + uri_.ToString() + " answered with the extension \"" + named +
                                         "\", which this client did not offer");
      deflated_ = true;
    }
    state_ = WebSocketState::Open;
    ws_->auto_fragment(false);
    ws_->read_message_max(options_.max_message_bytes);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options_.close_timeout;  // also bounds the closing handshake
    // The liveness rule: a ping after half the idle time without data, the end
    // after all of it (Beast reads the pong as data).
    if (options_.idle_timeout.count() > 0) {
      t.idle_timeout = options_.idle_timeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws_->set_option(t);
    std::weak_ptr<StreamSession> weak = Self();
    ws_->control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) {
        // Told at once: Beast's read ends only with the closing handshake, which
        // a peer that closed and went away may take long to finish.
        asio::post(NetLoop::Context(), [weak] {
          if (auto self = weak.lock()) self->PeerClosed();
        });
        return;
      }
      if (kind != websocket::frame_type::pong) return;
      // Raised outside Beast's read operation, so a handler may do anything.
      asio::post(NetLoop::Context(), [weak, text = std::string(payload)] {
        if (auto self = weak.lock(); self && self->state_ != WebSocketState::Closed)
          self->Raise(&WebSocket::OnPong, text);
      });
    });
    auto keep = Self();
    Raise(&WebSocket::OnOpen);
    if (state_ != WebSocketState::Closed) Read();
  }

  void Read() {
    std::size_t room = deflated_ ? kInflateRoom : kReadChunk;
    // One byte past the message limit is enough for Beast to see a message too big.
    if (const std::size_t max = options_.max_message_bytes; max > 0)
      room = std::min(room, max - std::min(max, buffer_.size()) + 1);
    ws_->async_read_some(buffer_.prepare(room), [self = Self()](const error_code& ec, std::size_t n) {
      self->buffer_.commit(n);
      self->OnRead(ec, n);
    });
  }

  void PeerClosed() {
    if (state_ == WebSocketState::Closed) return;
    peer_closed_ = true;
    auto& reason = ws_->reason();
    std::uint16_t none = state_ == WebSocketState::Closing ? close_code_ : 1005;
    std::uint16_t code = reason.code == websocket::close_code::none ? none : reason.code;
    if (reason.code != websocket::close_code::none && !IsSendableCloseCode(code)) return BadCloseCode(code);
    Finish(code, std::string(reason.reason.data(), reason.reason.size()), std::nullopt);
  }

  // A close frame with a code no close frame may carry is a protocol error.
  void BadCloseCode(std::uint16_t code) {
    Finish(1002, "invalid close code " + std::to_string(code),
           "the server at " + uri_.ToString() + " closed with code " + std::to_string(code) +
               ", which a close frame may not carry: the WebSocket protocol is broken");
  }

  void OnRead(const error_code& ec, std::size_t n) {
    if (state_ == WebSocketState::Closed) {
      if (TornDown()) Linger();
      return;
    }
    if (ec) return OnReadFailed(ec);
    auto bytes = static_cast<const std::uint8_t*>(buffer_.data().data());
    std::size_t size = buffer_.size();
    if (ws_->is_message_done()) {
      if (ws_->got_text()) {
        std::string text(reinterpret_cast<const char*>(bytes), size);
        buffer_.clear();
        Raise(&WebSocket::OnMessage, text);
      } else {
        std::vector<std::uint8_t> data(bytes, bytes + size);
        buffer_.clear();
        Raise(&WebSocket::OnBinary, data);
      }
    } else if (n > 0) {
      std::vector<std::uint8_t> piece(bytes + size - n, bytes + size);
      Raise(&WebSocket::OnIncompleteFrame, piece);
    }
    if (state_ != WebSocketState::Closed) Read();
  }

  void OnReadFailed(const error_code& ec) {
    if (ec == websocket::error::closed) {
      auto& reason = ws_->reason();
      std::uint16_t code = reason.code == websocket::close_code::none ? 1005 : reason.code;
      if (reason.code != websocket::close_code::none && !IsSendableCloseCode(code)) return BadCloseCode(code);
      return Finish(code, std::string(reason.reason.data(), reason.reason.size()), std::nullopt);
    }
    if (ec == websocket::error::bad_frame_payload) {
      return Finish(1007, "invalid UTF-8",
                    "the server at " + uri_.ToString() + " sent a text message that is not valid UTF-8");
    }
    if (ec == beast::error::timeout && state_ == WebSocketState::Open) {
      return Finish(kAbnormal, "", "nothing came from " + uri_.ToString() + " for " +
                                       std::to_string(options_.idle_timeout.count()) +
                                       " ms, not even the answer to a ping: the connection is taken as lost");
    }
    if (ec == websocket::condition::protocol_violation) {
      return Finish(1002, ec.message(),
                    "the server at " + uri_.ToString() + " broke the WebSocket protocol: " + ec.message());
    }
    if (ec == websocket::error::message_too_big) {
      return Finish(1009, "message too big", "a message from " + uri_.ToString() + " is larger than " +
                                                 std::to_string(options_.max_message_bytes) + " bytes");
    }
    if (ec == beast::error::timeout && state_ == WebSocketState::Closing) {
      return Finish(kAbnormal, "", "the server at " + uri_.ToString() + " did not answer the close within " +
                                       std::to_string(options_.close_timeout.count()) + " ms");
    }
    Finish(kAbnormal, "", "connection to " + uri_.ToString() + " lost: " + ec.message());
  }

  // Starts the write of the front message. OnWritten calls this again after each success, so the
  // queue drains in order, and finding it empty in Closing is the cue for the close frame.
  void WriteNext() override {
    if (state_ == WebSocketState::Closed) return;
    if (queue_.empty()) {
      writing_ = false;
      if (state_ == WebSocketState::Closing) StartClose();
      return;
    }
    writing_ = true;
    Outgoing& out = queue_.front();
    auto done = [self = Self()](const error_code& ec, std::size_t = 0) { self->OnWritten(ec); };
    if (out.kind == Outgoing::Ping) {
      ws_->async_ping(websocket::ping_data(out.data.data(), out.data.size()), done);
    } else {
      // Applies to the next message written, so it has to come before async_write.
      ws_->text(out.kind == Outgoing::Text);
      ws_->async_write(asio::buffer(out.data), done);
    }
  }

  void OnWritten(const error_code& ec) {
    // Finish has emptied the queue in this case, so there is no front element to take off.
    if (state_ == WebSocketState::Closed) return;
    buffered_ -= queue_.front().data.size();
    queue_.pop_front();
    if (ec) return Finish(kAbnormal, "", "sending to " + uri_.ToString() + " failed: " + ec.message());
    WriteNext();
  }

  void StartClose() override {
    if (close_started_) return;
    close_started_ = true;
    writing_ = true;  // nothing else may be written now
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(close_code_), close_text_), [self = Self()](const error_code& ec) {
      if (self->state_ == WebSocketState::Closed) {
        if (self->TornDown()) self->Linger();
        return;
      }
      if (ec) return self->OnReadFailed(ec);
      auto& reason = self->ws_->reason();
      std::uint16_t code = reason.code == websocket::close_code::none ? self->close_code_ : reason.code;
      self->Finish(code, std::string(reason.reason.data(), reason.reason.size()), std::nullopt);
    });
  }

  // Makes whatever is pending complete with an error and raises nothing itself. Closing the lowest
  // socket works at each stage, because the layers above fail with it; the error is ignored since
  // the socket may not be open yet.
  void AbortTransport() override {
    resolver_.cancel();
    error_code ignored;
    Lowest().socket().close(ignored);
  }

  void CloseTransport() override {
    timer_.cancel();
    if (TornDown()) return Linger();
    // After the peer's close frame, Beast is still answering it: let it; its
    // read ends with the teardown, and then the socket lingers.
    if (peer_closed_) return;
    AbortTransport();
  }

  asio::ssl::context ssl_;  // before the stream, which refers to it
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::optional<websocket::stream<Next>> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool deflated_ = false;
  bool lingering_ = false;
  std::array<char, 2048> drain_;
  bool close_started_ = false;
  bool peer_closed_ = false;
  std::shared_ptr<tls::Verdict> verdict_ = std::make_shared<tls::Verdict>();
};

}  // namespace

// A URL that does not parse is not reported here; the reason waits in parse_error_ until Open().
WebSocket::WebSocket(std::string url, WebSocketOptions options) : url_(std::move(url)), options_(std::move(options)) {
  uri_ = Uri::Parse(url_, &parse_error_);
}

WebSocket::~WebSocket() {
  if (session_) session_->Abandon();
}

WebSocketState WebSocket::State() const { return session_ ? session_->state() : WebSocketState::Initial; }

void WebSocket::Open() {
  // session_ is never reset, so a closed WebSocket cannot be opened again; a new object is needed.
  if (session_) return;
  if (!uri_) {
    // Never started: this session only carries the failure to the event handlers.
    session_ = std::make_shared<StreamSession<false>>(this, Uri{}, options_);
    session_->FailSoon(parse_error_ + " (expected ws://, wss://, http:// or https:// followed by a host)");
    return;
  }
  const std::string& scheme = uri_->scheme;
  bool tls = scheme == "wss" || scheme == "https";
  if (!tls && scheme != "ws" && scheme != "http") {
    session_ = std::make_shared<StreamSession<false>>(this, *uri_, options_);
    session_->FailSoon("unsupported scheme \"" + scheme + "\" in " + url_ + ": use ws, wss, http or https");
    return;
  }
  if (tls)
    session_ = std::make_shared<StreamSession<true>>(this, *uri_, options_);
  else
    session_ = std::make_shared<StreamSession<false>>(this, *uri_, options_);
  session_->Start();
}

bool WebSocket::Send(std::string_view text) {
  return session_ && session_->Enqueue({Session::Outgoing::Text, std::string(text)});
}

bool WebSocket::SendBinary(std::span<const std::uint8_t> data) {
  return session_ && session_->Enqueue({Session::Outgoing::Binary, std::string(data.begin(), data.end())});
}

bool WebSocket::Ping(std::string_view payload) {
  // Refused rather than cut: 125 bytes pass, 126 return false whatever the state.
  if (payload.size() > kMaxPingPayload) return false;
  return session_ && session_->Enqueue({Session::Outgoing::Ping, std::string(payload)});
}

void WebSocket::Close(std::uint16_t code, std::string_view reason) {
  if (session_) session_->Close(code, reason);
}

std::size_t WebSocket::BufferedAmount() const { return session_ ? session_->buffered() : 0; }

}  // namespace kt
