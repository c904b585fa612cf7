// The 1.x connection adapter; see smartfox1x_interface.h.
#include "net/smartfox/smartfox1x_interface.h"

#include <fmt/format.h>

#include "net/smartfox/smartfox_connector.h"
#include "platform/engine/errors.h"
#include "platform/engine/log.h"
#include "platform/engine/type_name.h"

namespace SmartFox::V1X {

using kt::sfs1x::Hooks;

// Only stores the facade reference; until Init() there is no client and no hook, so
// IsInitialized() is false. The reference can turn null once the facade is gone, which is why each
// use below tests _connector.get() first.
SmartFox1XInterface::SmartFox1XInterface(SmartfoxConnector* connector) : _connector(connector) {
  if (!connector) throw kt::NullReferenceError("Connector wrapper can't be null!");
}

SmartFox1XInterface::~SmartFox1XInterface() {
  // The hooks are library-wide: never leave a handler pointing at a dead adapter.
  RemoveHooks();
}

// Reads the facade's flag on each call, so switching it takes effect at the next log line. It is
// separate from _clientDebug, which is handed to the client library.
bool SmartFox1XInterface::Debug() const {
  auto* c = _connector.get();
  return c && c->Debug();
}

// The _hooked flag makes this safe to repeat: a second Init() must not subscribe twice, or each
// event would be relayed twice.
void SmartFox1XInterface::AddHooks() {
  if (_hooked) return;
  _hooked = true;
  // A hook fires for the events of any client in the process, so each handler starts with Mine()
  // to pick out its own.
  Hooks::OnConnection.Add(this, &SmartFox1XInterface::_OnConnection);
  Hooks::OnConnectionLost.Add(this, &SmartFox1XInterface::_OnConnectionLost);
  Hooks::OnRandomKey.Add(this, &SmartFox1XInterface::_OnRandomKey);
  Hooks::OnExtensionResponse.Add(this, &SmartFox1XInterface::_OnExtensionResponse);
  Hooks::OnLogin.Add(this, &SmartFox1XInterface::_OnLoginEvent);
  Hooks::OnLogout.Add(this, &SmartFox1XInterface::_OnLogout);
  Hooks::OnJoinRoom.Add(this, &SmartFox1XInterface::_OnJoinRoom);
  Hooks::OnJoinRoomError.Add(this, &SmartFox1XInterface::_OnJoinRoomError);
  Hooks::OnSpectatorSwitched.Add(this, &SmartFox1XInterface::_OnSpectatorSwitched);
  Hooks::OnPlayerSwitched.Add(this, &SmartFox1XInterface::_OnPlayerSwitched);
  Hooks::OnUserCountChange.Add(this, &SmartFox1XInterface::_OnUserCountChange);
  Hooks::OnUserEnterRoom.Add(this, &SmartFox1XInterface::_OnUserEnterRoom);
  Hooks::OnUserLeaveRoom.Add(this, &SmartFox1XInterface::_OnUserLeaveRoom);
  Hooks::OnPublicMessage.Add(this, &SmartFox1XInterface::_OnPublicMessage);
  Hooks::OnPrivateMessage.Add(this, &SmartFox1XInterface::_OnPrivateMessage);
  Hooks::OnDebugMessage.Add(this, &SmartFox1XInterface::_OnDebugMessage);
}

// Mirrors AddHooks pair by pair. A hook added there but forgotten here would keep calling into the
// adapter after its destruction. After Destroy() the flag is already down, so the destructor's
// call does nothing.
void SmartFox1XInterface::RemoveHooks() {
  if (!_hooked) return;
  _hooked = false;
  Hooks::OnConnection.Remove(this, &SmartFox1XInterface::_OnConnection);
  Hooks::OnConnectionLost.Remove(this, &SmartFox1XInterface::_OnConnectionLost);
  Hooks::OnRandomKey.Remove(this, &SmartFox1XInterface::_OnRandomKey);
  Hooks::OnExtensionResponse.Remove(this, &SmartFox1XInterface::_OnExtensionResponse);
  Hooks::OnLogin.Remove(this, &SmartFox1XInterface::_OnLoginEvent);
  Hooks::OnLogout.Remove(this, &SmartFox1XInterface::_OnLogout);
  Hooks::OnJoinRoom.Remove(this, &SmartFox1XInterface::_OnJoinRoom);
  Hooks::OnJoinRoomError.Remove(this, &SmartFox1XInterface::_OnJoinRoomError);
  Hooks::OnSpectatorSwitched.Remove(this, &SmartFox1XInterface::_OnSpectatorSwitched);
  Hooks::OnPlayerSwitched.Remove(this, &SmartFox1XInterface::_OnPlayerSwitched);
  Hooks::OnUserCountChange.Remove(this, &SmartFox1XInterface::_OnUserCountChange);
  Hooks::OnUserEnterRoom.Remove(this, &SmartFox1XInterface::_OnUserEnterRoom);
  Hooks::OnUserLeaveRoom.Remove(this, &SmartFox1XInterface::_OnUserLeaveRoom);
  Hooks::OnPublicMessage.Remove(this, &SmartFox1XInterface::_OnPublicMessage);
  Hooks::OnPrivateMessage.Remove(this, &SmartFox1XInterface::_OnPrivateMessage);
  Hooks::OnDebugMessage.Remove(this, &SmartFox1XInterface::_OnDebugMessage);
}

// Builds and configures the client in a local first, so _client never points at a half-configured
// one. A failure is logged and swallowed, leaving _client as it was: null after Disconnect(),
// which is why the other methods test it before use.
void SmartFox1XInterface::CreateClient() {
  try {
    auto c = std::make_unique<Client>();
    // Queue mode holds events back until ProcessEvents(), which keeps the facade's callbacks on
    // the fixed step instead of in the middle of some other call.
    c->SetQueueMode(true);
    c->SetHttpFallback(false);
    c->SetDebug(_clientDebug);
    _client = std::move(c);
  } catch (const std::exception& e) {
    kt::Log::Exception(e);
  }
}

// --- ISmartfoxInterface ------------------------------------------------------

void SmartFox1XInterface::Init() {
  // A repeated Init() keeps the one subscription but replaces the client, because only AddHooks
  // checks whether it has already run.
  AddHooks();
  CreateClient();
}

// The hooks go first so that nothing raised while the connection closes reaches the facade.
// Disconnect() still leaves a fresh client behind, but its events are not relayed until Init()
// hooks the adapter again.
void SmartFox1XInterface::Destroy() {
  RemoveHooks();
  Disconnect();
}

void SmartFox1XInterface::Connect() {
  // Stays up until _OnConnection brings the outcome; a lost connection, a logout event or
  // Disconnect() also clears it.
  _connecting = true;
  _userName.clear();
  auto* c = _connector.get();
  if (_client && c) _client->Connect(c->host, c->port);
}

// Clears the adapter's own state before touching the client, so whatever asks during the close
// already sees no pending work and no key. The unconnected replacement means a later Connect()
// needs no new Init().
void SmartFox1XInterface::Disconnect() {
  _userName.clear();
  _connecting = _joining = _loggingIn = false;
  _randomKey.clear();
  if (_client && _client->IsConnected()) _client->Disconnect();
  // Disposing may happen inside the client's own drain; the drain notices.
  _client.reset();
  // The new client has a new address, so Mine() rejects any event that still names the old one.
  CreateClient();
}

// Validation and the key check run before the test for a client, so the caller hears of a bad
// request even when nothing can be sent.
void SmartFox1XInterface::Send(const RequestPtr& request) {
  auto& r = ValidateRequest<SmartFox1XRequest>(request);
  auto& data = *r.Data();
  if (!_randomKey.empty()) {
    // A null value passes because indexing it with a string turns it into an object; an array or a
    // plain value cannot take a named member. Until the key has arrived this check is skipped and
    // such data goes out as it is.
    if (!data.is_object() && !data.is_null())
      throw kt::ArgumentError("The request data must be a key-value table to carry the random key.");
    // Written into the object that Data() points to, not into a copy. With key K, {"a":1} becomes
    // {"a":1,"key":K}, and a "key" member the caller had set is overwritten.
    data["key"] = _randomKey;
  }
  if (!_client) return;
  // A room id set on the request wins over the active room, even when it is 0, since the test is
  // for presence and not for value.
  int room = r.RoomId() ? *r.RoomId() : _client->ActiveRoomId();
  // Data can still be null here only if no random key is known, because adding the key makes it an
  // object. The server is then sent an empty table instead of null.
  _client->SendXtMessage(r.XtExtensionName(), r.Command(), data.is_null() ? nlohmann::json::object() : data,
                         r.DataType(), room);
}

void SmartFox1XInterface::ProcessEvents() {
  // Nothing may rely on the same client after this call: a callback can have replaced it, so code
  // added below must read _client again.
  if (_client) _client->ProcessEvents();
}

// Like the other message calls below, this is dropped without an error when there is no client.
void SmartFox1XInterface::SendPrivateMessage(const std::string& message, std::int32_t recipientId) {
  if (_client) _client->SendPrivateMessage(message, recipientId);
}

void SmartFox1XInterface::SendPrivateMessage(const std::string& message, std::int32_t recipientId,
                                             std::int32_t roomId) {
  if (_client) _client->SendPrivateMessage(message, recipientId, roomId);
}

void SmartFox1XInterface::SendPublicMessage(const std::string& message) {
  if (_client) _client->SendPublicMessage(message);
}

void SmartFox1XInterface::SendPublicMessage(const std::string& message, std::int32_t roomId) {
  if (_client) _client->SendPublicMessage(message, roomId);
}

void SmartFox1XInterface::Login(const std::string& name, const std::string& pass) {
  Login(name, pass, std::nullopt, std::any());
}

void SmartFox1XInterface::Login(const std::string& name, const std::string& pass,
                                const std::optional<std::string>& zone, const std::any& /*data: 1.x has no login data*/) {
  auto* c = _connector.get();
  if (!_client || !c) return;
  // Only a missing value falls back to the facade's zone; an empty string that is present is sent
  // as the zone.
  std::string z = zone ? *zone : c->zone;
  _client->Login(z, name, pass);  // may refuse a NUL in its arguments before anything changes
  // Set after the call, so an exception from it leaves the name and the flag untouched. The name
  // is kept because the "logOK" and "logKO" path reports this one instead of reading a name from
  // the reply.
  _userName = name;
  _loggingIn = true;
}

// A pending login stops counting at once, while _userName stays until _OnLogout confirms the
// logout.
void SmartFox1XInterface::Logout() {
  _loggingIn = false;
  if (_client) _client->Logout();
}

// The shorter forms all end in the five-argument one, so the client test and the _joining flag
// live in one place. JoinRoom(5, "pw") becomes JoinRoom(5, "pw", false, false, -1).
void SmartFox1XInterface::JoinRoom(const RoomRef& newRoom) { JoinRoom(newRoom, "", false, false, -1); }
void SmartFox1XInterface::JoinRoom(const RoomRef& newRoom, const std::string& pword) {
  JoinRoom(newRoom, pword, false, false, -1);
}
void SmartFox1XInterface::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator) {
  JoinRoom(newRoom, pword, isSpectator, false, -1);
}
void SmartFox1XInterface::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator,
                                   bool dontLeave) {
  JoinRoom(newRoom, pword, isSpectator, dontLeave, -1);
}
void SmartFox1XInterface::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave,
                                   std::int32_t oldRoom) {
  if (!_client) return;
  _client->JoinRoom(newRoom, pword, isSpectator, dontLeave, oldRoom);
  // Raised after the call so that an exception from the client does not leave a join pending that
  // was never sent. The join and join-error handlers clear it.
  _joining = true;
}

