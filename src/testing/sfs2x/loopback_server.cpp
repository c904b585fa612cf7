#include "testing/sfs2x/loopback_server.h"

#include <utility>  // before asio (g++ 12, C++20)

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <random>

#include <fmt/format.h>

#include "platform/engine/log.h"
#include "platform/engine/owner_life.h"
#include "platform/sfs2x/client.h"
#include "platform/sfs2x/entities.h"
#include "platform/sockets/net_loop.h"

namespace kt::sfs2x {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

std::string RandomToken() {
  static std::random_device rd;
  static std::mt19937_64 gen(rd());
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

std::vector<std::uint8_t> Frame(std::uint8_t header, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(3 + body.size());
  out[0] = header;
  out[1] = static_cast<std::uint8_t>(body.size() >> 8);
  out[2] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 3);
  return out;
}

}  // namespace

// --- sessions ---------------------------------------------------------------------

struct Session : std::enable_shared_from_this<Session> {
  virtual ~Session() = default;
  virtual void Start() = 0;
  virtual void Write(std::vector<std::uint8_t> packet) = 0;
  virtual void Close() = 0;
  // Closes once what is queued has gone out.
  virtual void CloseWhenFlushed() = 0;

  int id = 0;
  std::weak_ptr<LoopbackServer::State> server;
  PacketReader reader;
  bool closed = false;
  bool handshaken = false;
  std::string token;
  // login
  std::int32_t user_id = -1;
  std::string name;
  std::string zone;
  std::vector<std::int32_t> joined;  // in join order; the back is the last joined
  std::map<std::int32_t, std::int16_t> player_ids;

  // Bytes queued and not yet written; what Write adds and a finished write takes off.
  size_t queued_bytes = 0;
  std::unique_ptr<boost::asio::steady_timer> deadline;
  OwnerLife life;  // renewed by Close: the deadline stands down

  bool LoggedIn() const { return user_id >= 0; }
  void Received(std::span<const std::uint8_t> bytes);
  // Write's guard: false (and the connection closed) once the queue would pass the bound.
  bool Admit(size_t bytes);
};

struct ServerRoom {
  std::int32_t id;
  LoopbackRoom config;
  std::vector<int> sessions;  // join order
};

struct LoopbackServer::State : std::enable_shared_from_this<LoopbackServer::State> {
  explicit State(LoopbackConfig c) : config(std::move(c)), acceptor(NetLoop::Context()), ws_acceptor(NetLoop::Context()) {
    std::int32_t next = 1;
    for (auto& r : config.rooms) rooms.push_back(ServerRoom{next++, r, {}});
  }

  LoopbackConfig config;
  tcp::acceptor acceptor;
  tcp::acceptor ws_acceptor;
  std::map<int, std::shared_ptr<Session>> sessions;
  int next_session = 1;
  std::int32_t next_user = 1;
  std::vector<ServerRoom> rooms;
  bool stalled = false;
  bool packet_ids = false;
  std::int64_t next_packet_id = 1;
  ExtensionHandler extension;
  LoopbackServer* owner = nullptr;
  std::deque<Envelope> received;

  // --- plumbing ---------------------------------------------------------------

  void Accept();
  void AcceptWebSocket();
  template <typename Session>
  void AcceptOn(tcp::acceptor& on, void (State::*again)());
  // What both acceptors do with a new socket; false: it was refused.
  bool Admit(tcp::socket& socket);
  // A failed accept: back off and retry (descriptors run out, a peer gave up);
  // only a closed acceptor ends the loop.
  void AcceptFailed(tcp::acceptor& a, const boost::system::error_code& ec, void (State::*again)());
  void ArmDeadline(const std::shared_ptr<Session>& s);

