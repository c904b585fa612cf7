/*
 * Forwards connection, login, room and message calls to one of two protocol adapters, and can move
 * a player from one server to another while running. Awake builds the adapter and announces it,
 * each fixed step then drains its events, and OnDestroy tears it down. The address and the
 * connection type live here, so they outlast an adapter that is replaced. ChangeServerYield has no
 * callbacks of its own: it polls the state queries between frames, and therefore relies on the
 * fixed step continuing to run.
 */
#include "net/smartfox/smartfox_connector.h"

#include <fmt/format.h>

#include "net/smartfox/smartfox1x_interface.h"
#include "net/smartfox/smartfox2x_interface.h"
#include "platform/culture/culture.h"
#include "platform/engine/application.h"
#include "platform/engine/component_type.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/engine/type_name.h"

namespace kt {
// A new connection type needs an entry here for its name and a case in InitConnectionInterface for
// its adapter.
template <>
struct EnumNames<SmartFox::SFSInterface> {
  static const std::map<std::string, SmartFox::SFSInterface>* Get() {
    static const std::map<std::string, SmartFox::SFSInterface> names = {{"SFS1X", SmartFox::SFSInterface::SFS1X},
                                                                        {"SFS2X", SmartFox::SFSInterface::SFS2X}};
    // The map is a function static, so the pointer stays valid for the rest of the program.
    return &names;
  }
};
}  // namespace kt