void SmartFox1XInterface::LeaveRoom(std::int32_t roomId) {
  if (_client) _client->LeaveRoom(roomId);
}

bool SmartFox1XInterface::IsInitialized() { return _client && _connector; }
bool SmartFox1XInterface::IsConnected() { return _client && _client->IsConnected(); }
bool SmartFox1XInterface::IsConnecting() { return _connecting; }
bool SmartFox1XInterface::IsJoining() { return _joining; }
bool SmartFox1XInterface::IsLogging() { return _loggingIn; }
// Asks for the client's user name, which _OnLogin sets on success, and not for _userName, which is
// already filled while the login is pending. IsConnected() must stand first because it also covers
// a null client.
bool SmartFox1XInterface::IsLoggedIn() { return IsConnected() && !_loggingIn && !_client->MyUserName().empty(); }

std::int32_t SmartFox1XInterface::GetCurrentActiveRoomId() {
  // The room pointer is null when no room is active, and the client itself may be absent; both
  // cases end in -1 here and in "" in the name getter below.
  auto* room = _client ? _client->ActiveRoom() : nullptr;
  return room ? room->id : -1;
}

std::string SmartFox1XInterface::GetCurrentActiveRoomName() {
  auto* room = _client ? _client->ActiveRoom() : nullptr;
  return room ? room->name : "";
}

