// Socket.IO manager and sockets: the Engine.IO session on a WebSocket, the
// heartbeat watchdog, reconnection and the namespace sockets. Timers are asio
// steady timers on NetLoop's context; Beast stays in websocket.cpp.
//
// Anything raised may destroy the manager: after every Raise the code checks
// its liveness token before touching `this` again.
#include <utility>  // must precede asio with g++ 12 in C++20 (std::exchange)

#include "platform/websocket/socketio.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "platform/engine/log.h"
#include "platform/sockets/net_loop.h"

namespace kt::socketio {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The match is exact and case-sensitive, so "connect" is refused while "Connect" passes. Emit asks
// this before it builds a packet or takes an ack id.
bool IsReservedEventName(const std::string& name) {
  static const char* const kReserved[] = {"connect",       "connect_error", "disconnect",
                                          "disconnecting", "newListener",   "removeListener"};
  return std::any_of(std::begin(kReserved), std::end(kReserved), [&](const char* r) { return name == r; });
}

bool IsRecoveryOffset(std::string_view text, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto near_now = [&](std::int64_t ms) {
    std::int64_t here = duration_cast<milliseconds>(now.time_since_epoch()).count();
    return std::llabs(ms - here) <= duration_cast<milliseconds>(days(30)).count();
  };
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // A Redis stream id: "<milliseconds>-<sequence>".
  if (auto dash = text.find('-'); dash != std::string_view::npos && digits(text.substr(0, dash)) &&
                                  digits(text.substr(dash + 1)) && dash <= 15)
    return near_now(std::stoll(std::string(text.substr(0, dash))));
  // The in-memory adapter's: the emit time in milliseconds in base 64, then
  // ".<counter>" for further emits within the same millisecond.
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  auto in_alphabet = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of(kAlphabet) == std::string_view::npos;
  };
  std::string_view time = text.substr(0, text.find('.'));
  if (time.size() < text.size() && !in_alphabet(text.substr(time.size() + 1))) return false;
  if (time.size() < 6 || time.size() > 8 || !in_alphabet(time)) return false;
  std::int64_t ms = 0;
  for (char c : time) ms = ms * 64 + static_cast<std::int64_t>(kAlphabet.find(c));
  return near_now(ms);
}

// One timer whose arming is a life of its own: a re-armed or cancelled timer
// whose old completion was already queued must not fire.
struct Timer {
  asio::steady_timer timer{NetLoop::Context()};
  OwnerLife armed;

  template <typename F>
  void Arm(std::chrono::milliseconds after, OwnerLife::Token alive, F fire) {
    armed.Renew();
    timer.expires_after(after);
    timer.async_wait([current = armed.Watch(), alive = std::move(alive), fire = std::move(fire)](const error_code& ec) {
      if (ec || !alive || !current) return;
      fire();
    });
  }
  void Cancel() {
    armed.Renew();
    timer.cancel();
  }
};

// One set per manager. The three timers run independently: open bounds the wait for a handshake,
// heartbeat the silence between pings, reconnect the pause before the next attempt. The generator
// supplies the jitter for that pause.
struct Manager::Timers {
  Timer open, heartbeat, reconnect;
  std::minstd_rand random{std::random_device{}()};
};

// ---------------------------------------------------------------- Socket

bool Socket::Connected() const { return connected_ && manager_ && !manager_->HeartbeatExpired(); }

// Setting active_ is what counts while the manager is opening or reconnecting: nothing is sent
// now, and OnSessionOpen sends the CONNECT for active sockets once the session is up.
void Socket::Connect() {
  if (!manager_) return;
  active_ = true;
  if (connected_) return;
  if (manager_->state_ == ManagerState::Open) {
    // connect_sent_ stands for a CONNECT still waiting for its answer, so calling this twice does
    // not send two.
    if (!connect_sent_) SendConnect();
  } else if (manager_->state_ == ManagerState::Closed) {
    manager_->Open();
  }
}

