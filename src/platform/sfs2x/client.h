// The 2X game-server client over TCP.
//
// Contract:
//  - Network work runs on kt::NetLoop's io_context (the main thread, inside the
//    frame hooks' poll); the client starts no thread. State the client keeps
//    (connected, rooms, users, session token) changes as messages arrive, but
//    events are only queued then: they reach listeners inside ProcessEvents, in
//    arrival order, one at a time.
//  - A listener may call anything on the client, including RemoveAllEventListeners
//    (the rest of the batch then waits for the next ProcessEvents) and destroying
//    the Client object (nothing queued is delivered after that).
//  - A malformed, oversized, truncated or wrongly typed packet closes the
//    connection with a "connectionLost" event (reason "unknown"); it never throws
//    out of the poll. Passwords, login data and the session token are never logged.
//  - HTTP tunnelling is not implemented. There is no UDP channel: extension
//    requests flagged for UDP go over TCP.
//
// Events (type: parameters) as the games' adapters read them:
//   connection {success bool[, errorCode int, errorMessage string]}
//   connectionLost {reason string: "idle" "kick" "ban" "manual" "unknown"}
//   login {user User, zone string, data DataObject}   loginError {errorCode, errorMessage}
//   logout {zone}
//   roomJoin {room}   roomJoinError {errorCode, errorMessage}
//   extensionResponse {cmd string, params DataObject, room Room (when given)[, packetId long]}
//   publicMessage {room, sender User, message string, data DataObject}
//   privateMessage / moderatorMessage / adminMessage {sender, message, data}
//   spectatorToPlayer {room, user, playerId int}   playerToSpectator {room, user}
//   spectatorToPlayerError / playerToSpectatorError {errorCode, errorMessage}
//   userEnterRoom {user, room}   userExitRoom {user, room}
//   userCountChange {room, uCount int, sCount int}   roomRemove {room}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/sfs2x/data_object.h"
#include "platform/sfs2x/entities.h"
#pragma GCC visibility push(default)

namespace kt::sfs2x {

namespace events {
inline constexpr std::string_view kConnection = "connection";
inline constexpr std::string_view kConnectionLost = "connectionLost";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kLoginError = "loginError";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kRoomJoin = "roomJoin";
inline constexpr std::string_view kRoomJoinError = "roomJoinError";
inline constexpr std::string_view kExtensionResponse = "extensionResponse";
inline constexpr std::string_view kPublicMessage = "publicMessage";
inline constexpr std::string_view kPrivateMessage = "privateMessage";
inline constexpr std::string_view kModeratorMessage = "moderatorMessage";
inline constexpr std::string_view kAdminMessage = "adminMessage";
inline constexpr std::string_view kSpectatorToPlayer = "spectatorToPlayer";
inline constexpr std::string_view kSpectatorToPlayerError = "spectatorToPlayerError";
inline constexpr std::string_view kPlayerToSpectator = "playerToSpectator";
inline constexpr std::string_view kPlayerToSpectatorError = "playerToSpectatorError";
inline constexpr std::string_view kUserEnterRoom = "userEnterRoom";
inline constexpr std::string_view kUserExitRoom = "userExitRoom";
inline constexpr std::string_view kUserCountChange = "userCountChange";
inline constexpr std::string_view kRoomRemove = "roomRemove";
}  // namespace events

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};

// The protocol version this client announces in the handshake.
inline constexpr std::string_view kApiVersion = "1.8.6";

using EventValue = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::string, RoomPtr, UserPtr,
                                DataObjectPtr>;

// The parameter table of an event. Getters answer the default for an absent
// key or a value of another type.
class EventParams {
 public:
  EventParams& Set(std::string key, EventValue v);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  const EventValue* Find(std::string_view key) const;

