// The 1.x client over asio on the net loop; see client.h.
#include "platform/sfs1x/client.h"

#include <utility>  // before asio with g++ 12

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <array>

#include <fmt/format.h>

#include "platform/sockets/net_loop.h"
#include "platform/sockets/tcp_link.h"

namespace kt::sfs1x {

namespace asio = boost::asio;

// The connection and its framing; the socket work is the TcpLink's.
struct Client::Link {
  explicit Link(size_t max) : framer(max) {}
  std::shared_ptr<TcpLink> tcp;
  Framer framer;

  void Close() {
    if (tcp) tcp->Close();
  }
};

Client::Client() = default;

Client::~Client() { Dispose(); }

void Client::SetQueueMode(bool on) {
  queue_mode_ = on;
  // The empty event adds nothing to the queue; it only gets a dispatch posted for events left over
  // from queue mode.
  if (!on && !queue_.empty()) Emit(nullptr);
}

void Client::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds handshake) {
  // The timers read these values when they are armed, so a wait already running keeps its old
  // limit.
  connect_timeout_ = connect;
  handshake_timeout_ = handshake;
}

void Client::Emit(std::function<void()> event) {
  if (disposed_) return;
  if (event) queue_.push_back(std::move(event));
  if (queue_mode_ || dispatch_posted_) return;
  dispatch_posted_ = true;
  asio::post(NetLoop::Context(), [this, alive = life_.Watch()] {
    if (!alive) return;
    dispatch_posted_ = false;
    if (!queue_mode_) ProcessEvents();
  });
}

void Client::ProcessEvents() {
  const OwnerLife::Token alive = life_.Watch();
  size_t n = queue_.size();
  while (n-- > 0 && !queue_.empty()) {
    auto event = std::move(queue_.front());
    queue_.pop_front();
    event();
    if (!alive) return;
  }
}

void Client::DebugMessage(std::string text) {
  if (!debug_) return;
  // Goes through the same queue as the other events, so debug lines keep their order among them.
  Emit([this, text = std::move(text)] { Hooks::OnDebugMessage.Raise(*this, text); });
}

// --- connection --------------------------------------------------------------

void Client::Connect(const std::string& host, int port) {
  if (disposed_) return;
  // An existing connection is replaced quietly: OnConnectionLost is not raised, and its rooms and
  // pending joins are forgotten.
  if (link_) {
    CloseLink();
    ResetSession();
  }
  state_ = State::Connecting;
  // A bad port or host is reported like a failed connection, through OnConnection, and Fail puts
  // the state back to Idle. Ports 1 to 65535 pass.
  if (port <= 0 || port > 65535) {
    Fail(fmt::format("Invalid port {}", port));
    return;
  }
  if (host.empty()) {
    Fail("No host to connect to");
    return;
  }
  DebugMessage(fmt::format("Connecting to {}:{}", host, port));
  StartConnect(host, port);
}

