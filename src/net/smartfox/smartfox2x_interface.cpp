/*
 * Drives one kt::sfs2x::Client for the facade: calls pass down to the client, and its events come
 * back through listeners that unpack the parameters and raise the facade's callbacks. Listeners
 * belong to a single client object, so CreateClient wires each new one, and both Connect and
 * Disconnect put a new client in place of the old. The login-pending flag is the only connection
 * state kept here; connecting, joining and the current user are asked of the client. Init must
 * come before Connect, which does nothing without a client.
 */
#include "net/smartfox/smartfox2x_interface.h"

#include "net/smartfox/smartfox_connector.h"
#include "platform/engine/errors.h"
#include "platform/engine/log.h"

namespace SmartFox::V2X {

namespace ev = kt::sfs2x::events;
using kt::sfs2x::ClientEvent;
using kt::sfs2x::DataObject;
using kt::sfs2x::DataObjectPtr;

namespace {
// These helpers turn a missing room or user into plain values (-1, "" and false), so the listeners
// can pass on events that lack one without testing each pointer.
std::int32_t IdOf(const kt::sfs2x::RoomPtr& room) { return room ? room->Id() : -1; }
std::string NameOf(const kt::sfs2x::UserPtr& user) { return user ? user->Name() : std::string(); }
bool IsMe(const kt::sfs2x::UserPtr& user) { return user && user->IsItMe(); }
// The games receive an empty object rather than none where the server sent nothing.
DataObjectPtr DataOf(const ClientEvent& e, std::string_view key) {
  auto d = e.params.GetData(key);
  return d ? d : DataObject::Create();
}
}  // namespace

// Returns null once the facade is gone, so each listener tests the result before raising anything.
SmartfoxConnector* SmartFox2XInterface::Facade() const { return _connector.get(); }

SmartFox2XInterface::SmartFox2XInterface(SmartfoxConnector* connector) : _connector(connector) {
  if (!connector) throw kt::NullReferenceError("Connector wrapper can't be null!");
}

// The listeners capture a raw this, and the client can outlive the adapter through another shared
// owner, so they must come off before the adapter's memory goes.
SmartFox2XInterface::~SmartFox2XInterface() {
  if (_client) _client->RemoveAllEventListeners();
}

void SmartFox2XInterface::CreateClient() {
  try {
    // The old client may still be draining in ProcessEvents, which holds its own reference.
    // Without its listeners it can no longer report to the facade alongside the new one.
    if (_client) _client->RemoveAllEventListeners();
    auto client = std::make_shared<kt::sfs2x::Client>();
    client->SetUseBlueBox(false);
    client->SetDebug(_clientDebug);
    // Listeners are attached before the client becomes _client, so no call can start work on a
    // client whose events nobody hears. If anything here throws, the new client is discarded and
    // the error only logged.
    AddListeners(*client);
    _client = std::move(client);
  } catch (const std::exception& e) {
    kt::Log::Exception(e);
  }
}

// No check for a foreign client is needed, unlike in the 1.x adapter, because each listener sits
// on one client. Each captures a raw this, so code that lets go of a client must remove its
// listeners first.
void SmartFox2XInterface::AddListeners(kt::sfs2x::Client& c) {
  c.AddEventListener(ev::kConnection, [this](const ClientEvent& e) {
    // The error text is empty even on failure; the success flag alone tells the outcome.
    if (auto* f = Facade()) f->OnConnection.Raise(e.params.GetBool("success"), "");
  });
  c.AddEventListener(ev::kConnectionLost, [this](const ClientEvent& e) {
    // Cleared before the callback, so the facade does not see a login still pending on a
    // connection that is gone.
    _loggingIn = false;
    if (auto* f = Facade()) f->OnConnectionLost.Raise(e.params.GetString("reason"));
  });
  c.AddEventListener(ev::kExtensionResponse, [this](const ClientEvent& e) {
    // Tells a packet without an id, reported as -1, from one whose id is 0.
    std::int64_t packetId = e.params.Has("packetId") ? e.params.GetLong("packetId") : -1;
    if (auto* f = Facade())
      f->On2XExtensionResponse.Raise(e.params.GetString("cmd"), e.params.GetRoom("room"), DataOf(e, "params"), packetId);
  });
  c.AddEventListener(ev::kLogin, [this](const ClientEvent& e) {
    _loggingIn = false;
    // The std::any holds a DataObjectPtr that is not null, so a receiver must cast to exactly that
    // type.
    if (auto* f = Facade()) f->OnLogin.Raise(true, NameOf(e.params.GetUser("user")), std::any(DataOf(e, "data")), "");
  });
  c.AddEventListener(ev::kLoginError, [this](const ClientEvent& e) {
    _loggingIn = false;
    // No user name is reported for a refused login, whereas the 1.x adapter passes a name on
    // failure too.
    if (auto* f = Facade()) f->OnLogin.Raise(false, "", std::any(), e.params.GetString("errorMessage"));
  });
  c.AddEventListener(ev::kLogout, [this](const ClientEvent&) {
    kt::Log::Info("Smartfox2XInterface:_OnLogout");
    _loggingIn = false;
    if (auto* f = Facade()) f->OnLogout.Raise();
  });
  c.AddEventListener(ev::kRoomJoin, [this](const ClientEvent& e) {
    // Success and failure share the OnJoinRoom callback: here with code 0 and the room's id, in
    // the error listener below with the server's text and code and -1 for the room.
    if (auto* f = Facade()) f->OnJoinRoom.Raise(true, "", 0, IdOf(e.params.GetRoom("room")));
  });
  c.AddEventListener(ev::kRoomJoinError, [this](const ClientEvent& e) {
    if (auto* f = Facade())
      f->OnJoinRoom.Raise(false, e.params.GetString("errorMessage"), e.params.GetInt("errorCode"), -1);
  });
  c.AddEventListener(ev::kSpectatorToPlayer, [this](const ClientEvent& e) {
    if (auto* f = Facade())
      f->OnSpectatorToPlayer.Raise(true, IdOf(e.params.GetRoom("room")), NameOf(e.params.GetUser("user")));
  });
  c.AddEventListener(ev::kSpectatorToPlayerError, [this](const ClientEvent&) {
    // The error event is relayed without details: -1 for the room and an empty name, so only the
    // flag carries meaning.
    if (auto* f = Facade()) f->OnSpectatorToPlayer.Raise(false, -1, "");
  });
  c.AddEventListener(ev::kPlayerToSpectator, [this](const ClientEvent& e) {
    if (auto* f = Facade())
      f->OnPlayerToSpectator.Raise(true, IdOf(e.params.GetRoom("room")), NameOf(e.params.GetUser("user")));
  });
  c.AddEventListener(ev::kPlayerToSpectatorError, [this](const ClientEvent&) {
    if (auto* f = Facade()) f->OnPlayerToSpectator.Raise(false, -1, "");
  });
  c.AddEventListener(ev::kUserCountChange, [this](const ClientEvent& e) {
    // The order is users, then spectators, the same as in the 1.x adapter, since both feed one
    // callback.
    if (auto* f = Facade())
      f->OnUserCountChange.Raise(IdOf(e.params.GetRoom("room")), e.params.GetInt("uCount"), e.params.GetInt("sCount"));
  });
  c.AddEventListener(ev::kUserEnterRoom, [this](const ClientEvent& e) {
    // An event without a user is still relayed, with an empty name and false for the "is me"
    // argument.
    auto user = e.params.GetUser("user");
    if (auto* f = Facade()) f->OnUserEnterRoom.Raise(IdOf(e.params.GetRoom("room")), NameOf(user), IsMe(user));
  });
  c.AddEventListener(ev::kUserExitRoom, [this](const ClientEvent& e) {
    auto user = e.params.GetUser("user");
    if (auto* f = Facade()) f->OnUserLeaveRoom.Raise(IdOf(e.params.GetRoom("room")), NameOf(user), IsMe(user));
  });
  c.AddEventListener(ev::kPublicMessage, [this](const ClientEvent& e) {
    if (auto* f = Facade())
      f->OnPublicMessage.Raise(e.params.GetString("message"), NameOf(e.params.GetUser("sender")),
                               IdOf(e.params.GetRoom("room")), std::any(DataOf(e, "data")));
  });
  c.AddEventListener(ev::kPrivateMessage, [this](const ClientEvent& e) {
    if (auto* f = Facade())
      f->OnPrivateMessage.Raise(e.params.GetString("message"), NameOf(e.params.GetUser("sender")),
                                std::any(DataOf(e, "data")));
  });
  c.AddEventListener(ev::kModeratorMessage, [this](const ClientEvent& e) {
    // Raised by this adapter only; the 1.x adapter hooks no moderator event.
    if (auto* f = Facade())
      f->OnModeratorMessage.Raise(e.params.GetString("message"), NameOf(e.params.GetUser("sender")),
                                  std::any(DataOf(e, "data")));
  });
}

void SmartFox2XInterface::Init() { CreateClient(); }

void SmartFox2XInterface::Destroy() { Disconnect(); }

void SmartFox2XInterface::Connect() {
  if (!IsInitialized()) return;
  _loggingIn = false;
  // Each attempt starts on a new client, so rooms, users and undelivered events of an earlier
  // connection cannot leak into this one.
  Disconnect();
  CreateClient();
  // Tested again because Disconnect() lets go of the old client and CreateClient only logs a
  // failure, so _client may be null by now. Passing this test also proves that Facade() below is
  // not null.
  if (!IsInitialized()) return;
  auto* f = Facade();
  _client->Connect(f->host, f->port);
}

void SmartFox2XInterface::Disconnect() {
  _loggingIn = false;
  if (!_client) return;
  _client->Disconnect();
  // Resetting _client does not necessarily destroy the client, as ProcessEvents may hold it
  // further up the stack; without this line its remaining events would still reach the facade.
  _client->RemoveAllEventListeners();
  _client.reset();
  CreateClient();
}

void SmartFox2XInterface::Send(const RequestPtr& request) {
  // Runs before the client test, so an invalid request is reported to the caller even while there
  // is no client.
  auto& req = ValidateRequest<SmartFox2XRequest>(request);
  if (!_client) return;
  // Only a request without a room id uses the last joined room. If an id is given and the lookup
  // finds nothing, the request goes out with no room instead of being redirected to the last
  // joined one.
  kt::sfs2x::RoomPtr room = req.RoomId() ? _client->GetRoomById(*req.RoomId()) : _client->LastJoinedRoom();
  if (room) {
    _client->SendExtensionRequest(req.Command(), req.Data(), room, req.UseUDP());
  } else {
    _client->SendExtensionRequest(req.Command(), req.Data());
  }
}

void SmartFox2XInterface::ProcessEvents() {
  // The local copy shares ownership, so the client lives until its drain returns even when a
  // callback runs Disconnect() and resets _client.
  if (auto client = _client) client->ProcessEvents();  // a callback may replace or drop the client
}

void SmartFox2XInterface::SendPrivateMessage(const std::string& message, std::int32_t recipientId) {
  if (_client) _client->SendPrivateMessage(message, recipientId);
}

// The room id is ignored; the message is addressed by recipient alone.
void SmartFox2XInterface::SendPrivateMessage(const std::string& message, std::int32_t recipientId, std::int32_t) {
  SendPrivateMessage(message, recipientId);
}

void SmartFox2XInterface::SendPublicMessage(const std::string& message) {
  if (_client) _client->SendPublicMessage(message);
}

void SmartFox2XInterface::SendPublicMessage(const std::string& message, std::int32_t roomId) {
  // The empty object only fills the data parameter, which comes before the room.
  if (_client) _client->SendPublicMessage(message, DataObject::Create(), _client->GetRoomById(roomId));
}

void SmartFox2XInterface::Login(const std::string& name, const std::string& pass) {
  Login(name, pass, std::nullopt, std::any());
}

void SmartFox2XInterface::Login(const std::string& name, const std::string& pass,
                                const std::optional<std::string>& zone, const std::any& data) {
  if (!_client || !IsInitialized()) return;
  const std::string& z = zone ? *zone : Facade()->zone;
  // The pointer form of any_cast gives null for an empty std::any or another type instead of
  // throwing. Both cases, and a stored null pointer, end as an empty object, so data of the wrong
  // type is replaced without an error.
  const DataObjectPtr* given = std::any_cast<DataObjectPtr>(&data);
  DataObjectPtr params = given && *given ? *given : DataObject::Create();
  // The flag goes up only if the client accepts the call, so a refused one does not leave
  // IsLogging() true with no outcome to wait for.
  if (_client->Login(name, pass, z, params)) _loggingIn = true;
}

void SmartFox2XInterface::Logout() {
  _loggingIn = false;
  if (_client) _client->Logout();
}

// The shorter forms all end in the five-argument one, where the room to leave is chosen.
void SmartFox2XInterface::JoinRoom(const RoomRef& newRoom) { JoinRoom(newRoom, "", false, false, -1); }
void SmartFox2XInterface::JoinRoom(const RoomRef& newRoom, const std::string& pword) {
  JoinRoom(newRoom, pword, false, false, -1);
}
void SmartFox2XInterface::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator) {
  JoinRoom(newRoom, pword, isSpectator, false, -1);
}
void SmartFox2XInterface::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator,
                                   bool dontLeave) {
  JoinRoom(newRoom, pword, isSpectator, dontLeave, -1);
}