  // Two descriptors held back for the moment they run out, so that what
  // happened can still be said (writing a log line may need a pipe).
  struct Reserve {
    int fds[2] = {-1, -1};
    void Take() {
      for (int& fd : fds)
        if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    void Release() {
      for (int& fd : fds)
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    ~Reserve() { Release(); }
  } reserve;
  boost::asio::steady_timer accept_backoff{NetLoop::Context()};
  std::chrono::milliseconds backoff{0};
  bool accept_failing = false;  // logged once per run of failures
  bool at_limit = false;        // likewise for the connection limit

  void Send(Session& s, std::uint8_t c, std::int16_t a, DataObjectPtr p, std::optional<std::int64_t> packet_id = {}) {
    if (s.closed) return;
    Envelope e;
    e.controller = c;
    e.action = a;
    e.params = std::move(p);
    if (packet_id) {
      e.has_packet_id = true;
      e.packet_id = *packet_id;
    }
    // The server has no limit of its own on what it sends; the client enforces its own.
    s.Write(EncodePacket(e, config.compression_threshold, INT32_MAX));
  }
  void SendSystem(Session& s, std::int16_t a, DataObjectPtr p) { Send(s, 0, a, std::move(p)); }

  Session* ById(int id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.get();
  }
  Session* ByUser(std::int32_t user_id) {
    for (auto& [id, s] : sessions)
      if (s->user_id == user_id) return s.get();
    return nullptr;
  }
  ServerRoom* RoomById(std::int32_t id) {
    for (auto& r : rooms)
      if (r.id == id) return &r;
    return nullptr;
  }
  ServerRoom* RoomByName(const std::string& name) {
    for (auto& r : rooms)
      if (r.config.name == name) return &r;
    return nullptr;
  }

  int Players(const ServerRoom& r) {
    int n = 0;
    for (int sid : r.sessions)
      if (auto* s = ById(sid); s && s->player_ids[r.id] >= 0) ++n;
    return n;
  }
  int Spectators(const ServerRoom& r) {
    int n = 0;
    for (int sid : r.sessions)
      if (auto* s = ById(sid); s && s->player_ids[r.id] < 0) ++n;
    return n;
  }

  DataArrayPtr RoomArray(const ServerRoom& r) {
    Room room(r.id, r.config.name);
    room.Describe(r.config.group, r.config.is_game, false, !r.config.password.empty(), r.config.max_users,
                  r.config.max_spectators);
    room.SetCounts(r.config.is_game ? Players(r) : static_cast<int>(r.sessions.size()), Spectators(r));
    return room.ToArray();
  }

  DataArrayPtr UserArray(Session& s, std::int32_t room_id) {
    UserDescription d;
    d.id = s.user_id;
    d.name = s.name;
    d.privilege = 1;
    auto it = s.player_ids.find(room_id);
    d.player_id = it == s.player_ids.end() ? 0 : it->second;
    return WriteUserArray(d);
  }

  void Error(Session& s, std::int16_t a, std::int16_t code, std::vector<std::string> args) {
    auto p = DataObject::Create();
    p->PutShort("ec", code);
    p->PutUtfStringArray("ep", std::move(args));
    SendSystem(s, a, p);
  }

  void BroadcastCount(const ServerRoom& r) {
    auto p = DataObject::Create();
    p->PutInt("r", r.id);
    p->PutShort("uc", static_cast<std::int16_t>(r.config.is_game ? Players(r) : static_cast<int>(r.sessions.size())));
    if (r.config.is_game) p->PutShort("sc", static_cast<std::int16_t>(Spectators(r)));
    for (auto& [id, s] : sessions)
      if (s->LoggedIn()) SendSystem(*s, 1001, p);
  }

  // --- requests -----------------------------------------------------------------

  void OnEnvelope(Session& s, const Envelope& e) {
    received.push_back(e);
    if (received.size() > kReceivedKept) received.pop_front();
    if (stalled) return;
    const DataObject& p = *e.params;
    if (e.controller == 1) return OnExtension(s, p);
    if (e.controller != 0) return;
    switch (e.action) {
      case 0: return OnHandshake(s, p);
      case 1: return OnLogin(s, p);
      case 2: return OnLogout(s);
      case 4: return OnJoin(s, p);
      case 7: return OnMessage(s, p);
      case 14: return OnLeave(s, p);
      case 17: return OnSpectatorToPlayer(s, p);
      case 18: return OnPlayerToSpectator(s, p);
      case 29: return SendSystem(s, 29, DataObject::Create());  // the lag monitor's ping
      default: return;
    }
  }

  void OnHandshake(Session& s, const DataObject&) {
    s.handshaken = true;
    s.token = config.send_session_token ? RandomToken() : std::string();
    auto p = DataObject::Create();
    p->PutUtfString("tk", s.token);
    p->PutInt("ct", config.compression_threshold);
    p->PutInt("ms", config.max_message_size);
    SendSystem(s, 0, p);
  }

  void OnLogin(Session& s, const DataObject& p) {
    std::string zone = p.GetUtfString("zn");
    std::string name = p.GetUtfString("un");
    std::string pw = p.GetUtfString("pw");
    if (std::find(config.zones.begin(), config.zones.end(), zone) == config.zones.end())
      return Error(s, 1, 1, {zone});
    if (s.LoggedIn()) return Error(s, 1, 6, {s.name, s.zone});
    if (name.empty()) name = fmt::format("Guest#{}", next_user);
    if (auto it = config.accounts.find(name); it != config.accounts.end()) {
      std::string want = it->second.empty() ? std::string() : Md5Hex(s.token + it->second);
      if (pw != want) return Error(s, 1, 3, {name});
    }
    for (auto& [id, other] : sessions)
      if (other->LoggedIn() && other->name == name && other->zone == zone) return Error(s, 1, 6, {name, zone});
    s.user_id = next_user++;
    s.name = name;
    s.zone = zone;
    auto reply = DataObject::Create();
    reply->PutUtfString("zn", zone);
    reply->PutUtfString("un", name);
    reply->PutInt("id", s.user_id);
    reply->PutShort("pi", 1);
    reply->PutShort("rs", 0);
    auto rl = DataArray::Create();
    for (auto& r : rooms) rl->AddDataArray(RoomArray(r));
    reply->PutDataArray("rl", rl);
    if (auto data = p.GetDataObject("p")) reply->PutDataObject("p", data);
    SendSystem(s, 1, reply);
  }

  void LeaveAll(Session& s, bool lost) {
    auto joined = s.joined;
    for (auto rid : joined) Leave(s, rid, !lost);
    if (lost) {
      // The others learn it once, with the "user lost" message.
      auto p = DataObject::Create();
      p->PutInt("u", s.user_id);
      for (auto& [id, other] : sessions)
        if (other.get() != &s && other->LoggedIn()) SendSystem(*other, 1002, p);
    }
  }

  void OnLogout(Session& s) {
    if (!s.LoggedIn()) return;
    LeaveAll(s, false);
    auto p = DataObject::Create();
    p->PutUtfString("zn", s.zone);
    s.user_id = -1;
    s.name.clear();
    SendSystem(s, 2, p);
    s.zone.clear();
  }

  // Removes the session from the room; tells the room (and the leaver) when `notify`.
  void Leave(Session& s, std::int32_t room_id, bool notify) {
    ServerRoom* r = RoomById(room_id);
    if (!r) return;
    auto it = std::find(r->sessions.begin(), r->sessions.end(), s.id);
    if (it == r->sessions.end()) return;
    if (notify) {
      auto p = DataObject::Create();
      p->PutInt("r", r->id);
      p->PutInt("u", s.user_id);
      for (int sid : r->sessions)
        if (auto* m = ById(sid)) SendSystem(*m, 1004, p);
    }
    r->sessions.erase(it);
    s.joined.erase(std::remove(s.joined.begin(), s.joined.end(), room_id), s.joined.end());
    s.player_ids.erase(room_id);
    BroadcastCount(*r);
  }

  void OnJoin(Session& s, const DataObject& p) {
    if (!s.LoggedIn()) return;
    ServerRoom* r = p.ContainsKey("i") ? RoomById(p.GetInt("i")) : RoomByName(p.GetUtfString("n"));
    if (!r) return Error(s, 4, 22, {});
    if (r->config.refuse_code) return Error(s, 4, *r->config.refuse_code, {r->config.name});
    if (std::find(s.joined.begin(), s.joined.end(), r->id) != s.joined.end()) return Error(s, 4, 19, {s.name});
    if (!r->config.password.empty() && p.GetUtfString("p") != r->config.password)
      return Error(s, 4, 21, {r->config.name});
    bool spectator = p.GetBool("sp");
    if (spectator) {
      if (!r->config.is_game) return Error(s, 4, 34, {r->config.name});
      if (Spectators(*r) >= r->config.max_spectators) return Error(s, 4, 33, {r->config.name});
    } else if ((r->config.is_game ? Players(*r) : static_cast<int>(r->sessions.size())) >= r->config.max_users) {
      return Error(s, 4, 20, {r->config.name});
    }
    // Room to leave: "rl" names it (-1: none); without it the last joined room.
    std::optional<std::int32_t> leave;
    if (p.ContainsKey("rl")) {
      if (p.GetInt("rl") >= 0) leave = p.GetInt("rl");
    } else if (!s.joined.empty()) {
      leave = s.joined.back();
    }
    if (leave) Leave(s, *leave, true);
    r = RoomById(r->id);

    s.player_ids[r->id] = !r->config.is_game ? 0 : spectator ? static_cast<std::int16_t>(-1) : FreePlayerId(*r);
    r->sessions.push_back(s.id);
    s.joined.push_back(r->id);

    auto reply = DataObject::Create();
    reply->PutDataArray("r", RoomArray(*r));
    auto ul = DataArray::Create();
    for (int sid : r->sessions)
      if (auto* m = ById(sid)) ul->AddDataArray(UserArray(*m, r->id));
    reply->PutDataArray("ul", ul);
    SendSystem(s, 4, reply);

    auto enter = DataObject::Create();
    enter->PutInt("r", r->id);
    enter->PutDataArray("u", UserArray(s, r->id));
    for (int sid : r->sessions)
      if (auto* m = ById(sid); m && m != &s) SendSystem(*m, 1000, enter);
    BroadcastCount(*r);
  }

  std::int16_t FreePlayerId(const ServerRoom& r) {
    for (std::int16_t id = 1;; ++id) {
      bool taken = false;
      for (int sid : r.sessions)
        if (auto* m = ById(sid); m && m->player_ids[r.id] == id) taken = true;
      if (!taken) return id;
    }
  }

  void OnLeave(Session& s, const DataObject& p) {
    if (!s.LoggedIn()) return;
    std::int32_t rid = p.ContainsKey("r") ? p.GetInt("r") : (s.joined.empty() ? -1 : s.joined.back());
    Leave(s, rid, true);
  }

  void OnMessage(Session& s, const DataObject& p) {
    if (!s.LoggedIn()) return;
    auto type = p.GetByte("t");
    auto out = DataObject::Create();
    out->PutByte("t", type);
    out->PutUtfString("m", p.GetUtfString("m"));
    if (auto data = p.GetDataObject("p")) out->PutDataObject("p", data);
    if (type == 0) {
      ServerRoom* r = RoomById(p.GetInt("r"));
      if (!r || std::find(r->sessions.begin(), r->sessions.end(), s.id) == r->sessions.end()) return;
      out->PutInt("r", r->id);
      out->PutInt("u", s.user_id);
      for (int sid : r->sessions)
        if (auto* m = ById(sid)) SendSystem(*m, 7, out);
    } else if (type == 1) {
      Session* to = ByUser(p.GetInt("rc"));
      if (!to) return;
      out->PutInt("u", s.user_id);
      out->PutDataArray("sd", UserArray(s, -1));
      SendSystem(*to, 7, out);
      if (to != &s) SendSystem(s, 7, out);
    } else if (type == 2 || type == 3) {
      out->PutDataArray("sd", UserArray(s, -1));
      std::int32_t mode = p.GetInt("rm");
      for (auto& [id, m] : sessions) {
        if (!m->LoggedIn()) continue;
        bool to = mode == 3 || (mode == 0 && m->user_id == p.GetInt("rc")) ||
                  (mode == 1 && std::count(m->joined.begin(), m->joined.end(), p.GetInt("rc")));
        if (to) SendSystem(*m, 7, out);
      }
    }
  }

  void OnSpectatorToPlayer(Session& s, const DataObject& p) {
    ServerRoom* r = RoomById(p.GetInt("r"));
    if (!r || std::find(s.joined.begin(), s.joined.end(), r->id) == s.joined.end())
      return Error(s, 17, 35, {r ? r->config.name : std::string()});
    if (!r->config.is_game) return Error(s, 17, 34, {r->config.name});
    if (s.player_ids[r->id] >= 0) return;
    if (Players(*r) >= r->config.max_users) return Error(s, 17, 32, {r->config.name});
    auto id = FreePlayerId(*r);
    s.player_ids[r->id] = id;
    auto out = DataObject::Create();
    out->PutInt("r", r->id);
    out->PutInt("u", s.user_id);
    out->PutShort("p", id);
    for (int sid : r->sessions)
      if (auto* m = ById(sid)) SendSystem(*m, 17, out);
    BroadcastCount(*r);
  }

  void OnPlayerToSpectator(Session& s, const DataObject& p) {
    ServerRoom* r = RoomById(p.GetInt("r"));
    if (!r || std::find(s.joined.begin(), s.joined.end(), r->id) == s.joined.end())
      return Error(s, 18, 35, {r ? r->config.name : std::string()});
    if (!r->config.is_game) return Error(s, 18, 34, {r->config.name});
    if (s.player_ids[r->id] < 0) return;
    if (Spectators(*r) >= r->config.max_spectators) return Error(s, 18, 33, {r->config.name});
    s.player_ids[r->id] = -1;
    auto out = DataObject::Create();
    out->PutInt("r", r->id);
    out->PutInt("u", s.user_id);
    for (int sid : r->sessions)
      if (auto* m = ById(sid)) SendSystem(*m, 18, out);
    BroadcastCount(*r);
  }

  void OnExtension(Session& s, const DataObject& p) {
    if (!s.LoggedIn()) return;
    ExtensionCall call;
    call.session = s.id;
    call.user = s.name;
    call.command = p.GetUtfString("c");
    call.params = p.GetDataObject("p");
    if (!call.params) call.params = DataObject::Create();
    call.room = p.ContainsKey("r") ? p.GetInt("r") : -1;
    if (extension) {
      extension(*owner, call);
    } else {
      ReplyTo(s.id, call.command, call.params, call.room);
    }
  }

  void ReplyTo(int session, const std::string& command, DataObjectPtr params, std::int32_t room) {
    Session* s = ById(session);
    if (!s) return;
    auto out = DataObject::Create();
    out->PutUtfString("c", command);
    out->PutDataObject("p", params ? params : DataObject::Create());
    if (room >= 0) out->PutInt("r", room);
    std::optional<std::int64_t> pid;
    if (packet_ids) pid = next_packet_id++;
    Send(*s, 1, 13, out, pid);
  }

  void Closed(Session& s) {
    if (s.deadline) s.deadline->cancel();
    if (!sessions.count(s.id)) return;
    auto keep = sessions[s.id];
    if (s.LoggedIn()) LeaveAll(s, true);
    sessions.erase(s.id);
  }
};

bool Session::Admit(size_t bytes) {
  if (closed) return false;
  auto srv = server.lock();
  const size_t limit = srv ? srv->config.max_queued_bytes : 0;
  if (limit != 0 && queued_bytes + bytes > limit) {
    Log::Warningf("2X server: connection {} ({}) closed: {} bytes wait to go out, over the bound of {}; the client "
                  "does not read what it asks for",
                  id, name.empty() ? std::string("not logged in") : name, queued_bytes + bytes, limit);
    Close();
    return false;
  }
  queued_bytes += bytes;
  return true;
}

void Session::Received(std::span<const std::uint8_t> bytes) {
  auto srv = server.lock();
  if (!srv || closed) return;
  std::vector<Envelope> envelopes;
  bool bad = false;
  try {
    reader.Feed(bytes, envelopes);
  } catch (const ProtocolError&) {
    bad = true;
  }
  auto keep = shared_from_this();
  for (auto& e : envelopes) {
    if (closed) return;
    try {
      srv->OnEnvelope(*this, e);
    } catch (const std::exception&) {  // a request with wrong types: treat as the client's fault
      bad = true;
      break;
    }
  }
  if (bad) Close();
}

namespace {

class TcpSession : public Session {
 public:
  explicit TcpSession(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);  // replies are small and many
  }