// Gives the client's name for the user, so the name of a login still waiting for its answer is not
// reported from _userName.
std::string SmartFox1XInterface::GetUserName() { return _client ? _client->MyUserName() : ""; }
std::string SmartFox1XInterface::GetSessionToken() { return _randomKey; }
std::string SmartFox1XInterface::GetVersion() { return _client ? _client->Version() : Client::kVersion; }

void SmartFox1XInterface::SetDebug(bool debug) {
  // Stored before the client test, so a setting made before Init() is applied once CreateClient
  // runs.
  _clientDebug = debug;
  if (_client) _client->SetDebug(debug);
}

// --- handlers ----------------------------------------------------------------

namespace {
// typeid on a reference to a polymorphic class yields the dynamic type, so a derived adapter would
// log under its own name.
std::string NameOf(const SmartFox1XInterface& a) { return kt::ShortName(typeid(a)); }
}  // namespace

void SmartFox1XInterface::_OnConnection(Client& c, bool success, const std::string& error) {
  if (!Mine(c)) return;
  if (Debug()) kt::Log::Infof("{} _OnConnection: success={}, error={}", NameOf(*this), success, error);
  _connecting = _joining = _loggingIn = false;
  if (success) {
    // A key from an earlier connection must not be attached to requests on this one. Send() adds
    // no key until _OnRandomKey stores the new one.
    _randomKey.clear();
    _client->GetRandomKey();
  }
  // Raised last, because the callback may disconnect or have the facade drop this adapter. The key
  // has not arrived at this point, so a request sent from inside the callback goes out without it;
  // code that needs the key waits for OnRandomKey.
  if (auto* f = _connector.get()) f->OnConnection.Raise(success, error);
}

