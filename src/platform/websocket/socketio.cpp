// Socket.IO manager and sockets: the Engine.IO session on a WebSocket, the
// heartbeat watchdog, reconnection and the namespace sockets. Timers are asio
// steady timers on NetLoop's context; Beast stays in websocket.cpp.
//
// Anything raised may destroy the manager: after every Raise the code checks
// its liveness token before touching `this` again.
#include <utility>  // must precede asio with g++ 12 in C++20 (std::exchange)

#include "platform/websocket/socketio.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <random>

#include "platform/engine/log.h"
#include "platform/sockets/net_loop.h"

namespace kt::socketio {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

bool IsReservedEventName(const std::string& name) {
  static const char* const kReserved[] = {"connect",       "connect_error", "disconnect",
                                          "disconnecting", "newListener",   "removeListener"};
  return std::any_of(std::begin(kReserved), std::end(kReserved), [&](const char* r) { return name == r; });
}

// One timer with a generation: a re-armed or cancelled timer whose old
// completion was already queued must not fire.
struct Timer {
  asio::steady_timer timer{NetLoop::Context()};
  std::uint64_t generation = 0;

  template <typename F>
  void Arm(std::chrono::milliseconds after, std::weak_ptr<bool> alive, F fire) {
    std::uint64_t g = ++generation;
    timer.expires_after(after);
    timer.async_wait([this, g, alive = std::move(alive), fire = std::move(fire)](const error_code& ec) {
      if (ec || alive.expired() || g != generation) return;
      fire();
    });
  }
  void Cancel() {
    ++generation;
    timer.cancel();
  }
};

struct Manager::Timers {
  Timer open, heartbeat, reconnect;
  std::minstd_rand random{std::random_device{}()};
};

// ---------------------------------------------------------------- Socket

void Socket::Connect() {
  if (!manager_) return;
  active_ = true;
  if (connected_) return;
  if (manager_->state_ == ManagerState::Open) {
    if (!connect_sent_) SendConnect();
  } else if (manager_->state_ == ManagerState::Closed) {
    manager_->Open();
  }
}

void Socket::Disconnect() {
  if (!manager_) return;
  bool was_connected = connected_;
  if (connected_) manager_->SendPacket(Packet{PacketType::Disconnect, nsp_, -1, nlohmann::json(nlohmann::json::value_t::discarded), 0});
  connected_ = false;
  active_ = false;
  connect_sent_ = false;
  id_.clear();
  buffer_.clear();
  acks_.clear();
  if (was_connected) OnDisconnect.Raise(*this, "io client disconnect");
  if (manager_) manager_->SocketDeactivated();
}

bool Socket::Emit(const std::string& event, const Arguments& args) { return Emit(event, args, nullptr); }

bool Socket::Emit(const std::string& event, const Arguments& args, AckCallback ack) {
  if (!manager_) return false;
  if (IsReservedEventName(event)) {
    Log::Warningf("Socket.IO: \"{}\" is a reserved event name; the server would drop the connection, so it was not sent",
                  event);
    return false;
  }
  Packet p;
  p.type = PacketType::Event;
  p.nsp = nsp_;
  p.data = nlohmann::json::array();
  p.data.push_back(event);
  for (auto& a : args) p.data.push_back(a);
  if (ack) {
    p.id = next_ack_++;
    acks_[p.id] = std::move(ack);
  }
  if (!connected_) {
    buffer_.push_back(std::move(p));
    return true;
  }
  std::int64_t id = p.id;
  if (Send(std::move(p))) return true;
  if (id >= 0) acks_.erase(id);
  return false;
}

bool Socket::Ack(std::int64_t id, const Arguments& args) {
  if (!manager_ || !connected_ || id < 0) return false;
  Packet p;
  p.type = PacketType::Ack;
  p.nsp = nsp_;
  p.id = id;
  p.data = nlohmann::json::array();
  for (auto& a : args) p.data.push_back(a);
  return Send(std::move(p));
}

bool Socket::Send(Packet packet) { return manager_ && manager_->SendPacket(packet); }

void Socket::SendConnect() {
  Packet p;
  p.type = PacketType::Connect;
  p.nsp = nsp_;
  p.data = manager_->options_.auth.is_object() && !manager_->options_.auth.empty()
               ? manager_->options_.auth
               : nlohmann::json(nlohmann::json::value_t::discarded);
  connect_sent_ = Send(std::move(p));
}

void Socket::OnSessionOpen() {
  connect_sent_ = false;
  if (active_) SendConnect();
}

void Socket::OnSessionLost(const std::string& reason) {
  connect_sent_ = false;
  id_.clear();
  if (!connected_) return;
  connected_ = false;
  OnDisconnect.Raise(*this, reason);
}

void Socket::OnConnectFailed(const std::string& message) {
  connect_sent_ = false;
  if (active_ && !connected_) OnError.Raise(*this, Arguments{message});
}

void Socket::Flush() {
  auto pending = std::move(buffer_);
  buffer_.clear();
  for (auto& p : pending) {
    if (!manager_ || !connected_) {
      buffer_.push_back(std::move(p));  // lost again while flushing: keep the rest for later
      continue;
    }
    Send(std::move(p));
  }
}

void Socket::OnPacket(Packet packet) {
  switch (packet.type) {
    case PacketType::Connect: {
      if (!active_ || connected_) return;
      auto sid = packet.HasData() ? packet.data.find("sid") : packet.data.end();
      id_ = packet.HasData() && sid != packet.data.end() && sid->is_string() ? sid->get<std::string>() : "";
      connected_ = true;
      connect_sent_ = false;
      Flush();
      OnConnect.Raise(*this);
      return;
    }
    case PacketType::Disconnect: {
      bool was_connected = connected_;
      connected_ = false;
      active_ = false;
      connect_sent_ = false;
      id_.clear();
      if (was_connected) OnDisconnect.Raise(*this, "io server disconnect");
      if (manager_) manager_->SocketDeactivated();
      return;
    }
    case PacketType::ConnectError:
      connected_ = false;
      active_ = false;
      connect_sent_ = false;
      OnError.Raise(*this, Arguments{packet.data});
      if (manager_) manager_->SocketDeactivated();
      return;
    case PacketType::Event:
    case PacketType::BinaryEvent: {
      if (!connected_) return;
      EventPacket ev;
      ev.name = packet.data[0].get<std::string>();
      ev.args.assign(packet.data.begin() + 1, packet.data.end());
      ev.id = packet.id;
      OnEvent.Raise(*this, ev);
      return;
    }
    case PacketType::Ack:
    case PacketType::BinaryAck: {
      auto it = acks_.find(packet.id);
      if (it == acks_.end()) return;
      AckCallback ack = std::move(it->second);
      acks_.erase(it);
      ack(Arguments(packet.data.begin(), packet.data.end()));
      return;
    }
  }
}

// ---------------------------------------------------------------- Manager

Manager::Manager(std::string url, Options options)
    : url_(std::move(url)), options_(std::move(options)), timers_(std::make_unique<Timers>()) {
  uri_ = Uri::Parse(url_, &url_error_);
  if (!uri_) return;
  std::string scheme;
  if (uri_->scheme == "http" || uri_->scheme == "ws") scheme = "ws";
  if (uri_->scheme == "https" || uri_->scheme == "wss") scheme = "wss";
  if (scheme.empty()) return;  // the transport reports the scheme
  std::string path = uri_->path.empty() || uri_->path == "/" ? "/socket.io/" : uri_->path;
  if (path.back() != '/') path += '/';
  std::string query = uri_->query.empty() ? "" : uri_->query + "&";
  query += "EIO=4&transport=websocket";
  std::string host = uri_->IsIpv6() ? "[" + uri_->host + "]" : uri_->host;
  engine_url_ = scheme + "://" + host + (uri_->explicit_port ? ":" + std::to_string(uri_->port) : "") + path + "?" + query;
}

Manager::~Manager() {
  alive_.reset();  // timers and transport handlers check it
  if (transport_ && state_ == ManagerState::Open) {
    for (auto& [nsp, s] : sockets_)
      if (s->connected_) transport_->Send("4" + Encode(Packet{PacketType::Disconnect, nsp, -1,
                                                               nlohmann::json(nlohmann::json::value_t::discarded), 0}).text);
  }
  if (transport_) transport_->Close(1000);
  transport_.reset();
  for (auto& [nsp, s] : sockets_) {
    s->manager_ = nullptr;
    s->connected_ = false;
  }
}

void Manager::Open() {
  if (state_ != ManagerState::Closed) return;
  attempts_ = 0;
  reconnecting_ = false;
  state_ = ManagerState::Opening;
  StartTransport();
}

void Manager::Close() {
  if (state_ == ManagerState::Closed) return;
  std::vector<std::shared_ptr<Socket>> left;
  for (auto& [nsp, s] : sockets_) {
    if (s->connected_) {
      SendPacket(Packet{PacketType::Disconnect, nsp, -1, nlohmann::json(nlohmann::json::value_t::discarded), 0});
      left.push_back(s);
    }
    s->connected_ = false;
    s->active_ = false;
    s->connect_sent_ = false;
    s->id_.clear();
  }
  state_ = ManagerState::Closed;
  reconnecting_ = false;
  attempts_ = 0;
  timers_->open.Cancel();
  timers_->heartbeat.Cancel();
  timers_->reconnect.Cancel();
  if (transport_) transport_->Close(1000);
  DropTransport();
  std::weak_ptr<bool> alive = alive_;
  for (auto& s : left) {
    s->OnDisconnect.Raise(*s, "io client disconnect");
    if (alive.expired()) return;
  }
  OnClose.Raise("io client disconnect");
}

std::shared_ptr<Socket> Manager::GetSocket(const std::string& name) {
  std::string nsp = name.empty() ? "/" : (name.front() == '/' ? name : "/" + name);
  auto it = sockets_.find(nsp);
  if (it != sockets_.end()) return it->second;
  std::shared_ptr<Socket> s(new Socket(this, nsp));
  sockets_[nsp] = s;
  if (options_.auto_connect) s->Connect();
  return s;
}

bool Manager::SendPacket(const Packet& packet) {
  if (state_ != ManagerState::Open || !transport_) return false;
  Encoded e = Encode(packet);
  std::string frame = "4" + e.text;
  std::size_t limit = handshake_ ? handshake_->max_payload : 1000000;
  bool too_big = frame.size() > limit;
  for (auto& b : e.binaries) too_big = too_big || b.size() > limit;
  if (too_big) {
    Log::Warningf("Socket.IO: a packet of {} bytes for {} exceeds the server's maxPayload of {} bytes and was not sent",
                  frame.size(), url_, limit);
    return false;
  }
  if (!transport_->Send(frame)) return false;
  for (auto& b : e.binaries) transport_->SendBinary(b);
  return true;
}

void Manager::SocketDeactivated() {
  if (state_ == ManagerState::Closed) return;
  for (auto& [nsp, s] : sockets_)
    if (s->active_) return;
  Close();
}

void Manager::StartTransport() {
  DropTransport();
  handshake_.reset();
  decoder_.Reset();
  WebSocketOptions o = options_.transport;
  o.open_timeout = options_.timeout;
  // A URL that does not parse, or a scheme no transport has, ends in the
  // transport's own error event.
  transport_ = std::make_unique<WebSocket>(engine_url_.empty() ? url_ : engine_url_, o);
  auto error = std::make_shared<std::optional<std::string>>();
  transport_->OnMessage.Add([this](WebSocket&, const std::string& text) { OnTransportText(text); });
  transport_->OnBinary.Add([this](WebSocket&, const std::vector<std::uint8_t>& data) { OnTransportBinary(data); });
  transport_->OnError.Add([error](WebSocket&, const WebSocketError& e) { *error = e.message; });
  transport_->OnClosed.Add([this, error](WebSocket&, std::uint16_t code, const std::string&) {
    if (*error) return Lost("transport error", *error);
    if (!handshake_)
      return Lost("transport close", "the server closed the connection (code " + std::to_string(code) +
                                         ") before the Engine.IO session opened");
    Lost("transport close", std::nullopt);
  });
  timers_->open.Arm(options_.timeout, alive_, [this] {
    if (state_ != ManagerState::Opening && state_ != ManagerState::Reconnecting) return;
    Lost("transport error", "no Engine.IO session from " + EngineUrl() + " within " +
                                std::to_string(options_.timeout.count()) + " ms");
  });
  transport_->Open();
}

void Manager::DropTransport() {
  // Called from inside the transport's own events too: WebSocket allows that.
  transport_.reset();
}

void Manager::OnTransportText(const std::string& text) {
  auto packet = engineio::Decode(text);
  if (!packet) return Lost("parse error", "the server sent a frame that is not an Engine.IO packet");
  switch (packet->type) {
    case engineio::PacketType::Open:
      return OnSessionOpened(packet->data);
    case engineio::PacketType::Ping:
      if (!handshake_) return;
      transport_->Send(engineio::Encode(engineio::PacketType::Pong, packet->data));
      return ArmHeartbeat();
    case engineio::PacketType::Message:
      if (!handshake_) return Lost("parse error", "the server sent a message before the Engine.IO open packet");
      return Dispatch(decoder_.AddText(packet->data));
    case engineio::PacketType::Close:
      return Lost("transport close", std::nullopt);
    default:
      return;  // pong, upgrade, noop: nothing to do on this transport
  }
}

void Manager::OnTransportBinary(const std::vector<std::uint8_t>& data) {
  if (!handshake_) return Lost("parse error", "the server sent binary data before the Engine.IO open packet");
  Dispatch(decoder_.AddBinary(data));
}

void Manager::Dispatch(Decoder::Result result) {
  if (auto* error = std::get_if<std::string>(&result))
    return Lost("parse error", "the server sent an invalid Socket.IO packet: " + *error);
  auto* packet = std::get_if<Packet>(&result);
  if (!packet) return;  // waiting for attachments
  auto it = sockets_.find(packet->nsp);
  if (it == sockets_.end()) return;
  auto socket = it->second;  // a handler may drop the manager's reference
  socket->OnPacket(std::move(*packet));
}

void Manager::OnSessionOpened(const std::string& data) {
  if (handshake_) return;
  auto parsed = engineio::ParseHandshake(data);
  if (auto* error = std::get_if<std::string>(&parsed)) return Lost("parse error", *error);
  handshake_ = std::get<engineio::Handshake>(parsed);
  state_ = ManagerState::Open;
  timers_->open.Cancel();
  ArmHeartbeat();
  bool was_reconnect = reconnecting_;
  int attempts = attempts_;
  reconnecting_ = false;
  attempts_ = 0;
  std::weak_ptr<bool> alive = alive_;
  OnOpen.Raise();
  if (alive.expired() || state_ != ManagerState::Open) return;
  if (was_reconnect) {
    OnReconnect.Raise(attempts);
    if (alive.expired() || state_ != ManagerState::Open) return;
  }
  std::vector<std::shared_ptr<Socket>> sockets;
  for (auto& [nsp, s] : sockets_) sockets.push_back(s);
  for (auto& s : sockets) {
    if (alive.expired() || state_ != ManagerState::Open) return;
    s->OnSessionOpen();
  }
}

void Manager::ArmHeartbeat() {
  auto window = handshake_->ping_interval + handshake_->ping_timeout;
  timers_->heartbeat.Arm(window, alive_, [this] {
    if (state_ == ManagerState::Open) Lost("ping timeout", std::nullopt);
  });
}

void Manager::Lost(const std::string& reason, const std::optional<std::string>& error) {
  if (state_ == ManagerState::Closed) return;
  bool was_open = state_ == ManagerState::Open;
  timers_->open.Cancel();
  timers_->heartbeat.Cancel();
  DropTransport();
  handshake_.reset();
  decoder_.Reset();
  bool any_active = std::any_of(sockets_.begin(), sockets_.end(), [](auto& e) { return e.second->active_; });
  const ManagerState next = options_.reconnection && any_active ? ManagerState::Reconnecting : ManagerState::Closed;
  state_ = next;
  if (next == ManagerState::Closed) {
    reconnecting_ = false;
    attempts_ = 0;
  }
  // A handler may close, reopen or destroy the manager; then it is no longer ours to continue.
  std::weak_ptr<bool> alive = alive_;
  auto still = [&] { return !alive.expired() && state_ == next; };
  if (error) {
    OnError.Raise(*error);
    if (!still()) return;
  }
  std::vector<std::shared_ptr<Socket>> sockets;
  for (auto& [nsp, s] : sockets_) sockets.push_back(s);
  for (auto& s : sockets) {
    if (was_open)
      s->OnSessionLost(reason);
    else
      s->OnConnectFailed(error.value_or(reason));
    if (!still()) return;
  }
  if (was_open || next == ManagerState::Closed) {
    OnClose.Raise(reason);
    if (!still()) return;
  }
  if (next == ManagerState::Reconnecting) ScheduleReconnect();
}

void Manager::ScheduleReconnect() {
  if (options_.reconnection_attempts >= 0 && attempts_ >= options_.reconnection_attempts) {
    state_ = ManagerState::Closed;
    reconnecting_ = false;
    attempts_ = 0;
    OnReconnectFailed.Raise();
    return;
  }
  ++attempts_;
  reconnecting_ = true;
  state_ = ManagerState::Reconnecting;
  auto delay = options_.reconnection_delay;
  if (options_.randomization_factor > 0) {
    std::uniform_real_distribution<double> spread(-options_.randomization_factor, options_.randomization_factor);
    delay = std::chrono::milliseconds(
        std::max<long long>(0, static_cast<long long>(delay.count() * (1.0 + spread(timers_->random)))));
  }
  timers_->reconnect.Arm(delay, alive_, [this] {
    if (state_ != ManagerState::Reconnecting) return;
    std::weak_ptr<bool> alive = alive_;
    OnReconnectAttempt.Raise(attempts_);
    if (alive.expired() || state_ != ManagerState::Reconnecting) return;
    StartTransport();
  });
}

}  // namespace kt::socketio