  void Start() override { Read(); }

  void Write(std::vector<std::uint8_t> packet) override {
    if (!Admit(packet.size())) return;
    queue_.push_back(std::move(packet));
    if (!writing_) WriteNext();
  }

  void Close() override {
    if (closed) return;
    closed = true;
    life.Renew();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (auto srv = server.lock()) srv->Closed(*this);
  }

  void CloseWhenFlushed() override {
    if (queue_.empty() && !writing_) return Close();
    close_when_flushed_ = true;
  }

 private:
  void Read() {
    auto self = std::static_pointer_cast<TcpSession>(shared_from_this());
    socket_.async_read_some(asio::buffer(buffer_), [self](const boost::system::error_code& ec, size_t n) {
      if (self->closed) return;
      if (ec) return self->Close();
      self->Received(std::span<const std::uint8_t>(self->buffer_.data(), n));
      if (!self->closed) self->Read();
    });
  }

  void WriteNext() {
    auto self = std::static_pointer_cast<TcpSession>(shared_from_this());
    in_flight_.clear();
    while (!queue_.empty()) {
      in_flight_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    std::vector<asio::const_buffer> buffers;
    for (auto& b : in_flight_) buffers.emplace_back(asio::buffer(b));
    writing_ = true;
    asio::async_write(socket_, buffers, [self](const boost::system::error_code& ec, size_t n) {
      self->writing_ = false;
      if (self->closed) return;
      if (ec) return self->Close();
      self->queued_bytes -= std::min(self->queued_bytes, n);
      self->in_flight_.clear();
      if (!self->queue_.empty()) return self->WriteNext();
      if (self->close_when_flushed_) self->Close();
    });
  }

  tcp::socket socket_;
  std::vector<std::vector<std::uint8_t>> in_flight_;
  bool writing_ = false;
  bool close_when_flushed_ = false;
  std::array<std::uint8_t, 16384> buffer_{};
  std::deque<std::vector<std::uint8_t>> queue_;
};

constexpr std::string_view kWebSocketPath = "/BlueBox/websocket";

class WebSocketSession : public Session {
 public:
  explicit WebSocketSession(tcp::socket socket) : ws_(std::move(socket)) {
    boost::system::error_code ignored;
    ws_.next_layer().set_option(tcp::no_delay(true), ignored);
  }