void SmartFox2XInterface::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave,
                                   std::int32_t oldRoom) {
  if (!IsInitialized()) return;
  std::optional<std::int32_t> leave;
  // With last joined room 4 and oldRoom -1 unknown to the client, dontLeave false leaves 4 and
  // dontLeave true leaves nothing. A known oldRoom 3 is left in either case, and 4 is then kept.
  if (auto known = _client->GetRoomById(oldRoom)) {
    leave = known->Id();  // a known room to leave is left even with dontLeave
  } else if (!dontLeave && _client->LastJoinedRoom()) {
    leave = _client->LastJoinedRoom()->Id();
  }
  // No flag is set here, because IsJoining() asks the client itself.
  _client->JoinRoom(newRoom, pword, leave, isSpectator);
}

void SmartFox2XInterface::LeaveRoom(std::int32_t roomId) {
  if (!_client) return;
  _client->LeaveRoom(_client->GetRoomById(roomId));
}

bool SmartFox2XInterface::IsInitialized() { return _client && _connector; }
// A client still in its connecting phase does not count as connected, so this and IsConnecting()
// are not true together.
bool SmartFox2XInterface::IsConnected() { return _client && !_client->IsConnecting() && _client->IsConnected(); }
bool SmartFox2XInterface::IsConnecting() { return _client && _client->IsConnecting(); }
bool SmartFox2XInterface::IsJoining() { return _client && _client->IsJoining(); }
bool SmartFox2XInterface::IsLogging() { return _client && _loggingIn; }
bool SmartFox2XInterface::IsLoggedIn() {
  // All of these are needed: a pending second login hides an earlier user, and MySelf() is null
  // while no user is known.
  return _client && _client->IsConnected() && !_loggingIn && _client->MySelf() != nullptr;
}

std::int32_t SmartFox2XInterface::GetCurrentActiveRoomId() {
  // The last joined room serves as the active one, matching the room that Send() falls back on.
  auto room = _client ? _client->LastJoinedRoom() : nullptr;
  return room ? room->Id() : -1;
}

std::string SmartFox2XInterface::GetCurrentActiveRoomName() {
  auto room = _client ? _client->LastJoinedRoom() : nullptr;
  return room ? room->Name() : std::string();
}

std::string SmartFox2XInterface::GetUserName() {
  auto me = _client ? _client->MySelf() : nullptr;
  return me ? me->Name() : std::string();
}

std::string SmartFox2XInterface::GetSessionToken() { return _client ? _client->SessionToken() : std::string(); }

std::string SmartFox2XInterface::GetVersion() { return _client ? _client->Version() : std::string(); }

void SmartFox2XInterface::SetDebug(bool debug) {
  if (!_client) return;
  // Remembered as well as applied, because Connect() and Disconnect() replace the client and
  // CreateClient must give the new one the same setting.
  _clientDebug = debug;
  _client->SetDebug(debug);
}

}  // namespace SmartFox::V2X