void Socket::Disconnect() {
  if (!manager_) return;
  // A handler below may destroy the manager, and with it the last hold on this socket.
  std::shared_ptr<Socket> keep;
  if (auto it = manager_->sockets_.find(nsp_); it != manager_->sockets_.end()) keep = it->second;
  bool was_connected = connected_;
  if (connected_) manager_->SendPacket(Packet{PacketType::Disconnect, nsp_, -1, nlohmann::json(nlohmann::json::value_t::discarded), 0});
  connected_ = false;
  active_ = false;
  connect_sent_ = false;
  id_.clear();
  buffer_.clear();
  received_.clear();
  // Emits with a timeout are told, as the reference tells them; the others are dropped.
  std::vector<RefusedCallback> timed;
  for (auto& [id, pending] : acks_)
    if (pending.timer && pending.refused) timed.push_back(std::move(pending.refused));
  acks_.clear();
  for (auto& tell : timed) tell("socket has been disconnected");
  if (was_connected && manager_) OnDisconnect.Raise(*this, "io client disconnect");
  if (manager_) manager_->SocketDeactivated();
}

bool Socket::Emit(const std::string& event, const Arguments& args) { return Emit(event, args, nullptr); }

// True means sent or kept for the next session, false means the event was refused or could not be
// sent. The ack is registered after the reserved-name and size checks, so an event refused there
// leaves no entry behind and uses up no id.
bool Socket::Emit(const std::string& event, const Arguments& args, AckCallback ack, RefusedCallback refused) {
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
  // The id is only borrowed here; the counter moves when the entry is stored. With next_ack_ at 5,
  // the packet gets id 5, acks_[5] is filled and the counter becomes 6. An event found too big
  // leaves it at 5.
  if (ack) p.id = next_ack_;
  Encoded encoded = Encode(p);
  if (auto why = manager_->TooBig(encoded, event)) {
    Log::Warning(*why);
    return false;
  }
  if (ack) acks_[next_ack_++] = PendingAck{std::move(ack), std::move(refused)};
  if (!connected_ || !manager_->Live()) {
    // Not live (not connected yet, or the heartbeat is overdue): kept for the
    // next session, which the overdue heartbeat is about to start.
    buffer_.push_back(std::move(p));
    manager_->CheckHeartbeatSoon();
    return true;
  }
  if (manager_->SendEncoded(encoded)) return true;
  // Nothing went out, so no reply can come: the entry is removed and the caller learns of the
  // failure from the return value instead.
  if (p.id >= 0) acks_.erase(p.id);
  return false;
}

bool Socket::EmitWithTimeout(const std::string& event, const Arguments& args, std::chrono::milliseconds timeout,
                             TimedAckCallback callback) {
  if (!manager_) return false;
  auto once = std::make_shared<TimedAckCallback>(std::move(callback));
  auto call = [once](const std::optional<std::string>& error, const Arguments& a) {
    if (!*once) return;
    TimedAckCallback f = std::move(*once);
    *once = nullptr;
    f(error, a);
  };
  const std::int64_t id = next_ack_;  // the id Emit gives the ack
  if (!Emit(event, args, [call](const Arguments& a) { call(std::nullopt, a); },
            [call](const std::string& why) { call(why, {}); }))
    return false;
  auto it = acks_.find(id);
  if (it == acks_.end()) return true;
  auto timer = std::make_shared<asio::steady_timer>(NetLoop::Context(), timeout);
  // The sockets live as long as their manager, whose token says it still does.
  timer->async_wait([this, id, alive = manager_->life_.Watch()](const error_code& ec) {
    if (ec || !alive) return;
    auto found = acks_.find(id);
    if (found == acks_.end()) return;
    RefusedCallback tell = std::move(found->second.refused);
    acks_.erase(found);
    if (tell) tell("operation has timed out");
  });
  it->second.timer = std::move(timer);
  return true;
}