  void Start() override {
    auto self = std::static_pointer_cast<WebSocketSession>(shared_from_this());
    beast::http::async_read(ws_.next_layer(), http_buffer_, request_,
                            [self](const boost::system::error_code& ec, size_t) {
                              if (self->closed) return;
                              if (ec) return self->Close();
                              self->Upgrade();
                            });
  }

  void Write(std::vector<std::uint8_t> packet) override {
    if (closed || !open_ || !Admit(packet.size())) return;
    queue_.push_back(std::move(packet));
    if (queue_.size() == 1) WriteNext();
  }

  void Close() override {
    if (closed) return;
    closed = true;
    life.Renew();
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    if (auto srv = server.lock()) srv->Closed(*this);
  }

  void CloseWhenFlushed() override {
    if (queue_.empty()) return Close();
    close_when_flushed_ = true;
  }

 private:
  void Upgrade() {
    auto self = std::static_pointer_cast<WebSocketSession>(shared_from_this());
    if (!beast::websocket::is_upgrade(request_) || std::string_view(request_.target().data(), request_.target().size()) != kWebSocketPath) {
      auto res = std::make_shared<beast::http::response<beast::http::string_body>>(beast::http::status::not_found,
                                                                                 request_.version());
      res->set(beast::http::field::content_type, "text/plain");
      res->body() = "Not found; connect to /BlueBox/websocket\n";
      res->prepare_payload();
      beast::http::async_write(ws_.next_layer(), *res,
                               [self, res](const boost::system::error_code&, size_t) { self->Close(); });
      return;
    }
    ws_.binary(true);
    ws_.async_accept(request_, [self](const boost::system::error_code& ec) {
      if (self->closed) return;
      if (ec) return self->Close();
      self->open_ = true;
      self->Read();
    });
  }