namespace SmartFox {

// The fields a scene may set on the connector.
struct ConnectorSceneFields {
  // Goes through a struct that the connector befriends, because the connection type and the debug
  // flag are private. The strings are separate from the member names, so renaming a member does
  // not change the key a scene uses.
  static void Register(kt::ComponentFields<SmartfoxConnector>& t) {
    t.Field("_connectionType", &SmartfoxConnector::_connectionType)
        .Field("host", &SmartfoxConnector::host)
        .Field("port", &SmartfoxConnector::port)
        .Field("zone", &SmartfoxConnector::zone)
        .Field("_debug", &SmartfoxConnector::_debug)
        .Field("Persistent", &SmartfoxConnector::Persistent);
  }
};

KT_COMPONENT_FIELDS(SmartfoxConnector) { ConnectorSceneFields::Register(t); }

namespace {
// Makes a missing value and an empty one look alike, which lets ChangeServerYield use a single
// empty() test for the host.
std::string Text(const std::optional<std::string>& s) { return s ? *s : std::string(); }
std::string Text(const std::optional<std::int32_t>& n) { return n ? std::to_string(*n) : std::string(); }
}  // namespace

// Copies settings only. The handlers, the server-change state and the adapter start out fresh,
// because an adapter is built for one particular connector and would go on serving the source.
SmartfoxConnector::SmartfoxConnector(const SmartfoxConnector& o)
    : Singleton<SmartfoxConnector>(o),
      host(o.host),
      port(o.port),
      zone(o.zone),
      _connectionType(o._connectionType),
      _debug(o._debug) {}

SmartfoxConnector::~SmartfoxConnector() = default;

// Uses the dynamic type, so a derived connector logs under its own name.
std::string SmartfoxConnector::ClassName() const { return kt::ShortName(typeid(*this)); }

// --- lifecycle --------------------------------------------------------------------

void SmartfoxConnector::Awake() {
  // The base has to run first: it settles which object is the instance, and the next test depends
  // on that.
  Singleton<SmartfoxConnector>::Awake();
  if (Instance() != this) return;  // a duplicate, being discarded by the base
  _changingServer = false;
  _timeoutAt = 0;
  // Raises OnInit before Awake returns. Handlers attached later miss this first one and hear only
  // of adapters built afterwards.
  InitConnectionInterface();
  kt::Application::SetRunInBackground(true);
}

void SmartfoxConnector::FixedUpdate() {
  if (!IsInitialized()) return;
  // Shared ownership in the member is not enough by itself: a handler may replace the member, and
  // then this local copy is what keeps the adapter alive until ProcessEvents returns.
  auto keep = _connectionInterface;
  keep->ProcessEvents();
}

void SmartfoxConnector::OnDestroy() {
  Singleton<SmartfoxConnector>::OnDestroy();
  // A duplicate turned away in Awake never built an adapter, so it leaves here.
  if (!IsInitialized()) return;
  if (_debug) kt::Log::Infof("[{}] OnDestroy: {}", ClassName(), ToString(_connectionType));
  auto keep = _connectionInterface;
  keep->Destroy();
  // Ends a ChangeServerYield still waiting on this connector, so it cannot resume and reconnect
  // after the adapter is destroyed.
  StopAllRoutines();
}

// --- properties -------------------------------------------------------------------

void SmartfoxConnector::SetDebug(bool debug) {
  _debug = debug;
  if (_connectionInterface) _connectionInterface->SetDebug(debug);
}

// Without an adapter these queries answer false, the same as for an idle one. The wait loops in
// ChangeServerYield rely on this to finish when the adapter disappears.
bool SmartfoxConnector::IsInitialized() const { return _connectionInterface && _connectionInterface->IsInitialized(); }
bool SmartfoxConnector::IsConnected() const { return _connectionInterface && _connectionInterface->IsConnected(); }
bool SmartfoxConnector::IsConnecting() const { return _connectionInterface && _connectionInterface->IsConnecting(); }
bool SmartfoxConnector::IsJoining() const { return _connectionInterface && _connectionInterface->IsJoining(); }
bool SmartfoxConnector::IsLogging() const { return _connectionInterface && _connectionInterface->IsLogging(); }
bool SmartfoxConnector::IsLoggedIn() const { return _connectionInterface && _connectionInterface->IsLoggedIn(); }
std::string SmartfoxConnector::Version() const {
  return _connectionInterface ? _connectionInterface->GetVersion() : "Unknown";
}

// --- operations -------------------------------------------------------------------

void SmartfoxConnector::Connect() {
  if (_debug) kt::Log::Infof("[{}] Connect: host={}, port={}, zone={}", ClassName(), host, port, zone);
  // The local is a counted copy, so the adapter outlives the call even if the member is replaced
  // meanwhile. The other operations use the same pattern.
  if (auto a = _connectionInterface) a->Connect();
}

void SmartfoxConnector::Disconnect() {
  if (_debug) kt::Log::Infof("[{}] Disconnect: host={}, port={}, zone={}", ClassName(), host, port, zone);
  if (auto a = _connectionInterface) a->Disconnect();
}

void SmartfoxConnector::Login(const std::string& name, const std::string& pass) {
  if (_debug) kt::Log::Infof("[{}] Login: name={}", ClassName(), name);
  if (auto a = _connectionInterface) a->Login(name, pass);
}

void SmartfoxConnector::Login(const std::string& name, const std::string& pass,
                              const std::optional<std::string>& loginZone, const std::any& data) {
  // Only a missing zone falls back. With the facade's zone at "BasicExample", no value sends
  // "BasicExample", while an empty string counts as given and is sent empty.
  const std::string z = loginZone ? *loginZone : zone;
  if (_debug) kt::Log::Infof("[{}] Login: name={}, zone={}", ClassName(), name, z);
  if (auto a = _connectionInterface) a->Login(name, pass, z, data);
}

void SmartfoxConnector::Logout() {
  if (auto a = _connectionInterface) a->Logout();
}

// Each overload calls the adapter's overload of the same length, so the defaults for password,
// spectator and leaving are decided by the adapter and not here.
void SmartfoxConnector::JoinRoom(const RoomRef& newRoom) {
  if (auto a = _connectionInterface) a->JoinRoom(newRoom);
}
void SmartfoxConnector::JoinRoom(const RoomRef& newRoom, const std::string& pword) {
  if (auto a = _connectionInterface) a->JoinRoom(newRoom, pword);
}
void SmartfoxConnector::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator) {
  if (auto a = _connectionInterface) a->JoinRoom(newRoom, pword, isSpectator);
}
void SmartfoxConnector::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave) {
  if (auto a = _connectionInterface) a->JoinRoom(newRoom, pword, isSpectator, dontLeave);
}
void SmartfoxConnector::JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave,
                                 std::int32_t oldRoom) {
  if (auto a = _connectionInterface) a->JoinRoom(newRoom, pword, isSpectator, dontLeave, oldRoom);
}

void SmartfoxConnector::LeaveRoom(std::int32_t roomId) {
  if (auto a = _connectionInterface) a->LeaveRoom(roomId);
}

void SmartfoxConnector::Send(const RequestPtr& request) {
  if (auto a = _connectionInterface) a->Send(request);
}

// Both adapters implement every message form, so the facade forwards them all.
void SmartfoxConnector::SendPublicMessage(const std::string& message) {
  if (auto a = _connectionInterface) a->SendPublicMessage(message);
}
void SmartfoxConnector::SendPublicMessage(const std::string& message, std::int32_t roomId) {
  if (auto a = _connectionInterface) a->SendPublicMessage(message, roomId);
}
void SmartfoxConnector::SendPrivateMessage(const std::string& message, std::int32_t recipientId) {
  if (auto a = _connectionInterface) a->SendPrivateMessage(message, recipientId);
}
void SmartfoxConnector::SendPrivateMessage(const std::string& message, std::int32_t recipientId, std::int32_t roomId) {
  if (auto a = _connectionInterface) a->SendPrivateMessage(message, recipientId, roomId);
}