// Unlike Emit, a reply is not kept for a later session: without a connected socket it is refused.
// A negative id marks an event whose sender asked for no reply.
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
  nlohmann::json data = manager_->options_.auth.is_object() ? manager_->options_.auth : nlohmann::json::object();
  // The reference client's order: what the application put in auth wins.
  if (!pid_.empty()) {
    if (!data.contains("pid")) data["pid"] = pid_;
    if (!offset_.empty() && !data.contains("offset")) data["offset"] = offset_;
  }
  p.data = data.empty() ? nlohmann::json(nlohmann::json::value_t::discarded) : std::move(data);
  connect_sent_ = Send(std::move(p));
}

// A CONNECT belongs to the session it was sent on. The flag from the previous session is dropped
// and each active socket introduces itself again.
void Socket::OnSessionOpen() {
  connect_sent_ = false;
  if (active_) SendConnect();
}

void Socket::OnSessionLost(const std::string& reason) {
  connect_sent_ = false;
  received_.clear();
  id_.clear();
  if (!connected_) return;
  connected_ = false;
  OnDisconnect.Raise(*this, reason);
}

// Used when a transport fails before its session opens. The socket stays active, so the manager's
// next attempt still includes it.
void Socket::OnConnectFailed(const std::string& message) {
  connect_sent_ = false;
  if (active_ && !connected_) OnError.Raise(*this, Arguments{message});
}

// The buffer is moved out first: packets put back during the loop land in the fresh buffer_ and
// are not visited again in this run. Emission order is kept.
void Socket::Flush() {
  auto pending = std::move(buffer_);
  buffer_.clear();
  for (auto& p : pending) {
    if (!manager_ || !connected_) {
      buffer_.push_back(std::move(p));  // lost again while flushing: keep the rest for later
      continue;
    }
    Encoded encoded = Encode(p);
    std::string event = p.data.is_array() && !p.data.empty() && p.data[0].is_string() ? p.data[0].get<std::string>() : "";
    if (auto why = manager_->TooBig(encoded, event)) {
      // This server's limit is smaller than the one the emit was checked against.
      Log::Warning(*why);
      // A refused packet gets no reply from the server, so its ack entry ends here. The callback
      // is moved out and the entry erased before the call, because the callback may emit and
      // change acks_.
      auto it = p.id >= 0 ? acks_.find(p.id) : acks_.end();
      if (it == acks_.end()) continue;
      RefusedCallback refused = std::move(it->second.refused);
      acks_.erase(it);
      if (refused) refused(*why);
      continue;
    }
    manager_->SendEncoded(encoded);
  }
}

void Socket::RaiseEvent(Packet packet) {
  EventPacket ev;
  ev.name = packet.data[0].get<std::string>();
  ev.args.assign(packet.data.begin() + 1, packet.data.end());
  ev.id = packet.id;
  // A recovering server's offset, which only it needs back.
  if (!pid_.empty() && ev.id < 0 && !ev.args.empty() && ev.args.back().is_string() &&
      IsRecoveryOffset(ev.args.back().get_ref<const std::string&>())) {
    offset_ = ev.args.back().get<std::string>();
    ev.args.pop_back();
  }
  OnEvent.Raise(*this, ev);
}