  void Read() {
    auto self = std::static_pointer_cast<WebSocketSession>(shared_from_this());
    ws_.async_read(buffer_, [self](const boost::system::error_code& ec, size_t) {
      if (self->closed) return;
      if (ec) return self->Close();
      auto data = self->buffer_.data();
      std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                      static_cast<const std::uint8_t*>(data.data()) + data.size());
      self->buffer_.consume(self->buffer_.size());
      self->Received(bytes);
      if (!self->closed) self->Read();
    });
  }

  void WriteNext() {
    auto self = std::static_pointer_cast<WebSocketSession>(shared_from_this());
    ws_.async_write(asio::buffer(queue_.front()), [self](const boost::system::error_code& ec, size_t) {
      if (self->closed) return;
      if (ec) return self->Close();
      self->queued_bytes -= std::min(self->queued_bytes, self->queue_.front().size());
      self->queue_.pop_front();
      if (!self->queue_.empty()) return self->WriteNext();
      if (self->close_when_flushed_) self->Close();
    });
  }

  beast::websocket::stream<tcp::socket> ws_;
  bool close_when_flushed_ = false;
  beast::flat_buffer http_buffer_;
  beast::http::request<beast::http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool open_ = false;
};

}  // namespace

// One accept loop for both listeners; only the session type differs.
template <typename Session>
void LoopbackServer::State::AcceptOn(tcp::acceptor& on, void (State::*again)()) {
  auto self = shared_from_this();
  on.async_accept([self, &on, again](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return self->AcceptFailed(on, ec, again);
    if (self->Admit(socket)) {
      auto s = std::make_shared<Session>(std::move(socket));
      s->id = self->next_session++;
      s->server = self;
      s->reader.SetMaxMessageSize(static_cast<size_t>(self->config.max_message_size));
      self->sessions[s->id] = s;
      self->ArmDeadline(s);
      s->Start();
    }
    ((*self).*again)();
  });
}

void LoopbackServer::State::Accept() { AcceptOn<TcpSession>(acceptor, &State::Accept); }
void LoopbackServer::State::AcceptWebSocket() { AcceptOn<WebSocketSession>(ws_acceptor, &State::AcceptWebSocket); }

bool LoopbackServer::State::Admit(tcp::socket& socket) {
  if (accept_failing) {
    Log::Info("2X server: accepting connections again");
    accept_failing = false;
  }
  backoff = std::chrono::milliseconds(0);
  if (config.max_connections == 0 || sessions.size() < config.max_connections) {
    at_limit = false;
    return true;
  }
  if (!at_limit)
    Log::Warningf("2X server: {} connections open, the limit; new ones are closed until some end", sessions.size());
  at_limit = true;
  boost::system::error_code ignored;
  socket.close(ignored);
  return false;
}

void LoopbackServer::State::AcceptFailed(tcp::acceptor& a, const boost::system::error_code& ec, void (State::*again)()) {
  if (ec == asio::error::operation_aborted || !a.is_open()) return;  // stopped
  if (!accept_failing) {
    reserve.Release();
    Log::Warningf("2X server: cannot accept a connection ({}); retrying, and new clients wait meanwhile", ec.message());
    reserve.Take();
  }
  accept_failing = true;
  // A peer that gave up before the accept costs nothing: go on at once. Out of
  // descriptors (or buffers), wait for some to be freed, up to a second apart.
  if (ec == asio::error::connection_aborted) return (this->*again)();
  backoff = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000),
                                                std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10), backoff * 2));
  auto self = shared_from_this();
  accept_backoff.expires_after(backoff);
  accept_backoff.async_wait([self, &a, again](const boost::system::error_code& wait_ec) {
    if (wait_ec || !a.is_open()) return;
    ((*self).*again)();
  });
}