void Client::StartConnect(const std::string& host, int port) {
  link_ = std::make_shared<Link>(max_message_size_);
  // Raw `this`: the link calls nothing once closed, and the client closes it
  // before it replaces it or goes.
  TcpLink::Handlers h;
  h.connected = [this] { OnTcpConnected(); };
  h.received = [this](std::span<const std::uint8_t> bytes) {
    OnBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  h.failed = [this](const boost::system::error_code& ec) {
    std::string why = ec == asio::error::eof ? "The server closed the connection" : ec.message();
    if (state_ == State::Connected) Lost(why);
    else Fail(why);
  };
  h.expired = [this] {
    Fail(state_ == State::Handshake ? "The server did not answer the version check in time" : "Connection timed out");
  };
  link_->tcp = TcpLink::Open(host, port, connect_timeout_, std::move(h));
}

void Client::OnTcpConnected() {
  state_ = State::Handshake;
  link_->tcp->SetDeadline(handshake_timeout_);
  std::string digits;
  for (const char* p = kVersion; *p; ++p)
    if (*p != '.') digits += *p;
  Send(VersionCheckRequest(digits), "sys verChk");
}

// One chunk may complete no message, one or several. They are handled in order of arrival until
// the chunk is used up or one of them closes the link.
void Client::OnBytes(std::string_view bytes) {
  std::vector<std::string> messages;
  try {
    link_->framer.Feed(bytes, messages);
  } catch (const ProtocolError& e) {
    // Complete messages before the oversized one are still delivered below.
    for (auto& m : messages) {
      OnMessage(m);
      if (!link_) return;
    }
    if (state_ == State::Connected) Lost(e.what());
    else Fail(e.what());
    return;
  }
  for (auto& m : messages) {
    OnMessage(m);
    // A malformed message or a refused version closes the link, and the rest of the chunk is then
    // dropped.
    if (!link_) return;
  }
}

void Client::OnMessage(std::string_view text) {
  ServerMessage m;
  try {
    m = ParseServerMessage(text);
  } catch (const ProtocolError& e) {
    std::string why = fmt::format("Malformed message from the server ({})", e.what());
    if (state_ == State::Connected) Lost(why);
    else Fail(why);
    return;
  }
  if (std::holds_alternative<msg::Ignored>(m)) return;
  // Described before Apply, which moves extension data out of the message.
  DebugMessage("[Received]: " + DescribeMessage(m));
  Apply(m);
}

// Ends an attempt that did not reach Connected. The state is Idle before the event is queued, so a
// hook may call Connect straight away.
void Client::Fail(const std::string& error) {
  CloseLink();
  ResetSession();
  state_ = State::Idle;
  DebugMessage("Connection failed: " + error);
  Emit([this, error] { Hooks::OnConnection.Raise(*this, false, error); });
}

// The counterpart of Fail for an established connection. The reason goes to the debug message
// only, as OnConnectionLost carries none.
void Client::Lost(const std::string& reason) {
  CloseLink();
  ResetSession();
  state_ = State::Idle;
  DebugMessage("Connection lost: " + reason);
  Emit([this] { Hooks::OnConnectionLost.Raise(*this); });
}

// Pending handlers hold their own share of the Link, so it outlives this reset until the last of
// them has run.
void Client::CloseLink() {
  if (link_) link_->Close();
  link_.reset();
}

// -1 stands for no user and no room. Joins still waiting for a room list are dropped without an
// event.
void Client::ResetSession() {
  my_user_name_.clear();
  my_user_id_ = -1;
  login_name_.clear();
  active_room_ = -1;
  rooms_.clear();
  room_list_known_ = room_list_requested_ = false;
  pending_joins_.clear();
  pending_leaves_.clear();
}

// Raises no OnConnectionLost, since the caller asked for the end. Events already queued are still
// delivered.
void Client::Disconnect() {
  if (disposed_) return;
  if (link_) DebugMessage("Disconnecting");
  CloseLink();
  ResetSession();
  state_ = State::Idle;
}

void Client::Dispose() {
  if (disposed_) return;
  CloseLink();
  ResetSession();
  state_ = State::Idle;
  // Events not yet delivered are discarded, and with disposed_ set Emit takes no more. Disposal is
  // final: Connect returns at once afterwards.
  queue_.clear();
  disposed_ = true;
}

void Client::Send(std::string message, std::string_view what) {
  if (!link_ || (state_ != State::Connected && state_ != State::Handshake)) {
    DebugMessage(fmt::format("Not connected: {} dropped", what));
    return;
  }
  DebugMessage(fmt::format("[Sending]: {}", what));
  message.push_back('\0');
  link_->tcp->Send(std::move(message));
}

// --- requests ----------------------------------------------------------------

void Client::Login(const std::string& zone, const std::string& name, const std::string& password) {
  if (disposed_) return;
  // Built before the connection check, so arguments that building rejects are rejected offline as
  // well.
  std::string request = LoginRequest(zone, name, password);
  if (!IsConnected()) {
    DebugMessage("Not connected: sys login dropped");
    Emit([this, name] { Hooks::OnLogin.Raise(*this, false, name, "Not connected"); });
    return;
  }
  // Kept because a refusal carries only the error; Apply takes the name for OnLogin from here.
  login_name_ = name;
  Send(std::move(request), "sys login");
}

void Client::Logout() {
  if (IsConnected()) Send(SysRequest("logout", -1), "sys logout");
}

void Client::GetRandomKey() {
  if (IsConnected()) Send(SysRequest("rndK", -1), "sys rndK");
}

void Client::GetRoomList() {
  if (!IsConnected()) return;
  // Stops JoinRoom from asking again while the first answer is on its way.
  room_list_requested_ = true;
  Send(SysRequest("getRmList", active_room_), "sys getRmList");
}

void Client::JoinRoom(const RoomKey& room, const std::string& password, bool spectator, bool dont_leave,
                      int old_room) {
  if (disposed_) return;
  RequireNoNul(password, "The room password");
  if (!IsConnected()) {
    DebugMessage("Not connected: sys joinRoom dropped");
    Emit([this] { Hooks::OnJoinRoomError.Raise(*this, std::string("Not connected")); });
    return;
  }
  // An id is sent as it is, even if the room is not in rooms_; only names need the list.
  if (auto id = std::get_if<int>(&room)) {
    SendJoin(*id, password, spectator, dont_leave, old_room);
    return;
  }
  const auto& name = std::get<std::string>(room);
  if (auto r = GetRoomByName(name)) {
    SendJoin(r->id, password, spectator, dont_leave, old_room);
    return;
  }
  // The list has arrived and lacks the name, so the join fails here, with no error text.
  if (room_list_known_) {
    Emit([this] { Hooks::OnJoinRoomError.Raise(*this, std::nullopt); });
    return;
  }
  // The name cannot be resolved yet. The join waits for the room list, and ResolvePendingJoins
  // then sends or fails it.
  pending_joins_.push_back({name, password, spectator, dont_leave, old_room});
  if (!room_list_requested_) GetRoomList();
}

void Client::SendJoin(int room, const std::string& password, bool spectator, bool dont_leave, int old_room) {
  // An explicit old_room wins, then the active room unless dont_leave is set, then -1 for none.
  // With room 5 active, old_room -1 gives 5, or -1 with dont_leave; old_room 3 gives 3 either way.
  int leave = old_room >= 0 ? old_room : (!dont_leave && active_room_ >= 0 ? active_room_ : -1);
  // Queued even when it is -1: Apply takes one entry off per join answer, so the entries must
  // match the joins sent one for one and in order.
  pending_leaves_.push_back(leave);
  Send(JoinRoomRequest(room, password, spectator, leave >= 0, leave, active_room_), "sys joinRoom");
}

void Client::ResolvePendingJoins() {
  auto joins = std::move(pending_joins_);
  // A moved-from container has no guaranteed contents, so it is emptied explicitly.
  pending_joins_.clear();
  for (auto& j : joins) {
    if (auto r = GetRoomByName(j.name)) SendJoin(r->id, j.password, j.spectator, j.dont_leave, j.old_room);
    else Emit([this] { Hooks::OnJoinRoomError.Raise(*this, std::nullopt); });
  }
}

void Client::LeaveRoom(int room_id) {
  // Nothing changes locally yet; Apply marks the room as left when the server confirms it.
  if (IsConnected()) Send(LeaveRoomRequest(room_id), "sys leaveRoom");
}

void Client::SendXtMessage(const std::string& extension, const std::string& command, const nlohmann::json& params,
                           const std::string& format, int room_id) {
  std::string request = ExtensionRequest(extension, command, params, format, RoomOr(room_id));
  if (IsConnected()) Send(std::move(request), fmt::format("xt {} ({})", command, format));
}

void Client::SendPublicMessage(const std::string& text, int room_id) {
  std::string request = PublicMessageRequest(text, RoomOr(room_id));
  if (IsConnected()) Send(std::move(request), "sys pubMsg");
}

void Client::SendPrivateMessage(const std::string& text, int recipient_id, int room_id) {
  std::string request = PrivateMessageRequest(text, recipient_id, RoomOr(room_id));
  if (IsConnected()) Send(std::move(request), "sys prvMsg");
}

void Client::SwitchSpectator(int room_id) {
  // The spectator flag and player number change when the server's answer reaches Apply, not here.
  if (IsConnected()) Send(SysRequest("swSpec", RoomOr(room_id)), "sys swSpec");
}

void Client::SwitchPlayer(int room_id) {
  if (IsConnected()) Send(SysRequest("swPl", RoomOr(room_id)), "sys swPl");
}

// --- state -------------------------------------------------------------------

const Room* Client::GetRoom(int id) const {
  // The pointer leads into rooms_, which a new room list replaces, so callers must not keep it.
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : &it->second;
}

const Room* Client::GetRoomByName(std::string_view name) const {
  // If several rooms share a name, the first in the map's order wins.
  for (auto& [id, r] : rooms_)
    if (r.name == name) return &r;
  return nullptr;
}

// Creates the room if it is unknown, since a message may name one before any list has described
// it. Such an entry has its id but no name yet.
Room& Client::RoomAt(int id) {
  auto& r = rooms_[id];
  r.id = id;
  return r;
}

// Looks in the given room first, then in the others, and falls back to a user with nothing but the
// id set, so a message from an unknown sender is still delivered.
User Client::SenderOf(int user_id, int room_id) const {
  if (auto r = GetRoom(room_id)) {
    if (auto it = r->users.find(user_id); it != r->users.end()) return it->second;
  }
  for (auto& [id, r] : rooms_)
    if (auto it = r.users.find(user_id); it != r.users.end()) return it->second;
  User u;
  u.id = user_id;
  return u;
}

void Client::Apply(ServerMessage& m) {
  using namespace msg;
  if (state_ == State::Handshake) {
    if (std::holds_alternative<msg::ApiOk>(m)) {
      link_->tcp->CancelDeadline();
      state_ = State::Connected;
      Emit([this] { Hooks::OnConnection.Raise(*this, true, ""); });
    } else if (std::holds_alternative<msg::ApiKo>(m)) {
      Fail(fmt::format("The server does not accept client API version {}; update the client", kVersion));
    }
    return;  // nothing else is meaningful before the version check passes
  }
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::LoginOk>) {
          my_user_name_ = v.name;
          my_user_id_ = v.id;
          login_name_.clear();
          Emit([this, name = v.name] { Hooks::OnLogin.Raise(*this, true, name, ""); });
          GetRoomList();
        } else if constexpr (std::is_same_v<T, msg::LoginKo>) {
          std::string name = std::exchange(login_name_, {});
          Emit([this, name, error = v.error] { Hooks::OnLogin.Raise(*this, false, name, error); });
        } else if constexpr (std::is_same_v<T, msg::Logout>) {
          my_user_name_.clear();
          my_user_id_ = -1;
          active_room_ = -1;
          for (auto& [id, r] : rooms_) {
            r.joined = false;
            r.users.clear();
          }
          Emit([this] { Hooks::OnLogout.Raise(*this); });
        } else if constexpr (std::is_same_v<T, msg::RandomKey>) {
          Emit([this, key = v.key] { Hooks::OnRandomKey.Raise(*this, key); });
        } else if constexpr (std::is_same_v<T, msg::RoomList>) {
          std::map<int, Room> rooms;
          for (auto& info : v.rooms) {
            Room r;
            static_cast<RoomInfo&>(r) = info;
            if (auto old = GetRoom(info.id); old && old->joined) {
              r.users = old->users;
              r.joined = true;
              r.my_player_id = old->my_player_id;
            }
            rooms[info.id] = std::move(r);
          }
          for (auto& [id, r] : rooms_)  // a joined room stays known even if the list omits it
            if (r.joined && !rooms.count(id)) rooms[id] = r;
          rooms_ = std::move(rooms);
          room_list_known_ = true;
          Emit([this, rooms = rooms_] { Hooks::OnRoomListUpdate.Raise(*this, rooms); });
          ResolvePendingJoins();
        } else if constexpr (std::is_same_v<T, msg::JoinOk>) {
          if (!pending_leaves_.empty()) {
            int old = pending_leaves_.front();
            pending_leaves_.pop_front();
            if (auto it = rooms_.find(old); old != v.room && it != rooms_.end()) {
              it->second.joined = false;
              it->second.users.clear();
            }
          }
          Room& r = RoomAt(v.room);
          r.users.clear();
          for (auto& u : v.users) r.users[u.id] = u;
          r.joined = true;
          r.my_player_id = v.player_id;
          active_room_ = v.room;
          Emit([this, room = r] { Hooks::OnJoinRoom.Raise(*this, room); });
        } else if constexpr (std::is_same_v<T, msg::JoinKo>) {
          if (!pending_leaves_.empty()) pending_leaves_.pop_front();
          Emit([this, error = v.error] { Hooks::OnJoinRoomError.Raise(*this, error); });
        } else if constexpr (std::is_same_v<T, msg::LeftRoom>) {
          if (auto it = rooms_.find(v.room); it != rooms_.end()) {
            it->second.joined = false;
            it->second.users.clear();
          }
          if (active_room_ == v.room) active_room_ = -1;
          Emit([this, id = v.room] { Hooks::OnRoomLeft.Raise(*this, id); });
        } else if constexpr (std::is_same_v<T, msg::UserEnter>) {
          RoomAt(v.room).users[v.user.id] = v.user;
          Emit([this, id = v.room, user = v.user] { Hooks::OnUserEnterRoom.Raise(*this, id, user); });
        } else if constexpr (std::is_same_v<T, msg::UserGone>) {
          std::string name;
          if (auto it = rooms_.find(v.room); it != rooms_.end()) {
            if (auto u = it->second.users.find(v.user_id); u != it->second.users.end()) {
              name = u->second.name;
              it->second.users.erase(u);
            }
          }
          Emit([this, id = v.room, uid = v.user_id, name] { Hooks::OnUserLeaveRoom.Raise(*this, id, uid, name); });
        } else if constexpr (std::is_same_v<T, msg::UserCount>) {
          Room& r = RoomAt(v.room);
          r.user_count = v.users;
          r.spectator_count = v.spectators;
          Emit([this, room = static_cast<Room>(r)] { Hooks::OnUserCountChange.Raise(*this, room); });
        } else if constexpr (std::is_same_v<T, msg::Chat>) {
          User sender = SenderOf(v.sender_id, v.room);
          switch (v.kind) {
            case ChatKind::Public:
              Emit([this, text = v.text, sender, id = v.room] { Hooks::OnPublicMessage.Raise(*this, text, sender, id); });
              break;
            case ChatKind::Private:
              Emit([this, text = v.text, sender, id = v.room] {
                Hooks::OnPrivateMessage.Raise(*this, text, sender, id, sender.id);
              });
              break;
            case ChatKind::Moderator:
              Emit([this, text = v.text, sender] { Hooks::OnModeratorMessage.Raise(*this, text, sender); });
              break;
            case ChatKind::Admin:
              Emit([this, text = v.text] { Hooks::OnAdminMessage.Raise(*this, text); });
              break;
          }
        } else if constexpr (std::is_same_v<T, msg::Switch>) {
          bool success = v.to_player ? v.player_id > 0 : v.player_id == -1;
          int room_id = RoomOr(v.room);
          Room& r = RoomAt(room_id);
          int uid = v.user ? *v.user : my_user_id_;
          if (success) {
            if (auto u = r.users.find(uid); u != r.users.end()) {
              u->second.spectator = !v.to_player;
              u->second.player_id = v.player_id;
            }
            if (!v.user || *v.user == my_user_id_) r.my_player_id = v.player_id;
          }
          if (v.user && *v.user != my_user_id_) return;  // another user's switch only updates the list
          Emit([this, to_player = v.to_player, success, pid = v.player_id, room = static_cast<Room>(r)] {
            if (to_player) Hooks::OnSpectatorSwitched.Raise(*this, success, pid, room);
            else Hooks::OnPlayerSwitched.Raise(*this, success, pid, room);
          });
        } else if constexpr (std::is_same_v<T, msg::XtXml>) {
          Emit([this, data = ExtensionData(std::in_place_index<0>, std::move(v.data))] {
            Hooks::OnExtensionResponse.Raise(*this, data, "xml");
          });
        } else if constexpr (std::is_same_v<T, msg::XtJson>) {
          Emit([this, data = ExtensionData(std::in_place_index<1>, std::move(v.data))] {
            Hooks::OnExtensionResponse.Raise(*this, data, "json");
          });
        } else if constexpr (std::is_same_v<T, msg::XtStr>) {
          Emit([this, data = ExtensionData(std::in_place_index<2>, std::move(v))] {
            Hooks::OnExtensionResponse.Raise(*this, data, "str");
          });
        }
      },
      m);
}

}  // namespace kt::sfs1x