void Socket::OnPacket(Packet packet) {
  switch (packet.type) {
    case PacketType::Connect: {
      if (!active_ || connected_) return;
      auto sid = packet.HasData() ? packet.data.find("sid") : packet.data.end();
      id_ = packet.HasData() && sid != packet.data.end() && sid->is_string() ? sid->get<std::string>() : "";
      auto pid = packet.HasData() ? packet.data.find("pid") : packet.data.end();
      std::string new_pid = packet.HasData() && pid != packet.data.end() && pid->is_string() ? pid->get<std::string>() : "";
      recovered_ = !new_pid.empty() && new_pid == pid_;
      pid_ = std::move(new_pid);
      if (!recovered_) offset_.clear();
      connected_ = true;
      connect_sent_ = false;
      // A recovered session's missed events come before its CONNECT: told
      // first, as the reference client tells them.
      auto early = std::move(received_);
      received_.clear();
      for (auto& e : early) {
        RaiseEvent(std::move(e));
        if (!manager_ || !connected_) return;
      }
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
    case PacketType::BinaryEvent:
      if (connected_)
        RaiseEvent(std::move(packet));
      else if (active_ && connect_sent_)
        received_.push_back(std::move(packet));
      return;
    case PacketType::Ack:
    case PacketType::BinaryAck: {
      auto it = acks_.find(packet.id);
      if (it == acks_.end()) return;
      AckCallback ack = std::move(it->second.reply);
      acks_.erase(it);
      if (ack) ack(Arguments(packet.data.begin(), packet.data.end()));
      return;
    }
  }
}

// ---------------------------------------------------------------- Manager

Manager::Manager(std::string url, Options options)
    : url_(std::move(url)), options_(std::move(options)), timers_(std::make_unique<Timers>()) {
  // A URL that does not parse raises nothing here. uri_ stays empty, TransportUrl returns an empty
  // string and StartTransport falls back to the raw url_.
  uri_ = Uri::Parse(url_, &url_error_);
}

// Builds the request URL for one transport. With an empty path and the query "token=x", polling
// gets "/socket.io/?token=x&EIO=4&transport=polling"; a non-empty sid is appended and ties the
// request to an existing session.
std::string Manager::TransportUrl(const std::string& name, const std::string& sid) const {
  if (!uri_) return "";
  bool tls;
  if (uri_->scheme == "http" || uri_->scheme == "ws")
    tls = false;
  else if (uri_->scheme == "https" || uri_->scheme == "wss")
    tls = true;
  else
    return "";  // the transport reports the scheme
  // The configured scheme decides only whether TLS is used, and the transport name picks the
  // family: "wss" with polling becomes "https", "http" with websocket becomes "ws".
  std::string scheme = name == "websocket" ? (tls ? "wss" : "ws") : (tls ? "https" : "http");
  std::string path = uri_->path.empty() || uri_->path == "/" ? "/socket.io/" : uri_->path;
  // A custom path such as "/chat" becomes "/chat/".
  if (path.back() != '/') path += '/';
  std::string query = uri_->query.empty() ? "" : uri_->query + "&";
  query += "EIO=4&transport=" + name;
  if (!sid.empty()) query += "&sid=" + sid;
  std::string host = uri_->IsIpv6() ? "[" + uri_->host + "]" : uri_->host;
  return scheme + "://" + host + (uri_->explicit_port ? ":" + std::to_string(uri_->port) : "") + path + "?" + query;
}

std::string Manager::TransportName() const { return transport_ ? transport_->Name() : ""; }

Manager::~Manager() {
  life_.Renew();  // timers and transport handlers check it
  DropProbe("");
  if (transport_ && state_ == ManagerState::Open) {
    for (auto& [nsp, s] : sockets_)
      if (s->connected_)
        transport_->SendText("4" + Encode(Packet{PacketType::Disconnect, nsp, -1,
                                                  nlohmann::json(nlohmann::json::value_t::discarded), 0}).text);
  }
  if (transport_) transport_->Close();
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
  DropProbe("");  // an upgrade half done: the DISCONNECTs below go by polling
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
  DropProbe("");
  if (transport_) transport_->Close();
  DropTransport();
  const OwnerLife::Token alive = life_.Watch();
  for (auto& s : left) {
    s->OnDisconnect.Raise(*s, "io client disconnect");
    if (!alive) return;
  }
  OnClose.Raise("io client disconnect");
}

// "chat" and "/chat" name the same namespace and return the same socket; an empty name means "/".
// Auto-connect applies when the socket is created, not on later lookups.
std::shared_ptr<Socket> Manager::GetSocket(const std::string& name) {
  std::string nsp = name.empty() ? "/" : (name.front() == '/' ? name : "/" + name);
  auto it = sockets_.find(nsp);
  if (it != sockets_.end()) return it->second;
  std::shared_ptr<Socket> s(new Socket(this, nsp));
  // Stored before Connect, because the manager finds the sockets to announce on a new session by
  // walking this map.
  sockets_[nsp] = s;
  if (options_.auto_connect) s->Connect();
  return s;
}

// Returns the reason for refusing, or nothing when the packet fits. Text and attachments are each
// measured alone against the limit, not added up.
std::optional<std::string> Manager::TooBig(const Encoded& e, const std::string& event) const {
  // Before the first session the server's default limit stands in for its own.
  std::size_t limit = handshake_ ? handshake_->max_payload : 1000000;
  std::string what = event.empty() ? std::string("a packet") : "the event \"" + event + "\"";
  // One byte more for the "4" that SendEncoded puts in front. With a limit of 1000000, a text of
  // 999999 bytes passes and one of 1000000 is refused.
  std::size_t frame = e.text.size() + 1;
  if (frame > limit)
    return fmt::format("Socket.IO: {} ({} bytes) exceeds the server's maxPayload of {} bytes at {} and was not sent",
                       what, frame, limit, url_);
  for (std::size_t i = 0; i < e.binaries.size(); ++i) {
    if (e.binaries[i].size() > limit)
      return fmt::format("Socket.IO: attachment {} of {} ({} bytes) exceeds the server's maxPayload of {} bytes at {} "
                         "and was not sent",
                         i, what, e.binaries[i].size(), limit, url_);
  }
  return std::nullopt;
}

bool Manager::SendPacket(const Packet& packet) { return SendEncoded(Encode(packet)); }

bool Manager::SendEncoded(const Encoded& e) {
  if (state_ != ManagerState::Open || !transport_) return false;
  // Checked here as well because CONNECT, DISCONNECT and ack packets arrive without passing
  // through Emit's check.
  if (auto why = TooBig(e, "")) {
    Log::Warning(*why);
    return false;
  }
  if (!SendFrame(false, "4" + e.text)) return false;
  // Attachments must follow their text frame directly and in order, since the receiver matches
  // them to the packet that announced them.
  for (auto& b : e.binaries) SendFrame(true, std::string(b.begin(), b.end()));
  return true;
}

// While an upgrade pauses polling, frames wait for the new socket.
bool Manager::SendFrame(bool binary, std::string data) {
  if (upgrading_) {
    // Counts as sent. The frame leaves when the new socket takes over, or through the paused
    // polling if the upgrade is ended on purpose.
    upgrade_queue_.emplace_back(binary, std::move(data));
    return true;
  }
  if (!transport_) return false;
  if (binary) return transport_->SendBinary(std::vector<std::uint8_t>(data.begin(), data.end()));
  return transport_->SendText(std::move(data));
}

bool Manager::Live() const { return state_ == ManagerState::Open && transport_ && !HeartbeatExpired(); }

// Compares the clock instead of relying on the heartbeat timer, which cannot fire while the loop
// is not being polled.
bool Manager::HeartbeatExpired() const {
  return state_ == ManagerState::Open && std::chrono::steady_clock::now() > heartbeat_deadline_;
}

void Manager::CheckHeartbeatSoon() {
  if (!HeartbeatExpired()) return;
  asio::post(NetLoop::Context(), [this, alive = life_.Watch()] {
    if (alive && HeartbeatExpired()) Lost("ping timeout", std::nullopt);
  });
}

// A single active socket keeps the connection up for all namespaces; the last one to leave closes
// it.
void Manager::SocketDeactivated() {
  if (state_ == ManagerState::Closed) return;
  for (auto& [nsp, s] : sockets_)
    if (s->active_) return;
  Close();
}

// These handlers hold a bare this and no liveness token. They rely on the manager resetting its
// transport before it goes away.
void Manager::Wire(engineio::Transport& t) {
  t.on_text = [this](const std::string& text) { OnTransportText(text); };
  t.on_binary = [this](const std::vector<std::uint8_t>& data) { OnTransportBinary(data); };
  t.on_close = [this](const std::optional<std::string>& error) { OnTransportClosed(error); };
}

void Manager::StartTransport() {
  DropProbe("");
  DropTransport();
  ++sessions_;
  handshake_.reset();
  decoder_.Reset();
  WebSocketOptions o = options_.transport;
  o.open_timeout = options_.timeout;
  std::string first = options_.transports.empty() ? "" : options_.transports[0];
  if (first == "polling") {
    std::string url = TransportUrl("polling");
    transport_ = std::make_unique<engineio::PollingTransport>(url.empty() ? url_ : url, o);
  } else {
    // A URL that does not parse, a scheme no transport has and a transport
    // list we cannot serve all end in the transport's own error event.
    std::string url = TransportUrl("websocket");
    if (first != "websocket")
      url = "unknown-transport://" + (first.empty() ? std::string("(none)") : first);
    else if (url.empty())
      url = url_;
    transport_ = engineio::MakeWebSocketTransport(url, o);
  }
  Wire(*transport_);
  timers_->open.Arm(options_.timeout, life_.Watch(), [this] {
    if (state_ != ManagerState::Opening && state_ != ManagerState::Reconnecting) return;
    Lost("transport error", "no Engine.IO session from " + EngineUrl() + " within " +
                                std::to_string(options_.timeout.count()) + " ms");
  });
  transport_->Open();
}

void Manager::DropTransport() {
  // Called from inside the transport's own callbacks too: transports allow that.
  transport_.reset();
  upgrading_ = false;
  // Frames waiting for an upgrade belong to the session that ends here and must not reach the next
  // one.
  upgrade_queue_.clear();
}

// An error text makes Lost raise OnError. A plain close after the handshake carries none, so
// sockets just see "transport close"; before the handshake a text is supplied, as the attempt
// failed.
void Manager::OnTransportClosed(const std::optional<std::string>& error) {
  if (error) return Lost("transport error", *error);
  if (!handshake_) return Lost("transport close", "the server closed the connection before the Engine.IO session opened");
  Lost("transport close", std::nullopt);
}

void Manager::OnTransportText(const std::string& text) {
  auto packet = engineio::Decode(text);
  if (!packet) return Lost("parse error", "the server sent a frame that is not an Engine.IO packet");
  switch (packet->type) {
    case engineio::PacketType::Open:
      return OnSessionOpened(packet->data);
    case engineio::PacketType::Ping:
      // Before the handshake there are no intervals for ArmHeartbeat to read, so such a ping is
      // ignored.
      if (!handshake_) return;
      // A ping read after the deadline waited in the socket while we were not
      // polling: the server has given up on us by now.
      if (HeartbeatExpired()) return Lost("ping timeout", std::nullopt);
      // The pong returns the ping's own data, and the deadline then starts anew from now.
      SendFrame(false, engineio::Encode(engineio::PacketType::Pong, packet->data));
      return ArmHeartbeat();
    case engineio::PacketType::Message:
      if (!handshake_) return Lost("parse error", "the server sent a message before the Engine.IO open packet");
      return Dispatch(decoder_.AddText(packet->data));
    case engineio::PacketType::Close:
      return Lost("transport close", std::nullopt);
    default:
      return;  // pong, upgrade, noop: nothing to do
  }
}

void Manager::OnTransportBinary(const std::vector<std::uint8_t>& data) {
  if (!handshake_) return Lost("parse error", "the server sent binary data before the Engine.IO open packet");
  Dispatch(decoder_.AddBinary(data));
}

// The decoder gives one of three results: an error text, which ends the session; a complete
// packet; or neither, while attachments are outstanding. Packets for a namespace without a socket
// are dropped.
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
  if (auto* polling = dynamic_cast<engineio::PollingTransport*>(transport_.get()))
    polling->SetMaxPayload(handshake_->max_payload);
  bool was_reconnect = reconnecting_;
  int attempts = attempts_;
  reconnecting_ = false;
  attempts_ = 0;
  const OwnerLife::Token alive = life_.Watch();
  OnOpen.Raise();
  if (!alive || state_ != ManagerState::Open) return;
  if (was_reconnect) {
    OnReconnect.Raise(attempts);
    if (!alive || state_ != ManagerState::Open) return;
  }
  std::vector<std::shared_ptr<Socket>> sockets;
  for (auto& [nsp, s] : sockets_) sockets.push_back(s);
  for (auto& s : sockets) {
    if (!alive || state_ != ManagerState::Open) return;
    s->OnSessionOpen();
  }
  if (!alive || state_ != ManagerState::Open) return;
  StartProbe();
}