// Resets the same state as Disconnect() but keeps the client object. The event carries no reason,
// so the facade gets an empty one.
void SmartFox1XInterface::_OnConnectionLost(Client& c) {
  if (!Mine(c)) return;
  if (Debug()) kt::Log::Infof("{} _OnConnectionLost", NameOf(*this));
  _userName.clear();
  _connecting = _joining = _loggingIn = false;
  _randomKey.clear();
  if (auto* f = _connector.get()) f->OnConnectionLost.Raise("");
}

void SmartFox1XInterface::_OnRandomKey(Client& c, const std::string& key) {
  if (!Mine(c)) return;
  if (Debug()) kt::Log::Infof("{} _OnRandomKey", NameOf(*this));
  // Stored before the callback is raised, so a request sent from inside it already carries the
  // key.
  _randomKey = key;
  if (auto* f = _connector.get()) f->OnRandomKey.Raise(key);
}

// The type string decides which alternative of the variant is read, and std::get throws if the two
// disagree. A reply of any other type is dropped.
void SmartFox1XInterface::_OnExtensionResponse(Client& c, const kt::sfs1x::ExtensionData& data,
                                               const std::string& type) {
  if (!Mine(c)) return;
  if (type == "xml") {
    const auto& obj = std::get<kt::sfs1x::DataObject>(data);
    std::string cmd = obj.GetString("_cmd");
    // A login reply is reported twice: first as OnLogin, then as a plain object response like
    // other "xml" replies. With "_cmd" "logKO" and "_err" "full", the facade sees OnLogin(false,
    // ..., "full") and then the object itself.
    if (cmd == "logOK") _OnLogin(true, _userName, "");
    else if (cmd == "logKO") _OnLogin(false, _userName, obj.GetString("_err"));
    if (auto* f = _connector.get()) f->On1XObjectExtensionResponse.Raise(obj);
  } else if (type == "json") {
    if (auto* f = _connector.get()) f->On1XJSONExtensionResponse.Raise(std::get<nlohmann::json>(data));
  } else if (type == "str") {
    if (auto* f = _connector.get()) f->On1XStringXExtensionResponse.Raise(std::get<kt::sfs1x::StringReply>(data).text);
  }
}

// The library's own login event joins the extension path in _OnLogin, but brings its own name
// instead of the remembered one.
void SmartFox1XInterface::_OnLoginEvent(Client& c, bool success, const std::string& name, const std::string& error) {
  if (!Mine(c)) return;
  _OnLogin(success, name, error);
}