namespace {
// The handshake's and the login's deadlines, both counted from the accept, on one timer.
// The timer is the session's own: its wait holds no reference, only the session's life.
void WaitForDeadline(Session& session, std::chrono::steady_clock::time_point start, std::chrono::milliseconds hs,
                     std::chrono::milliseconds login) {
  const bool wait_hs = !session.handshaken && hs.count() > 0, wait_login = !session.LoggedIn() && login.count() > 0;
  if (!wait_hs && !wait_login) return;
  const auto next = wait_hs && wait_login ? std::min(hs, login) : wait_hs ? hs : login;
  session.deadline->expires_at(start + next);
  session.deadline->async_wait([s = session.life.Watch(&session), start, hs, login](const boost::system::error_code& ec) {
    if (ec || !s) return;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!s->handshaken && hs.count() > 0 && elapsed >= hs) {
      Log::Infof("2X server: connection {} closed: no handshake within {} ms", s->id, hs.count());
      return s->Close();
    }
    if (!s->LoggedIn() && login.count() > 0 && elapsed >= login) {
      Log::Infof("2X server: connection {} closed: no login within {} ms", s->id, login.count());
      return s->Close();
    }
    WaitForDeadline(*s.Get(), start, hs, login);
  });
}
}  // namespace

void LoopbackServer::State::ArmDeadline(const std::shared_ptr<Session>& s) {
  if (config.handshake_timeout.count() <= 0 && config.login_timeout.count() <= 0) return;
  s->deadline = std::make_unique<asio::steady_timer>(NetLoop::Context());
  WaitForDeadline(*s, std::chrono::steady_clock::now(), config.handshake_timeout, config.login_timeout);
}