// --- the upgrade: probe a WebSocket on the same session, pause polling, switch.

void Manager::StartProbe() {
  // The upgrade needs agreement from both sides: enabled in the options, polling in use,
  // "websocket" offered in the handshake and also present in our own transport list.
  if (!options_.upgrade || TransportName() != "polling" || !handshake_) return;
  const auto& offered = handshake_->upgrades;
  if (std::find(offered.begin(), offered.end(), "websocket") == offered.end()) return;
  if (std::find(options_.transports.begin(), options_.transports.end(), "websocket") == options_.transports.end())
    return;
  WebSocketOptions o = options_.transport;
  o.open_timeout = options_.timeout;
  // The sid attaches the probe to the running session, which goes on over polling until the
  // switch.
  probe_ = engineio::MakeWebSocketTransport(TransportUrl("websocket", handshake_->sid), o);
  probe_->on_open = [this] { probe_->SendText(engineio::Encode(engineio::PacketType::Ping, "probe")); };
  probe_->on_text = [this](const std::string& text) { OnProbeText(text); };
  probe_->on_binary = [this](const std::vector<std::uint8_t>&) { DropProbe("binary data during the probe"); };
  probe_->on_close = [this](const std::optional<std::string>& error) {
    DropProbe(error.value_or("the server closed the probe"));
  };
  probe_->Open();
}