// `name` by value: it is often `_userName`, which a failure clears.
void SmartFox1XInterface::_OnLogin(bool success, std::string name, const std::string& error) {
  if (Debug()) kt::Log::Infof("{} _OnLogin: success={}, name={}, error={}", NameOf(*this), success, name, error);
  // Lowered before the facade is told, so IsLogging() is already false inside the callback.
  _loggingIn = false;
  if (!success) _userName.clear();
  // Only a successful login names the client's user: a refused one leaves the
  // name as it was, so IsLoggedIn() cannot report a login that never happened.
  if (success && _client) _client->SetMyUserName(name);
  if (auto* f = _connector.get()) f->OnLogin.Raise(success, name, std::any(), error);
}

void SmartFox1XInterface::_OnLogout(Client& c) {
  if (!Mine(c)) return;
  if (Debug()) kt::Log::Infof("{} _OnLogout", NameOf(*this));
  // The random key is kept, unlike after a lost connection, so requests sent after a logout still
  // carry it.
  _connecting = _joining = _loggingIn = false;
  _userName.clear();
  if (auto* f = _connector.get()) f->OnLogout.Raise();
}

void SmartFox1XInterface::_OnJoinRoom(Client& c, const kt::sfs1x::Room& room) {
  if (!Mine(c)) return;
  _joining = false;
  if (auto* f = _connector.get()) f->OnJoinRoom.Raise(true, "", 0, room.id);
}

void SmartFox1XInterface::_OnJoinRoomError(Client& c, const std::optional<std::string>& error) {
  if (!Mine(c)) return;
  _joining = false;
  // The fallback text is used only when the event has no error at all; an empty error is passed on
  // as it is. The -1 says that no room was joined.
  if (auto* f = _connector.get()) f->OnJoinRoom.Raise(false, error ? *error : "Requested Room does not exist", 22, -1);
}

void SmartFox1XInterface::_OnSpectatorSwitched(Client& c, bool success, int, const kt::sfs1x::Room& room) {
  if (!Mine(c)) return;
  // The new player id is dropped, and the user name is empty because this event names no user.
  if (auto* f = _connector.get()) f->OnSpectatorToPlayer.Raise(success, room.id, "");
}

void SmartFox1XInterface::_OnPlayerSwitched(Client& c, bool success, int, const kt::sfs1x::Room& room) {
  if (!Mine(c)) return;
  if (auto* f = _connector.get()) f->OnPlayerToSpectator.Raise(success, room.id, "");
}

void SmartFox1XInterface::_OnUserCountChange(Client& c, const kt::sfs1x::Room& room) {
  if (!Mine(c)) return;
  if (auto* f = _connector.get()) f->OnUserCountChange.Raise(room.id, room.user_count, room.spectator_count);
}

void SmartFox1XInterface::_OnUserEnterRoom(Client& c, int roomId, const kt::sfs1x::User& user) {
  if (!Mine(c)) return;
  // Users are matched by name against the client's own, so this holds only once a login has set
  // that name.
  bool isMe = c.MyUserName() == user.name;
  if (auto* f = _connector.get()) f->OnUserEnterRoom.Raise(roomId, user.name, isMe);
}

void SmartFox1XInterface::_OnUserLeaveRoom(Client& c, int roomId, int, const std::string& userName) {
  if (!Mine(c)) return;
  bool isMe = c.MyUserName() == userName;
  if (auto* f = _connector.get()) f->OnUserLeaveRoom.Raise(roomId, userName, isMe);
}

void SmartFox1XInterface::_OnPublicMessage(Client& c, const std::string& text, const kt::sfs1x::User& sender,
                                           int roomId) {
  if (!Mine(c)) return;
  // The empty std::any stands for absent message data, so a receiver must test it before casting.
  if (auto* f = _connector.get()) f->OnPublicMessage.Raise(text, sender.name, roomId, std::any());
}

void SmartFox1XInterface::_OnPrivateMessage(Client& c, const std::string& text, const kt::sfs1x::User& sender, int,
                                            int) {
  if (!Mine(c)) return;
  // The facade's callback has no place for the room and user ids, so both are dropped.
  if (auto* f = _connector.get()) f->OnPrivateMessage.Raise(text, sender.name, std::any());
}

void SmartFox1XInterface::_OnDebugMessage(Client& c, const std::string& text) {
  if (!Mine(c)) return;
  // Follows the facade's flag and not _clientDebug, so turning on the client's debug mode alone
  // writes nothing here.
  if (Debug()) kt::Log::Infof("{} onDebugMessage: {}", NameOf(*this), text);
}

}  // namespace SmartFox::V1X