std::int32_t SmartfoxConnector::GetCurrentActiveRoomId() const {
  return _connectionInterface ? _connectionInterface->GetCurrentActiveRoomId() : -1;
}
std::string SmartfoxConnector::GetCurrentActiveRoomName() const {
  return _connectionInterface ? _connectionInterface->GetCurrentActiveRoomName() : std::string();
}
std::string SmartfoxConnector::GetUserName() const {
  return _connectionInterface ? _connectionInterface->GetUserName() : std::string();
}
// An empty result also means "not there yet": ChangeServerYield polls this until it gets some
// text.
std::string SmartfoxConnector::GetSessionToken() const {
  return _connectionInterface ? _connectionInterface->GetSessionToken() : std::string();
}

// --- adapters ----------------------------------------------------------------------

void SmartfoxConnector::InitConnectionInterface() {
  if (_debug) kt::Log::Infof("[{}] InitConnectionInterface: {}", ClassName(), ToString(_connectionType));
  std::shared_ptr<ISmartfoxInterface> adapter;
  // There is no default case, so a value outside the enum leaves the local null and is reported
  // below.
  switch (_connectionType) {
    case SFSInterface::SFS1X: adapter = std::make_shared<V1X::SmartFox1XInterface>(this); break;
    case SFSInterface::SFS2X: adapter = std::make_shared<V2X::SmartFox2XInterface>(this); break;
  }
  if (!adapter) {
    // Only a scene can hold such a value; without an adapter every operation does nothing.
    kt::Log::Error(fmt::format("[{}] InitConnectionInterface: no adapter for connection type {}; use SFS1X or SFS2X",
                               ClassName(), ToString(_connectionType)));
    // Drops an earlier adapter too, so a failed switch does not leave the old protocol in use.
    // OnInit is not raised on this path.
    _connectionInterface.reset();
    return;
  }
  // Stored before Init and OnInit run, so calls made on the facade from either one reach the new
  // adapter.
  _connectionInterface = adapter;
  adapter->Init();
  OnInit.Raise(this);
}

void SmartfoxConnector::ChangeConnectionVersion(SFSInterface type) {
  // Asking for the current type keeps the adapter and its connection, and raises no OnInit.
  if (type == _connectionType) return;
  if (_debug) kt::Log::Infof("[{}] ChangeConnectionVersion: {}", ClassName(), ToString(_connectionType));
  // The old adapter is shut down while the facade still holds it. The type must then be set before
  // InitConnectionInterface, which reads it to choose the new one.
  if (auto a = _connectionInterface) a->Destroy();
  SetConnectionType(type);
  InitConnectionInterface();
}

void SmartfoxConnector::ChangeServerInterface(SFSInterface type, const std::optional<std::string>& newHost,
                                              std::optional<std::int32_t> newPort,
                                              const std::optional<std::string>& newZone) {
  // May raise OnInit, whose handlers still read the old host, port and zone here, as the new ones
  // are stored afterwards.
  ChangeConnectionVersion(type);
  host = Text(newHost);  // taken as given, also empty
  // A missing port or zone keeps the current one, unlike the host. Passing only host "b" while the
  // port is 9339 leads to b:9339 in the same zone.
  if (newPort) port = *newPort;
  if (newZone) zone = *newZone;
}

// --- server change ------------------------------------------------------------------

void SmartfoxConnector::Timeout() {
  // Common ending for waits that pass their deadline. The connection may be half made or still
  // open, so it is dropped, which NotConnected has no need to do.
  if (_debug) kt::Log::Info("ChangeServerYield: Timeout...!");
  _changingServer = false;
  Disconnect();
}

void SmartfoxConnector::NotConnected() {
  _changingServer = false;
  if (_debug) kt::Log::Info("ChangeServerYield: Is not connected...!");
}