void Manager::OnProbeText(const std::string& text) {
  if (text != engineio::Encode(engineio::PacketType::Pong, "probe") || upgrading_)
    return DropProbe("unexpected answer \"" + text.substr(0, 40) + "\" to the probe");
  auto* polling = dynamic_cast<engineio::PollingTransport*>(transport_.get());
  if (!polling) return DropProbe("");
  upgrading_ = true;
  polling->Pause([this, alive = life_.Watch()] {
    if (!alive || !probe_ || !upgrading_) return;
    auto* old = dynamic_cast<engineio::PollingTransport*>(transport_.get());
    std::vector<std::string> held = old ? old->TakeQueued() : std::vector<std::string>{};
    if (!probe_->SendText(engineio::Encode(engineio::PacketType::Upgrade))) return DropProbe("the probe closed");
    std::unique_ptr<engineio::Transport> next = std::move(probe_);
    next->on_open = nullptr;
    Wire(*next);
    transport_ = std::move(next);  // the paused polling goes quietly: the session lives on
    upgrading_ = false;
    // What the paused polling still held, then what was sent meanwhile.
    for (auto& packet : held) {
      if (packet.size() > 1 && packet[0] == 'b') {
        if (auto data = engineio::Base64Decode(std::string_view(packet).substr(1))) transport_->SendBinary(*data);
      } else {
        transport_->SendText(std::move(packet));
      }
    }
    auto queue = std::move(upgrade_queue_);
    upgrade_queue_.clear();
    for (auto& [binary, data] : queue) SendFrame(binary, std::move(data));
    OnUpgrade.Raise();
  });
}