  bool GetBool(std::string_view key, bool def = false) const;
  std::int32_t GetInt(std::string_view key, std::int32_t def = 0) const;
  std::int64_t GetLong(std::string_view key, std::int64_t def = 0) const;  // INT values widen
  std::string GetString(std::string_view key) const;
  RoomPtr GetRoom(std::string_view key) const;
  UserPtr GetUser(std::string_view key) const;
  DataObjectPtr GetData(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, EventValue>> values_;
};

struct ClientEvent {
  std::string type;
  EventParams params;
};

// Text of a server error code with its arguments filled in.
std::string ErrorMessage(std::int32_t code, const std::vector<std::string>& args);

// Lower-case hex MD5 of UTF-8 text (the login password hash).
std::string Md5Hex(std::string_view text);

class Client {
 public:
  using Listener = std::function<void(const ClientEvent&)>;

  Client();
  // Closes the connection; queued events are dropped and no listener runs again.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void AddEventListener(std::string_view type, Listener listener);
  void RemoveAllEventListeners();

  // HTTP tunnelling is not implemented; asking for it only logs a warning.
  void SetUseBlueBox(bool use);
  bool UseBlueBox() const;
  // Sent in the handshake as "type:version".
  void SetClientDetails(std::string type, std::string version);

  // Resolves, connects and handshakes within the connect timeout; "connection"
  // tells the outcome (a server that accepts but never answers the handshake
  // is a failed connection). Ignored while connected or connecting.
  void Connect(const std::string& host, int port);
  void SetConnectTimeout(std::chrono::milliseconds timeout);
  // Closes the connection: "connectionLost" {reason "manual"} when it was open.
  void Disconnect();
  // Delivers the queued events to the listeners.
  void ProcessEvents();
  size_t QueuedEvents() const;

  // Requests. Without a connection they are dropped (a debug line says so) and
  // answer false; true means the request went out.
  // Throw ArgumentError for a message beyond the server's maximum size.
  bool Login(const std::string& userName, const std::string& password, const std::string& zone,
             DataObjectPtr params = nullptr);
  bool Logout();
  // `roomToLeave`: the id of a room to leave on joining; nullopt leaves none
  // (sent as -1, so the server does not fall back to leaving the last room).
  bool JoinRoom(const std::variant<std::int32_t, std::string>& room, const std::string& password = "",
                std::optional<std::int32_t> roomToLeave = std::nullopt, bool asSpectator = false);
  // nullptr: the server leaves the last joined room.
  bool LeaveRoom(const RoomPtr& room = nullptr);
  // A null room makes a zone-level request. `useUDP` has no channel to use and
  // goes over TCP.
  bool SendExtensionRequest(const std::string& command, DataObjectPtr params, const RoomPtr& room = nullptr,
                            bool useUDP = false);
  // To `room`, or the last joined room when null (dropped when there is none).
  bool SendPublicMessage(const std::string& message, DataObjectPtr params = nullptr, const RoomPtr& room = nullptr);
  bool SendPrivateMessage(const std::string& message, std::int32_t recipientId, DataObjectPtr params = nullptr);
  // recipientMode 0 user, 1 room, 2 group, 3 zone; `recipient` is the user or
  // room id (ignored for the zone).
  bool SendModeratorMessage(const std::string& message, std::int32_t recipientMode, std::int32_t recipient,
                            DataObjectPtr params = nullptr);
  bool SpectatorToPlayer(const RoomPtr& room = nullptr);
  bool PlayerToSpectator(const RoomPtr& room = nullptr);

  // The TCP connection is open (also while the handshake runs).
  bool IsConnected() const;
  // From Connect until the handshake's answer (or the failure).
  bool IsConnecting() const;
  // A join was sent and its answer has not arrived.
  bool IsJoining() const;
  const std::string& SessionToken() const;
  int CompressionThreshold() const;
  int MaxMessageSize() const;
  bool UdpAvailable() const { return false; }

  RoomPtr LastJoinedRoom() const;
  RoomPtr GetRoomById(std::int32_t id) const;
  RoomPtr GetRoomByName(const std::string& name) const;
  std::vector<RoomPtr> RoomList() const;
  std::vector<RoomPtr> JoinedRooms() const;
  UserPtr MySelf() const;
  std::string CurrentZone() const;

  std::string Version() const { return std::string(kApiVersion); }
  void SetDebug(bool debug);
  bool Debug() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kt::sfs2x
#pragma GCC visibility pop