// --- LoopbackServer -----------------------------------------------------------------

LoopbackServer::LoopbackServer(LoopbackConfig config) : state_(std::make_shared<State>(std::move(config))) {
  state_->owner = this;
}

LoopbackServer::~LoopbackServer() { Stop(); }

namespace {
std::uint16_t Listen(tcp::acceptor& a, const std::string& host, std::uint16_t port) {
  std::string literal = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  if (literal.empty() || literal == "localhost") literal = "127.0.0.1";
  tcp::endpoint ep(asio::ip::make_address(literal), port);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  // "::" serves both families; a specific IPv6 address only itself.
  if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false));
  a.bind(ep);
  a.listen();
  return a.local_endpoint().port();
}
}  // namespace

std::uint16_t LoopbackServer::Start(std::uint16_t port) {
  if (!state_->acceptor.is_open()) {
    Listen(state_->acceptor, state_->config.host, port);
    state_->reserve.Take();
    state_->Accept();
  }
  return Port();
}

std::uint16_t LoopbackServer::StartWebSocket(std::uint16_t port) {
  if (!state_->ws_acceptor.is_open()) {
    Listen(state_->ws_acceptor, state_->config.host, port);
    state_->AcceptWebSocket();
  }
  return WebSocketPort();
}

void LoopbackServer::Stop() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  state_->ws_acceptor.close(ignored);
  state_->accept_backoff.cancel();
  DropConnections();
}

std::uint16_t LoopbackServer::Port() const {
  boost::system::error_code ec;
  return state_->acceptor.is_open() ? state_->acceptor.local_endpoint(ec).port() : 0;
}

std::uint16_t LoopbackServer::WebSocketPort() const {
  boost::system::error_code ec;
  return state_->ws_acceptor.is_open() ? state_->ws_acceptor.local_endpoint(ec).port() : 0;
}

void LoopbackServer::DropConnections() {
  auto sessions = state_->sessions;  // Close() removes from the map
  for (auto& [id, s] : sessions) s->Close();
}

void LoopbackServer::SetStalled(bool stalled) { state_->stalled = stalled; }
void LoopbackServer::SetSendSessionToken(bool send) { state_->config.send_session_token = send; }
void LoopbackServer::SetPacketIds(bool on) { state_->packet_ids = on; }