void Manager::DropProbe(const std::string& why) {
  if (!probe_) return;
  if (!why.empty()) Log::Infof("Socket.IO: staying on polling at {}: {}", url_, why);
  // Called from the probe's own callbacks too: transports allow that.
  auto probe = std::move(probe_);
  probe->Close();
  if (!upgrading_) return;
  upgrading_ = false;
  if (why.empty()) {
    // Ending on purpose: what waited for the new socket goes to the paused
    // polling, whose close sends it before its goodbye.
    auto queue = std::move(upgrade_queue_);
    upgrade_queue_.clear();
    for (auto& [binary, data] : queue) SendFrame(binary, std::move(data));
    return;
  }
  // Polling was already paused and does not resume: rather than a deaf
  // session, a lost one, which reconnects.
  asio::post(NetLoop::Context(), [this, alive = life_.Watch(), why, session = sessions_] {
    // Only if that session is still the one: it may have ended meanwhile.
    if (alive && session == sessions_ && state_ == ManagerState::Open)
      Lost("transport error", "the upgrade to WebSocket failed: " + why);
  });
}

void Manager::ArmHeartbeat() {
  auto window = handshake_->ping_interval + handshake_->ping_timeout;
  heartbeat_deadline_ = std::chrono::steady_clock::now() + window;
  timers_->heartbeat.Arm(window, life_.Watch(), [this] {
    if (state_ == ManagerState::Open) Lost("ping timeout", std::nullopt);
  });
}

