#include "platform/sfs2x/client.h"

#include <utility>  // before asio (g++ 12, C++20)

#include <openssl/evp.h>

#include <array>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "platform/engine/errors.h"
#include "platform/engine/log.h"
#include "platform/sfs2x/packet.h"
#include "platform/engine/owner_life.h"
#include "platform/sockets/tcp_link.h"

namespace kt::sfs2x {

// --- EventParams -----------------------------------------------------------------

EventParams& EventParams::Set(std::string key, EventValue v) {
  // An existing key is overwritten in place, so Set never adds a second entry for a key and the
  // first match in Find is the current value.
  for (auto& [k, old] : values_) {
    if (k == key) {
      old = std::move(v);
      return *this;
    }
  }
  values_.emplace_back(std::move(key), std::move(v));
  return *this;
}

// The result points into values_, so it must not be kept across a later Set, which may change or
// move the entry. Null means the key is absent.
const EventValue* EventParams::Find(std::string_view key) const {
  for (auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

namespace {
// Gives null both for an absent key and for a value of another type, so the getters built on it
// treat the two cases alike.
template <typename T>
const T* FindAs(const EventParams& p, std::string_view key) {
  const EventValue* v = p.Find(key);
  return v ? std::get_if<T>(v) : nullptr;
}
}  // namespace

bool EventParams::GetBool(std::string_view key, bool def) const {
  auto* v = FindAs<bool>(*this, key);
  return v ? *v : def;
}
// Takes a 32-bit value only: a key holding a 64-bit integer yields `def`, since narrowing could
// lose bits.
std::int32_t EventParams::GetInt(std::string_view key, std::int32_t def) const {
  auto* v = FindAs<std::int32_t>(*this, key);
  return v ? *v : def;
}
// Unlike GetInt this also accepts the other integer width, because widening 32 bits to 64 loses
// nothing. The order of the two tests does not matter, as a value holds one type at a time.
std::int64_t EventParams::GetLong(std::string_view key, std::int64_t def) const {
  if (auto* v = FindAs<std::int64_t>(*this, key)) return *v;
  if (auto* v = FindAs<std::int32_t>(*this, key)) return *v;
  return def;
}
std::string EventParams::GetString(std::string_view key) const {
  auto* v = FindAs<std::string>(*this, key);
  return v ? *v : std::string();
}
// Null covers a missing key, a value of another type and a stored null pointer, so a caller cannot
// tell them apart here; Find can.
RoomPtr EventParams::GetRoom(std::string_view key) const {
  auto* v = FindAs<RoomPtr>(*this, key);
  return v ? *v : nullptr;
}
UserPtr EventParams::GetUser(std::string_view key) const {
  auto* v = FindAs<UserPtr>(*this, key);
  return v ? *v : nullptr;
}
DataObjectPtr EventParams::GetData(std::string_view key) const {
  auto* v = FindAs<DataObjectPtr>(*this, key);
  return v ? *v : nullptr;
}

// --- helpers -----------------------------------------------------------------------

std::string ErrorMessage(std::int32_t code, const std::vector<std::string>& args) {
  // Placeholders are numbered by position in the server's argument list. Code 6 with the arguments
  // Ann and Lobby gives "User Ann is already logged in Zone Lobby".
  static const std::map<std::int32_t, std::string_view> templates = {
      {0, "Client API version is obsolete: {0}; required version: {1}"},
      {1, "Requested Zone {0} does not exist"},
      {2, "User name {0} is not recognized"},
      {3, "Wrong password for user {0}"},
      {4, "User {0} is banned"},
      {5, "Zone {0} is full"},
      {6, "User {0} is already logged in Zone {1}"},
      {7, "The server is full"},
      {8, "Zone {0} is currently inactive"},
      {10, "Guest users not allowed in Zone {0}"},
      {11, "IP address {0} is banned"},
      {19, "User {0} already joined in Room"},
      {20, "Room {0} is full"},
      {21, "Wrong password for Room {0}"},
      {22, "Requested Room does not exist"},
      {23, "Room {0} is locked"},
      {28, "{0}"},
      {32, "Switch user error; no player slots available in Room {0}"},
      {33, "Switch user error; no spectator slots available in Room {0}"},
      {34, "Switch user error; Room {0} is not a Game Room"},
      {35, "Switch user error; you are not joined in Room {0}"},
  };
  auto it = templates.find(code);
  // A code without a template still keeps its arguments: code 99 with a and b becomes "Error code
  // 99: a, b".
  if (it == templates.end()) {
    std::string text = fmt::format("Error code {}", code);
    for (size_t i = 0; i < args.size(); ++i) text += (i == 0 ? ": " : ", ") + args[i];
    return text;
  }
  std::string text(it->second);
  for (size_t i = 0; i < args.size(); ++i) {
    // Doubled braces are fmt's escape for a literal brace, so i = 0 produces the mark {0}.
    std::string mark = fmt::format("{{{}}}", i);
    // The search resumes behind the inserted text. An argument that itself contains the mark being
    // replaced would otherwise be found again and the loop would not end.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + args[i].size()))
      text.replace(at, mark.size(), args[i]);
  }
  return text;
}

// Two lowercase hex digits per digest byte, with leading zeros kept: the 16 bytes of an MD5 digest
// give 32 characters, and a byte of value 10 becomes "0a".
std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {

namespace action {
constexpr std::int16_t kHandshake = 0, kLogin = 1, kLogout = 2, kJoinRoom = 4, kGenericMessage = 7,
                       kExtension = 13, kLeaveRoom = 14, kSpectatorToPlayer = 17, kPlayerToSpectator = 18,
                       kPingPong = 29, kUserEnterRoom = 1000, kUserCountChange = 1001, kUserLost = 1002,
                       kRoomLost = 1003, kUserExitRoom = 1004, kClientDisconnection = 1005;
}

// A server that stops reading must not make us buffer without end.
constexpr size_t kMaxPendingWrite = 16u << 20;

// Required and optional reads of message parameters; a wrong type is a protocol error.
const DataValue& Require(const DataObject& p, std::string_view key, DataType type) {
  // The type must match exactly. The wrappers below dereference the result of As without a test,
  // which is sound only because this check has already been passed.
  const DataValue* v = p.Get(key);
  if (!v) throw ProtocolError(fmt::format("Missing \"{}\"", key));
  if (v->type() != type) throw ProtocolError(fmt::format("\"{}\" is {}, not {}", key, ToString(v->type()), ToString(type)));
  return *v;
}
// Looser than Require: the value may have any type that AsInt32 accepts, so a sender may choose
// its own integer encoding for a field.
std::int32_t RequireInt(const DataObject& p, std::string_view key) {
  const DataValue* v = p.Get(key);
  std::int32_t n = 0;
  if (!v) throw ProtocolError(fmt::format("Missing \"{}\"", key));
  if (!v->AsInt32(n)) throw ProtocolError(fmt::format("\"{}\" is {}, not an integer", key, ToString(v->type())));
  return n;
}
// Optional means that the key may be absent. A key that is present with a wrong type still throws,
// as it does in the other Optional helpers.
std::optional<std::int32_t> OptionalInt(const DataObject& p, std::string_view key) {
  if (!p.Get(key)) return std::nullopt;
  return RequireInt(p, key);
}
std::string RequireString(const DataObject& p, std::string_view key) {
  return *Require(p, key, DataType::UtfString).As<std::string>();
}
std::optional<std::string> OptionalString(const DataObject& p, std::string_view key) {
  if (!p.Get(key)) return std::nullopt;
  return RequireString(p, key);
}
DataObjectPtr OptionalObject(const DataObject& p, std::string_view key) {
  if (!p.Get(key)) return nullptr;
  return *Require(p, key, DataType::DataObject).As<DataObjectPtr>();
}
DataArrayPtr RequireArray(const DataObject& p, std::string_view key) {
  return *Require(p, key, DataType::DataArray).As<DataArrayPtr>();
}

// Codes outside 0 to 3 fall to "unknown". Handle relies on this when the server gives no code and
// it passes 4.
std::string_view DisconnectionReason(std::int32_t code) {
  switch (code) {
    case 0: return "idle";
    case 1: return "kick";
    case 2: return "ban";
    case 3: return "manual";
    default: return "unknown";
  }
}

}  // namespace

// --- the connection -----------------------------------------------------------------

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // listeners and queue
  std::vector<std::pair<std::string, Listener>> listeners;
  OwnerLife listeners_life;  // renewed by RemoveAllEventListeners: a batch being delivered stops
  // Events wait here from the moment a message is handled until the owner calls ProcessEvents.
  std::deque<ClientEvent> queue;
  bool disposed = false;

  // connection: the socket work is the link's; the handshake and framing are ours
  std::shared_ptr<TcpLink> link;
  bool tcp_open = false;
  bool connecting = false;
  bool handshaken = false;
  PacketReader reader;

  // session
  bool debug = false;
  bool blue_box = false;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::string client_type = "ktshell";
  std::string client_version = std::string(kApiVersion);
  std::string token;
  // Both limits start at the defaults and may be replaced by the handshake's answer; ResetSession
  // brings the defaults back for the next connection.
  int compression_threshold = kDefaultCompressionThreshold;
  int max_message_size = kDefaultMaxMessageSize;
  // Set once a join request has been passed on, cleared by the join answer whether it succeeded or
  // not, and by any reset of the user state.
  bool joining = false;
  std::string zone;
  UserPtr myself;
  std::map<std::int32_t, RoomPtr> rooms;
  // The local user is kept in `myself` and not in this map: KnownUser and UserById test `myself`
  // first, and only KnownUser adds entries.
  std::map<std::int32_t, UserPtr> users;
  // The room used when a public message or a switch request names none.
  RoomPtr last_joined;

  void Debugf(std::string_view text) const {
    if (debug) Log::Info(fmt::format("[sfs2x] {}", text));
  }

  void Queue(std::string_view type, EventParams params = {}) {
    // Once disposed nobody will collect events, so they are dropped here and the message handlers
    // need no test of their own.
    if (disposed) return;
    queue.push_back(ClientEvent{std::string(type), std::move(params)});
  }

  // Clears what belongs to one connection. Listeners, queued events, client details and the
  // connect timeout stay, so an owner can reconnect without setting them again.
  void ResetSession() {
    token.clear();
    compression_threshold = kDefaultCompressionThreshold;
    max_message_size = kDefaultMaxMessageSize;
    // A fresh reader discards a half-received packet, whose remainder would otherwise be expected
    // at the start of the next connection.
    reader = PacketReader(kDefaultMaxMessageSize);
    ResetUserState();
  }
  // Kept apart from ResetSession because login and logout change the user while the connection,
  // its token and its limits go on.
  void ResetUserState() {
    joining = false;
    zone.clear();
    myself.reset();
    rooms.clear();
    users.clear();
    last_joined.reset();
  }

  void DropLink() {
    if (link) link->Close();
    link.reset();
  }

  // --- connect -------------------------------------------------------------

  void Connect(const std::string& host, int port) {
    if (disposed) return;
    if (tcp_open || connecting) {
      Debugf("Connect ignored: already connected or connecting");
      return;
    }
    ResetSession();
    connecting = true;
    handshaken = false;
    Debugf(fmt::format("Connecting to {}:{}", host, port));
    if (host.empty() || port <= 0 || port > 65535) {
      Fail(fmt::format("Invalid address {}:{}", host, port));
      return;
    }
    // Raw `this` in the handlers: the link calls nothing once closed, and this
    // object closes it before it goes.
    TcpLink::Handlers h;
    h.connected = [this] { Opened(); };
    h.received = [this](std::span<const std::uint8_t> bytes) { Received(bytes); };
    h.failed = [this](const boost::system::error_code& ec) {
      if (tcp_open) Close("unknown");
      else Fail(ec.message());
    };
    // One deadline from the connect to the handshake's answer.
    h.expired = [this] {
      if (!connecting) return;
      if (tcp_open) {
        Debugf("No answer to the handshake");
        EventParams p;
        p.Set("success", false).Set("errorMessage", "Connection timed out");
        FailOpen(std::move(p));
        return;
      }
      Fail("Connection timed out");
    };
    link = TcpLink::Open(host, port, connect_timeout, std::move(h));
  }

  // The attempt failed before the socket opened.
  void Fail(const std::string& why) {
    if (!connecting) return;
    connecting = false;
    DropLink();
    Debugf(fmt::format("Connection failed: {}", why));
    EventParams p;
    p.Set("success", false).Set("errorMessage", why);
    Queue(events::kConnection, std::move(p));
  }

  // The socket opened but the handshake did not complete: a failed connection,
  // not a lost one (the games never saw it succeed).
  void FailOpen(EventParams why) {
    tcp_open = false;
    connecting = false;
    DropLink();
    ResetSession();
    Queue(events::kConnection, std::move(why));
  }

  void Opened() {
    tcp_open = true;  // the connect deadline keeps running until the handshake's answer
    Debugf("Socket open, handshaking");
    auto params = DataObject::Create();
    params->PutUtfString("api", std::string(kApiVersion));
    params->PutUtfString("cl", client_type + ":" + client_version);
    SendSystem(action::kHandshake, params);
  }

  // --- close ---------------------------------------------------------------

  // Closes whatever is open; "connectionLost" when the socket was open.
  void Close(std::string_view reason) {
    bool was_open = tcp_open;
    tcp_open = false;
    connecting = false;
    handshaken = false;
    DropLink();
    ResetSession();
    if (was_open) {
      Debugf(fmt::format("Connection closed ({})", reason));
      EventParams p;
      p.Set("reason", std::string(reason));
      Queue(events::kConnectionLost, std::move(p));
    }
  }

  void Disconnect() {
    if (tcp_open) {
      Close("manual");
    } else if (connecting) {
      Fail("Connection attempt cancelled");
    }
  }

  void Dispose() {
    disposed = true;
    listeners.clear();
    queue.clear();
    tcp_open = connecting = false;
    DropLink();
  }

  // --- read ----------------------------------------------------------------

  void Received(std::span<const std::uint8_t> bytes) {
    // A message may close the connection (and a reconnect open the next one):
    // the rest of this chunk belongs to the link it came on.
    const TcpLink* on = link.get();
    std::vector<Envelope> envelopes;
    std::string error;
    try {
      reader.Feed(bytes, envelopes);
    } catch (const ProtocolError& e) {
      error = e.what();
    }
    for (auto& e : envelopes) {
      if (link.get() != on) return;
      try {
        Handle(e);
      } catch (const std::exception& ex) {  // ProtocolError, or a value the data object refused
        error = ex.what();
        break;
      }
    }
    if (link.get() != on) return;
    if (!error.empty()) {
      Debugf(fmt::format("Protocol error: {}", error));
      Close("unknown");
    }
  }

  // --- write ---------------------------------------------------------------

  void SendSystem(std::int16_t a, DataObjectPtr params) { SendEnvelope(0, a, std::move(params)); }

  void SendEnvelope(std::uint8_t c, std::int16_t a, DataObjectPtr params) {
    Envelope e;
    e.controller = c;
    e.action = a;
    e.params = std::move(params);
    auto bytes = EncodePacket(e, compression_threshold, max_message_size);  // throws when too big
    if (!link) return;
    if (link->Unsent() + bytes.size() > kMaxPendingWrite) {
      Debugf("The server does not read; closing");
      Close("unknown");
      return;
    }
    link->Send(std::move(bytes));
  }

  // Requests made too early are dropped with a debug line, not kept for later; the public methods
  // pass this on by returning false.
  bool ReadyToSend(std::string_view what) const {
    if (tcp_open && handshaken) return true;
    Debugf(fmt::format("{} dropped: not connected", what));
    return false;
  }

  // --- users and rooms ---------------------------------------------------------

  UserPtr KnownUser(const UserDescription& d) {
    // A user has one object per id, shared between rooms: user 7 seen in rooms 1 and 2 is the same
    // User. For a known id the description is not applied, and the caller sets the player id,
    // which belongs to the room.
    if (myself && myself->Id() == d.id) return myself;
    auto it = users.find(d.id);
    if (it != users.end()) return it->second;
    auto u = std::make_shared<User>(d.id, d.name);
    u->SetPrivilegeId(d.privilege);
    u->SetVariables(d.variables);
    users[d.id] = u;
    return u;
  }

  UserPtr UserById(std::int32_t id) const {
    if (myself && myself->Id() == id) return myself;
    auto it = users.find(id);
    return it == users.end() ? nullptr : it->second;
  }

  RoomPtr RoomById(std::int32_t id) const {
    auto it = rooms.find(id);
    return it == rooms.end() ? nullptr : it->second;
  }

  // Drops a user no room holds any more (the local user stays).
  void ForgetIfOrphan(const UserPtr& u) {
    // Call it after the user has been taken out of the room in question, or that room still counts
    // as holding the user.
    if (!u || u == myself) return;
    for (auto& [id, r] : rooms)
      if (r->GetUserById(u->Id())) return;
    users.erase(u->Id());
  }

  RoomPtr AddOrMergeRoom(const DataArray& arr) {
    auto room = Room::FromArray(arr);
    // Updating the known object instead of replacing it keeps the RoomPtr values already given to
    // listeners pointing at the live room.
    if (auto existing = RoomById(room->Id())) {
      existing->Merge(*room);
      return existing;
    }
    rooms[room->Id()] = room;
    return room;
  }

  void RemoveUserFromRoom(const RoomPtr& room, const UserPtr& user) {
    // Membership is recorded on both sides, in the room's user list and in the user's per-room
    // data, so both have to be cleared together.
    room->RemoveUser(user->Id());
    user->ForgetRoom(room->Id());
    if (user == myself) {
      room->SetJoined(false);
      room->ClearUsers();
      if (last_joined == room) {
        last_joined.reset();
        // The map runs in order of id and the last match wins: with rooms 2 and 5 still joined the
        // default becomes room 5, whichever was joined later. With none left it stays null.
        for (auto& [id, r] : rooms)
          if (r->IsJoined()) last_joined = r;
      }
    }
  }

  // Builds the event shared by the refused requests. "ep" may be missing, in which case the
  // placeholders stay in the text; code 20 with the argument Lobby gives "Room Lobby is full".
  static EventParams ErrorParams(const DataObject& p) {
    std::int32_t code = RequireInt(p, "ec");
    std::vector<std::string> args;
    if (p.Get("ep")) args = *Require(p, "ep", DataType::UtfStringArray).As<std::vector<std::string>>();
    EventParams e;
    e.Set("errorCode", code).Set("errorMessage", ErrorMessage(code, args));
    return e;
  }

  // --- incoming messages ---------------------------------------------------

  void Handle(const Envelope& e) {
    const DataObject& p = *e.params;
    if (e.controller == static_cast<std::uint8_t>(Controller::Extension)) {
      EventParams ev;
      ev.Set("cmd", RequireString(p, "c"));
      auto params = OptionalObject(p, "p");
      // Missing parameters become an empty object, so a listener can read "params" without testing
      // for null.
      ev.Set("params", params ? params : DataObject::Create());
      // "r" is optional and may name a room we do not know; in both cases the event simply carries
      // no "room".
      if (auto r = OptionalInt(p, "r")) {
        if (auto room = RoomById(*r)) ev.Set("room", room);
      }
      if (e.has_packet_id) ev.Set("packetId", e.packet_id);
      Queue(events::kExtensionResponse, std::move(ev));
      return;
    }
    if (e.controller != static_cast<std::uint8_t>(Controller::System)) return;
    // Until the limits and the token are agreed no other system message makes sense. The exception
    // makes Read close the connection.
    if (!handshaken && e.action != action::kHandshake) throw ProtocolError("Message before the handshake's answer");

    switch (e.action) {
      case action::kHandshake: return OnHandshake(p);
      case action::kLogin: return OnLogin(p);
      case action::kLogout: return OnLogout(p);
      case action::kJoinRoom: return OnJoin(p);
      case action::kGenericMessage: return OnMessage(p);
      case action::kSpectatorToPlayer: return OnSpectatorToPlayer(p);
      case action::kPlayerToSpectator: return OnPlayerToSpectator(p);
      case action::kUserEnterRoom: return OnUserEnter(p);
      case action::kUserCountChange: return OnUserCount(p);
      case action::kUserLost: return OnUserLost(p);
      case action::kRoomLost: return OnRoomLost(p);
      case action::kUserExitRoom: return OnUserExit(p);
      case action::kClientDisconnection: {
        // A missing code becomes 4, which DisconnectionReason maps to "unknown". The server's
        // reason is thus reported before the socket's own end of stream could be.
        auto dr = OptionalInt(p, "dr").value_or(4);
        Close(DisconnectionReason(dr));
        return;
      }
      case action::kPingPong: return;
      default: return;  // requests we never make, or newer server messages
    }
  }

  void OnHandshake(const DataObject& p) {
    if (handshaken) throw ProtocolError("A second handshake answer");
    if (p.Get("ec")) {
      EventParams ev = ErrorParams(p);
      ev.Set("success", false);
      Debugf(fmt::format("Handshake refused: {}", ev.GetString("errorMessage")));
      FailOpen(std::move(ev));
      return;
    }
    token = OptionalString(p, "tk").value_or("");
    // Without "ct"/"ms" the defaults stay: a null limit would refuse every send.
    if (auto ct = OptionalInt(p, "ct")) compression_threshold = *ct;
    if (auto ms = OptionalInt(p, "ms")) {
      if (*ms <= 0) throw ProtocolError("Non-positive maximum message size");
      max_message_size = *ms;
      reader.SetMaxMessageSize(static_cast<size_t>(*ms));
    }
    handshaken = true;
    connecting = false;
    if (link) link->CancelDeadline();
    Debugf("Connected");
    EventParams ev;
    ev.Set("success", true);
    Queue(events::kConnection, std::move(ev));
  }

  void OnLogin(const DataObject& p) {
    // A refused login leaves the current zone, user and rooms untouched.
    if (p.Get("ec")) return Queue(events::kLoginError, ErrorParams(p));
    std::string zn = RequireString(p, "zn");
    std::string un = RequireString(p, "un");
    std::int32_t id = RequireInt(p, "id");
    std::int32_t pi = OptionalInt(p, "pi").value_or(0);
    auto rl = RequireArray(p, "rl");
    auto data = OptionalObject(p, "p");
    // Rooms and users of an earlier login must go first, or AddOrMergeRoom would mix them with the
    // new zone's list.
    ResetUserState();
    zone = zn;
    myself = std::make_shared<User>(id, un);
    myself->SetIsItMe(true);
    myself->SetPrivilegeId(static_cast<std::int16_t>(pi));
    for (auto& v : rl->Items()) {
      auto* arr = v.As<DataArrayPtr>();
      if (!arr) throw ProtocolError("Room list entry is not an array");
      AddOrMergeRoom(**arr);
    }
    Debugf(fmt::format("Logged in to zone {} as {}", zn, un));
    EventParams ev;
    ev.Set("user", myself).Set("zone", zn).Set("data", data ? data : DataObject::Create());
    Queue(events::kLogin, std::move(ev));
  }

  void OnLogout(const DataObject& p) {
    // The zone is taken before ResetUserState clears it; when the server does not name one, the
    // event reports the zone we were in.
    std::string zn = OptionalString(p, "zn").value_or(zone);
    ResetUserState();
    EventParams ev;
    ev.Set("zone", zn);
    Queue(events::kLogout, std::move(ev));
  }

  void OnJoin(const DataObject& p) {
    // Cleared before the error test, so a refused join ends the wait as well.
    joining = false;
    if (p.Get("ec")) return Queue(events::kRoomJoinError, ErrorParams(p));
    auto r = RequireArray(p, "r");
    auto ul = RequireArray(p, "ul");
    // The room may be one we know from the login list, which is then updated, or one that is new
    // to us.
    auto room = AddOrMergeRoom(*r);
    // Validate the whole list before changing the room's users.
    std::vector<UserDescription> list;
    for (auto& v : ul->Items()) {
      auto* arr = v.As<DataArrayPtr>();
      if (!arr) throw ProtocolError("User list entry is not an array");
      list.push_back(ReadUserArray(**arr));
    }
    // The server's list replaces the old one, so users who left unnoticed do not linger in the
    // room.
    room->ClearUsers();
    for (auto& d : list) {
      // When the list includes the local user KnownUser returns `myself`, so the room holds that
      // same object and RemoveUserFromRoom can recognise it by pointer.
      auto u = KnownUser(d);
      u->SetPlayerId(room->Id(), d.player_id);
      room->AddUser(u);
    }
    room->SetJoined(true);
    last_joined = room;
    EventParams ev;
    ev.Set("room", room);
    Queue(events::kRoomJoin, std::move(ev));
  }

  void OnMessage(const DataObject& p) {
    // "t" selects the kind: 0 public, 1 private, 2 moderator and 3 admin. The first three are the
    // values the Send...Message methods write.
    std::int32_t t = RequireInt(p, "t");
    if (p.Get("ec")) return;  // a refused message; nothing waits for it
    auto data = OptionalObject(p, "p");
    if (!data) data = DataObject::Create();
    switch (t) {
      case 0: {
        auto room = RoomById(RequireInt(p, "r"));
        auto sender_id = RequireInt(p, "u");
        auto message = RequireString(p, "m");
        // Tested after the other fields have been read, so a malformed message is an error even
        // when its room is unknown.
        if (!room) return;  // not ours to show
        EventParams ev;
        // The sender may be null here when the id is not known to us, so a listener has to test
        // it.
        ev.Set("room", room).Set("sender", UserById(sender_id)).Set("message", message).Set("data", data);
        Queue(events::kPublicMessage, std::move(ev));
        return;
      }
      case 1: {
        auto sender_id = RequireInt(p, "u");
        auto message = RequireString(p, "m");
        UserPtr sender = UserById(sender_id);
        // A private message can come from someone in no shared room. The User built from "sd"
        // serves this event only and is not added to `users`, where nothing would remove it again.
        if (!sender && p.Get("sd")) {
          auto d = ReadUserArray(*RequireArray(p, "sd"));
          sender = std::make_shared<User>(d.id, d.name);
          sender->SetPrivilegeId(d.privilege);
        }
        EventParams ev;
        ev.Set("sender", sender).Set("message", message).Set("data", data);
        Queue(events::kPrivateMessage, std::move(ev));
        return;
      }
      case 2:
      case 3: {
        // Here the description is required, unlike in private messages, so the event has a sender
        // even when the id is unknown.
        auto d = ReadUserArray(*RequireArray(p, "sd"));
        auto message = RequireString(p, "m");
        UserPtr sender = UserById(d.id);
        if (!sender) {
          sender = std::make_shared<User>(d.id, d.name);
          sender->SetPrivilegeId(d.privilege);
        }
        EventParams ev;
        ev.Set("sender", sender).Set("message", message).Set("data", data);
        Queue(t == 2 ? events::kModeratorMessage : events::kAdminMessage, std::move(ev));
        return;
      }
      default: return;  // object and buddy messages are not relayed
    }
  }

  void OnSpectatorToPlayer(const DataObject& p) {
    if (p.Get("ec")) return Queue(events::kSpectatorToPlayerError, ErrorParams(p));
    auto room = RoomById(RequireInt(p, "r"));
    auto user = UserById(RequireInt(p, "u"));
    // In this message "p" is the player number, not the parameter object that the same key holds
    // in other messages.
    auto player_id = RequireInt(p, "p");
    // An unknown room or user is skipped without an error, as the message may concern something we
    // have already dropped.
    if (!room || !user) return;
    user->SetPlayerId(room->Id(), static_cast<std::int16_t>(player_id));
    EventParams ev;
    ev.Set("room", room).Set("user", user).Set("playerId", player_id);
    Queue(events::kSpectatorToPlayer, std::move(ev));
  }

  void OnPlayerToSpectator(const DataObject& p) {
    if (p.Get("ec")) return Queue(events::kPlayerToSpectatorError, ErrorParams(p));
    auto room = RoomById(RequireInt(p, "r"));
    auto user = UserById(RequireInt(p, "u"));
    if (!room || !user) return;
    // A player id of -1 marks a spectator in that room; the user's ids in other rooms are not
    // affected.
    user->SetPlayerId(room->Id(), -1);
    EventParams ev;
    ev.Set("room", room).Set("user", user);
    Queue(events::kPlayerToSpectator, std::move(ev));
  }

  void OnUserEnter(const DataObject& p) {
    auto room = RoomById(RequireInt(p, "r"));
    auto d = ReadUserArray(*RequireArray(p, "u"));
    if (!room) return;
    auto user = KnownUser(d);
    user->SetPlayerId(room->Id(), d.player_id);
    room->AddUser(user);
    EventParams ev;
    ev.Set("user", user).Set("room", room);
    Queue(events::kUserEnterRoom, std::move(ev));
  }

  void OnUserCount(const DataObject& p) {
    auto room = RoomById(RequireInt(p, "r"));
    auto uc = RequireInt(p, "uc");
    // Without "sc" the spectator count is set to 0; the earlier count is not kept.
    auto sc = OptionalInt(p, "sc").value_or(0);
    if (!room) return;
    room->SetCounts(uc, sc);
    EventParams ev;
    ev.Set("room", room).Set("uCount", uc).Set("sCount", sc);
    Queue(events::kUserCountChange, std::move(ev));
  }

  void OnUserLost(const DataObject& p) {
    auto user = UserById(RequireInt(p, "u"));
    if (!user || user == myself) return;
    // A user who disconnects leaves several rooms at once, and listeners hear of each separately:
    // present in rooms 1 and 4, the user causes two userExitRoom events.
    std::vector<RoomPtr> left;
    for (auto& [id, r] : rooms)
      if (r->GetUserById(user->Id())) left.push_back(r);
    for (auto& r : left) {
      RemoveUserFromRoom(r, user);
      EventParams ev;
      ev.Set("user", user).Set("room", r);
      Queue(events::kUserExitRoom, std::move(ev));
    }
    // Erased last, without an orphan test, because the loop has taken the user out of the rooms
    // that held it. The events still keep the object alive.
    users.erase(user->Id());
  }

  void OnRoomLost(const DataObject& p) {
    auto room = RoomById(RequireInt(p, "r"));
    if (!room) return;
    // Removed from the map before the loop, since ForgetIfOrphan would otherwise still find the
    // users in this room and keep them.
    rooms.erase(room->Id());
    if (last_joined == room) last_joined.reset();
    for (auto& u : std::vector<UserPtr>(room->Users())) {
      u->ForgetRoom(room->Id());
      ForgetIfOrphan(u);
    }
    EventParams ev;
    ev.Set("room", room);
    Queue(events::kRoomRemove, std::move(ev));
  }

  void OnUserExit(const DataObject& p) {
    auto room = RoomById(RequireInt(p, "r"));
    auto user = UserById(RequireInt(p, "u"));
    if (!room || !user) return;
    // LeaveRoom changes nothing locally, so our own departure also takes effect here, through the
    // `myself` branch of RemoveUserFromRoom.
    RemoveUserFromRoom(room, user);
    ForgetIfOrphan(user);
    EventParams ev;
    ev.Set("user", user).Set("room", room);
    Queue(events::kUserExitRoom, std::move(ev));
  }

  // --- delivery --------------------------------------------------------------

  void ProcessEvents() {
    auto keep = shared_from_this();  // a listener may destroy the Client
    std::deque<ClientEvent> batch;
    batch.swap(queue);
    const OwnerLife::Token current = listeners_life.Watch();
    auto requeue = [&] {
      if (disposed) return;
      while (!batch.empty()) {
        queue.push_front(std::move(batch.back()));
        batch.pop_back();
      }
    };
    while (!batch.empty()) {
      if (disposed) return;
      if (!current) return requeue();
      ClientEvent ev = std::move(batch.front());
      batch.pop_front();
      std::vector<Listener> targets;
      for (auto& [type, l] : listeners)
        if (type == ev.type) targets.push_back(l);
      for (auto& l : targets) {
        if (disposed || !current) break;
        try {
          l(ev);
        } catch (...) {
          requeue();
          throw;
        }
      }
    }
  }
};

// --- Client ---------------------------------------------------------------------------

Client::Client() : impl_(std::make_shared<Impl>()) {}
// Impl may live on until its pending completions have run, so Dispose is what stops it, not the
// release of this pointer.
Client::~Client() { impl_->Dispose(); }

// Several listeners may share a type; they are called in the order they were added.
void Client::AddEventListener(std::string_view type, Listener listener) {
  impl_->listeners.emplace_back(std::string(type), std::move(listener));
}

void Client::RemoveAllEventListeners() {
  impl_->listeners.clear();
  impl_->listeners_life.Renew();
}

// The setting is accepted but has no effect: the flag stays false and UseBlueBox reports that.
void Client::SetUseBlueBox(bool use) {
  if (use) Log::Warning("[sfs2x] HTTP tunnelling is not available; connecting over TCP only");
  impl_->blue_box = false;
}
bool Client::UseBlueBox() const { return impl_->blue_box; }

// Read when the socket opens, so a change made later applies to the next connection.
void Client::SetClientDetails(std::string type, std::string version) {
  impl_->client_type = std::move(type);
  impl_->client_version = std::move(version);
}

void Client::SetConnectTimeout(std::chrono::milliseconds timeout) { impl_->connect_timeout = timeout; }
void Client::Connect(const std::string& host, int port) { impl_->Connect(host, port); }
void Client::Disconnect() { impl_->Disconnect(); }
void Client::ProcessEvents() {
  auto impl = impl_;  // `this` may be gone when a listener returns
  impl->ProcessEvents();
}
// While a listener runs, this leaves out the events ProcessEvents has already taken from the
// queue.
size_t Client::QueuedEvents() const { return impl_->queue.size(); }

bool Client::Login(const std::string& userName, const std::string& password, const std::string& zone,
                   DataObjectPtr params) {
  if (!impl_->ReadyToSend("Login")) return false;
  auto p = DataObject::Create();
  p->PutUtfString("zn", zone);
  p->PutUtfString("un", userName);
  // The hash covers the session token followed directly by the password, so the handshake must
  // have delivered the token first. An empty password goes out empty, not as a hash of the token
  // alone.
  p->PutUtfString("pw", password.empty() ? std::string() : Md5Hex(impl_->token + password));
  if (params) p->PutDataObject("p", params);
  impl_->SendSystem(action::kLogin, p);
  return true;
}

bool Client::Logout() {
  if (!impl_->ReadyToSend("Logout")) return false;
  impl_->SendSystem(action::kLogout, DataObject::Create());
  return true;
}

bool Client::JoinRoom(const std::variant<std::int32_t, std::string>& room, const std::string& password,
                      std::optional<std::int32_t> roomToLeave, bool asSpectator) {
  if (!impl_->ReadyToSend("JoinRoom")) return false;
  auto p = DataObject::Create();
  // A room is addressed either by number under "i" or by name under "n"; the variant guarantees
  // exactly one of them.
  if (auto* id = std::get_if<std::int32_t>(&room))
    p->PutInt("i", *id);
  else
    p->PutUtfString("n", std::get<std::string>(room));
  if (!password.empty()) p->PutUtfString("p", password);
  // -1 is sent when no room is to be left.
  p->PutInt("rl", roomToLeave.value_or(-1));
  if (asSpectator) p->PutBool("sp", true);
  impl_->SendSystem(action::kJoinRoom, p);
  // Set after the send, so a packet refused for its size does not leave the client waiting for a
  // join answer.
  impl_->joining = true;
  return true;
}

bool Client::LeaveRoom(const RoomPtr& room) {
  if (!impl_->ReadyToSend("LeaveRoom")) return false;
  auto p = DataObject::Create();
  // Without a room the key is left out and the choice is up to the server.
  if (room) p->PutInt("r", room->Id());
  impl_->SendSystem(action::kLeaveRoom, p);
  return true;
}

bool Client::SendExtensionRequest(const std::string& command, DataObjectPtr params, const RoomPtr& room, bool) {
  if (!impl_->ReadyToSend("Extension request")) return false;
  auto p = DataObject::Create();
  p->PutUtfString("c", command);
  // -1 stands for a request that belongs to no room.
  p->PutInt("r", room ? room->Id() : -1);
  p->PutDataObject("p", params ? params : DataObject::Create());
  impl_->SendEnvelope(static_cast<std::uint8_t>(Controller::Extension), action::kExtension, p);
  return true;
}

bool Client::SendPublicMessage(const std::string& message, DataObjectPtr params, const RoomPtr& room) {
  if (!impl_->ReadyToSend("Public message")) return false;
  RoomPtr target = room ? room : impl_->last_joined;
  // The packet carries our own user id, so a login is needed besides a room to send to.
  if (!target || !impl_->myself) {
    impl_->Debugf("Public message dropped: no room joined");
    return false;
  }
  auto p = DataObject::Create();
  p->PutByte("t", 0);
  p->PutInt("r", target->Id());
  p->PutInt("u", impl_->myself->Id());
  p->PutUtfString("m", message);
  if (params) p->PutDataObject("p", params);
  impl_->SendSystem(action::kGenericMessage, p);
  return true;
}

bool Client::SendPrivateMessage(const std::string& message, std::int32_t recipientId, DataObjectPtr params) {
  if (!impl_->ReadyToSend("Private message")) return false;
  auto p = DataObject::Create();
  p->PutByte("t", 1);
  p->PutInt("rc", recipientId);
  p->PutUtfString("m", message);
  if (params) p->PutDataObject("p", params);
  impl_->SendSystem(action::kGenericMessage, p);
  return true;
}

bool Client::SendModeratorMessage(const std::string& message, std::int32_t recipientMode, std::int32_t recipient,
                                  DataObjectPtr params) {
  if (!impl_->ReadyToSend("Moderator message")) return false;
  auto p = DataObject::Create();
  p->PutByte("t", 2);
  p->PutUtfString("m", message);
  p->PutInt("rm", recipientMode);
  // Mode 3 takes no recipient, so `recipient` is ignored then.
  if (recipientMode != 3) p->PutInt("rc", recipient);
  if (params) p->PutDataObject("p", params);
  impl_->SendSystem(action::kGenericMessage, p);
  return true;
}

bool Client::SpectatorToPlayer(const RoomPtr& room) {
  if (!impl_->ReadyToSend("SpectatorToPlayer")) return false;
  // A null room means the last joined one. Returning true says only that the request was passed
  // on; the player id changes when the server's answer reaches OnSpectatorToPlayer.
  RoomPtr target = room ? room : impl_->last_joined;
  if (!target) {
    impl_->Debugf("SpectatorToPlayer dropped: no room joined");
    return false;
  }
  auto p = DataObject::Create();
  p->PutInt("r", target->Id());
  impl_->SendSystem(action::kSpectatorToPlayer, p);
  return true;
}

bool Client::PlayerToSpectator(const RoomPtr& room) {
  if (!impl_->ReadyToSend("PlayerToSpectator")) return false;
  RoomPtr target = room ? room : impl_->last_joined;
  if (!target) {
    impl_->Debugf("PlayerToSpectator dropped: no room joined");
    return false;
  }
  auto p = DataObject::Create();
  p->PutInt("r", target->Id());
  impl_->SendSystem(action::kPlayerToSpectator, p);
  return true;
}

// Already true while the handshake is running, when requests are still dropped. Wait for the
// connection event with success true before sending.
bool Client::IsConnected() const { return impl_->tcp_open; }
bool Client::IsConnecting() const { return impl_->connecting; }
bool Client::IsJoining() const { return impl_->joining; }
// Refers to the live member, which becomes empty when the session is reset; copy it if it must
// last longer.
const std::string& Client::SessionToken() const { return impl_->token; }
int Client::CompressionThreshold() const { return impl_->compression_threshold; }
int Client::MaxMessageSize() const { return impl_->max_message_size; }

RoomPtr Client::LastJoinedRoom() const { return impl_->last_joined; }
RoomPtr Client::GetRoomById(std::int32_t id) const { return impl_->RoomById(id); }
// Names are compared exactly. If two rooms share one, the lower id wins, as the map is ordered by
// id.
RoomPtr Client::GetRoomByName(const std::string& name) const {
  for (auto& [id, r] : impl_->rooms)
    if (r->Name() == name) return r;
  return nullptr;
}
// A copy in order of id: later changes to the room map do not affect the list, though the Room
// objects in it are shared.
std::vector<RoomPtr> Client::RoomList() const {
  std::vector<RoomPtr> out;
  for (auto& [id, r] : impl_->rooms) out.push_back(r);
  return out;
}
std::vector<RoomPtr> Client::JoinedRooms() const {
  std::vector<RoomPtr> out;
  for (auto& [id, r] : impl_->rooms)
    if (r->IsJoined()) out.push_back(r);
  return out;
}
UserPtr Client::MySelf() const { return impl_->myself; }
std::string Client::CurrentZone() const { return impl_->zone; }
void Client::SetDebug(bool debug) { impl_->debug = debug; }
bool Client::Debug() const { return impl_->debug; }

}  // namespace kt::sfs2x