void LoopbackServer::SetRefuseCode(const std::string& room, std::optional<std::int16_t> code) {
  if (auto* r = state_->RoomByName(room)) r->config.refuse_code = code;
}

void LoopbackServer::SendMalformed(MalformedKind kind) {
  std::vector<std::uint8_t> packet;
  auto envelope = [](std::int16_t a, DataObjectPtr p) {
    auto e = DataObject::Create();
    e->PutByte("c", 0);
    e->PutShort("a", a);
    e->PutDataObject("p", std::move(p));
    return e;
  };
  switch (kind) {
    case MalformedKind::NoBinaryFlag: {
      auto body = Encode(*envelope(29, DataObject::Create()));
      packet = Frame(0x00, body);
      break;
    }
    case MalformedKind::Oversized: {
      auto n = static_cast<std::uint32_t>(state_->config.max_message_size) + 1;
      packet = {0x88, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x12, 0x00};
      break;
    }
    case MalformedKind::TruncatedData: {
      auto body = Encode(*envelope(29, DataObject::Create()));
      body[2] = 5;  // claims five entries, holds three
      packet = Frame(0x80, body);
      break;
    }
    case MalformedKind::WrongType: {
      auto e = DataObject::Create();
      e->PutByte("c", 0);
      e->PutShort("a", 1001);
      e->PutInt("p", 7);
      packet = Frame(0x80, Encode(*e));
      break;
    }
    case MalformedKind::WrongFieldType: {
      auto p = DataObject::Create();
      p->PutUtfString("r", "one");
      p->PutShort("uc", 1);
      packet = Frame(0x80, Encode(*envelope(1001, p)));
      break;
    }
    case MalformedKind::BadCompression: {
      std::vector<std::uint8_t> junk{0x78, 0x9c, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
      packet = Frame(0xA0, junk);
      break;
    }
    case MalformedKind::UnknownTypeCode: {
      auto body = Encode(*envelope(29, DataObject::Create()));
      std::vector<std::uint8_t> patched(body.begin(), body.end());
      // append a fourth entry "x" of type 99 and fix the count
      patched[2] = 4;
      for (std::uint8_t b : {0x00, 0x01, static_cast<int>('x'), 99}) patched.push_back(b);
      packet = Frame(0x80, patched);
      break;
    }
  }
  for (auto& [id, s] : state_->sessions) s->Write(packet);
}

void LoopbackServer::Kick(const std::string& userName, std::uint8_t reason) {
  for (auto& [id, s] : std::map(state_->sessions)) {
    if (s->name != userName) continue;
    auto p = DataObject::Create();
    p->PutByte("dr", reason);
    state_->SendSystem(*s, 1005, p);
    s->CloseWhenFlushed();
  }
}

void LoopbackServer::SendModeratorMessage(const std::string& message, DataObjectPtr params) {
  auto out = DataObject::Create();
  out->PutByte("t", 2);
  out->PutUtfString("m", message);
  if (params) out->PutDataObject("p", params);
  UserDescription mod;
  mod.id = 0;
  mod.name = "Server";
  mod.privilege = 2;
  out->PutDataArray("sd", WriteUserArray(mod));
  for (auto& [id, s] : state_->sessions)
    if (s->LoggedIn()) state_->SendSystem(*s, 7, out);
}

void LoopbackServer::SetExtensionHandler(ExtensionHandler handler) { state_->extension = std::move(handler); }

void LoopbackServer::Reply(int session, const std::string& command, DataObjectPtr params, std::int32_t room) {
  state_->ReplyTo(session, command, std::move(params), room);
}

size_t LoopbackServer::ConnectionCount() const { return state_->sessions.size(); }

size_t LoopbackServer::LoggedInCount() const {
  return static_cast<size_t>(std::count_if(state_->sessions.begin(), state_->sessions.end(),
                                           [](auto& kv) { return kv.second->LoggedIn(); }));
}

std::vector<std::string> LoopbackServer::RoomUsers(const std::string& room) const {
  std::vector<std::string> names;
  if (auto* r = state_->RoomByName(room))
    for (int sid : r->sessions)
      if (auto* s = state_->ById(sid)) names.push_back(s->name);
  return names;
}

const std::deque<Envelope>& LoopbackServer::Received() const { return state_->received; }

const Envelope* LoopbackServer::LastReceived(std::uint8_t controller, std::int16_t action) const {
  for (auto it = state_->received.rbegin(); it != state_->received.rend(); ++it)
    if (it->controller == controller && it->action == action) return &*it;
  return nullptr;
}

void LoopbackServer::ClearReceived() { state_->received.clear(); }

}  // namespace kt::sfs2x