void Manager::Lost(const std::string& reason, const std::optional<std::string>& error) {
  if (state_ == ManagerState::Closed) return;
  ++sessions_;
  bool was_open = state_ == ManagerState::Open;
  timers_->open.Cancel();
  timers_->heartbeat.Cancel();
  DropProbe("");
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
  const OwnerLife::Token alive = life_.Watch();
  auto still = [&] { return alive && state_ == next; };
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
  timers_->reconnect.Arm(delay, life_.Watch(), [this] {
    if (state_ != ManagerState::Reconnecting) return;
    const OwnerLife::Token alive = life_.Watch();
    OnReconnectAttempt.Raise(attempts_);
    if (!alive || state_ != ManagerState::Reconnecting) return;
    StartTransport();
  });
}

}  // namespace kt::socketio

// --- the WebSocket transport: kt::WebSocket under the transport interface ----------

namespace kt::engineio {
namespace {

// Adapts the event-based WebSocket to the transport callbacks. Each callback is copied before it
// is called, because the call may replace the member or destroy this object.
class WebSocketTransport final : public engineio::Transport {
 public:
  WebSocketTransport(const std::string& url, const WebSocketOptions& options)
      : socket_(std::make_unique<WebSocket>(url, options)) {
    socket_->OnOpen.Add([this](WebSocket&) {
      if (auto f = on_open) f();
    });
    socket_->OnMessage.Add([this](WebSocket&, const std::string& text) {
      if (auto f = on_text) f(text);
    });
    socket_->OnBinary.Add([this](WebSocket&, const std::vector<std::uint8_t>& data) {
      if (auto f = on_binary) f(data);
    });
    // Only remembered here. The close event that follows passes the text on, so the owner gets a
    // single on_close carrying the reason.
    socket_->OnError.Add([this](WebSocket&, const WebSocketError& e) { error_ = e.message; });
    socket_->OnClosed.Add([this](WebSocket&, std::uint16_t, const std::string&) {
      // A close requested by the owner is not reported back; on_close is for endings it did not
      // ask for.
      if (closing_) return;
      auto error = error_;  // the callback may destroy this transport
      if (auto f = on_close) f(error);
    });
  }
  const char* Name() const override { return "websocket"; }
  void Open() override { socket_->Open(); }
  bool SendText(std::string packet) override { return socket_->Send(packet); }
  bool SendBinary(std::vector<std::uint8_t> data) override { return socket_->SendBinary(data); }
  void Close() override {
    closing_ = true;
    // 1000 is the WebSocket status code for a normal closure.
    socket_->Close(1000);
  }

 private:
  std::unique_ptr<WebSocket> socket_;
  std::optional<std::string> error_;
  bool closing_ = false;
};

}  // namespace

// Returns the transport unopened, so the owner can set its callbacks before calling Open.
std::unique_ptr<Transport> MakeWebSocketTransport(const std::string& url, const WebSocketOptions& options) {
  return std::make_unique<WebSocketTransport>(url, options);
}

}  // namespace kt::engineio