// Takes its arguments by value because the body runs across many frames, when a caller's
// references could be gone. It reports no result: callers look at the connection and login state
// afterwards. Once the changing flag is set, each co_return clears it, but a routine stopped from
// outside leaves it set until Reset.
kt::Routine SmartfoxConnector::ChangeServerYield(SFSInterface type, std::optional<std::string> newHost,
                                                 std::optional<std::int32_t> newPort,
                                                 std::optional<std::string> newZone, std::string userName,
                                                 std::string token, std::any loginData) {
  if (_changingServer) co_return;
  if (!IsInitialized()) co_return;
  _changingServer = true;
  const std::string h = Text(newHost), p = Text(newPort), z = Text(newZone);
  if (_debug) kt::Log::Infof("ChangeServerYield: host={}, port={}, zone={}, userName={}", h, p, z, userName);
  const std::string oldHost = host, oldZone = zone;
  const std::int32_t oldPort = port;

  const bool differentServer = !newHost || *newHost != host || !newPort || *newPort != port || !newZone || *newZone != zone;
  bool haveToLogin = false;
  if (differentServer) {
    haveToLogin = true;
    if (IsConnected()) Disconnect();
    co_await kt::NextFixedStep{};
    while (IsConnected()) {
      co_await kt::EndOfFrame{};
      if (_debug)
        kt::Log::Infof("ChangeServerYield: waiting for disconnect from host={}, port={}, zone={}", oldHost, oldPort,
                       oldZone);
    }
    // Runs only after the old connection is down, since it may destroy the adapter and overwrites
    // the address.
    ChangeServerInterface(type, newHost, newPort, newZone);
  } else {
    // On the same server a login is skipped only if that user is already logged in. Names are
    // compared without case, so "Anna" asked for as "anna" keeps her session.
    haveToLogin = !kt::Culture::Current().Equals(GetUserName(), userName, kt::CompareOptions::IgnoreCase) ||
                  !IsLoggedIn();
  }

  // Without a new host there is nothing to connect to, so the change ends here, after any
  // disconnect. The second test covers a switch that produced no adapter.
  if (h.empty() || !IsInitialized()) {
    _changingServer = false;
    co_return;
  }

  co_await kt::NextFixedStep{};
  // A connection kept from the same-server path is reused, since Connect would replace it.
  if (!IsConnected()) Connect();
  co_await kt::NextFixedStep{};

  // Each of the three waits sets its own deadline, so together they may take about 45 seconds.
  // Started at fixed time 100, this one gives up once the clock is past 115.
  _timeoutAt = static_cast<float>(kt::Time::fixedTime() + TIMEOUT_SECONDS);
  while (IsConnecting()) {
    co_await kt::EndOfFrame{};
    if (_debug) kt::Log::Infof("ChangeServerYield: waiting for connection from host={}, port={}, zone={}", h, p, z);
    if (kt::Time::fixedTime() > _timeoutAt) co_return Timeout();
  }
  // Leaving the loop only means the attempt is over, so success is checked separately.
  if (!IsConnected()) {
    _changingServer = false;
    if (_debug) kt::Log::Infof("ChangeServerYield: failed host={}, port={}, zone={}", h, p, z);
    co_return;
  }

  _timeoutAt = static_cast<float>(kt::Time::fixedTime() + TIMEOUT_SECONDS);
  // Being connected is not enough to log in: the session token can arrive later, so it gets a wait
  // of its own.
  while (GetSessionToken().empty()) {
    co_await kt::EndOfFrame{};
    if (_debug) kt::Log::Info("ChangeServerYield: Wait for session token...!");
    // Tested before the deadline, so a lost connection ends without another Disconnect.
    if (!IsConnected()) co_return NotConnected();
    if (kt::Time::fixedTime() > _timeoutAt) co_return Timeout();
  }
  if (_debug) kt::Log::Infof("ChangeServerYield: connected host={}, port={}, zone={}", h, p, z);

  if (haveToLogin) {
    _timeoutAt = static_cast<float>(kt::Time::fixedTime() + TIMEOUT_SECONDS);
    // If newZone is missing, the overload falls back to the facade's zone, which
    // ChangeServerInterface left unchanged in that case.
    Login(userName, token, newZone, loginData);
    while (IsLogging()) {
      co_await kt::EndOfFrame{};
      if (_debug) kt::Log::Info("ChangeServerYield: Wait for logging...!");
      if (!IsConnected()) {
        _changingServer = false;
        co_return;
      }
      if (kt::Time::fixedTime() > _timeoutAt) co_return Timeout();
    }
  }

  if (IsConnected() && IsLoggedIn()) {
    if (_debug) kt::Log::Info("ChangeServerYield: Done...!");
    _changingServer = false;
    // The flag is already clear during this last frame, so another change may start before this
    // routine finishes.
    co_await kt::NextFrame{};
    co_return;
  }
  // A refused login ends here with the connection left open, so the caller can log in again
  // without reconnecting.
  if (IsConnected()) {
    _changingServer = false;
    if (_debug) kt::Log::Info("ChangeServerYield: Is not loggedin...!");
    co_return;
  }
  NotConnected();
}

}  // namespace SmartFox
