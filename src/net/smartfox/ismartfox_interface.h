// The connection adapter interface: what the connector facade asks of the 1.x and
// the 2X adapter.
//
// An adapter is built with its facade (non-owning; it reads the facade's host,
// port, zone and debug flag and raises the facade's callbacks) and owned by it.
// Every call comes on the main thread. Outcomes of Connect, Login, Logout and
// JoinRoom arrive later as callbacks, and every callback is raised from inside
// ProcessEvents, which the facade calls once per fixed step. An adapter must
// survive being destroyed by a callback it raises: the facade keeps it alive
// until ProcessEvents returns.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "net/smartfox/smartfox_requests.h"
#pragma GCC visibility push(default)

namespace SmartFox {

// A room named by id or by name.
using RoomRef = std::variant<std::int32_t, std::string>;

class ISmartfoxInterface {
 public:
  virtual ~ISmartfoxInterface() = default;

  // Hook the client library's events and create a client; IsInitialized() is true after it.
  virtual void Init() = 0;
  // Stop relaying events and drop the connection; called before the facade discards the adapter.
  virtual void Destroy() = 0;
  // Begin connecting to the facade's host and port; the outcome arrives as OnConnection.
  virtual void Connect() = 0;
  // Close the connection and leave a fresh, unconnected client in place of the old one.
  virtual void Disconnect() = 0;
  // The checks of ValidateRequest (their errors reach the caller), then the send.
  virtual void Send(const RequestPtr& request) = 0;
  // Deliver the queued events; every callback of the adapter is raised from in here.
  virtual void ProcessEvents() = 0;

  virtual void SendPrivateMessage(const std::string& message, std::int32_t recipientId) = 0;
  virtual void SendPrivateMessage(const std::string& message, std::int32_t recipientId, std::int32_t roomId) = 0;
  virtual void SendPublicMessage(const std::string& message) = 0;
  virtual void SendPublicMessage(const std::string& message, std::int32_t roomId) = 0;

  // To the facade's zone.
  virtual void Login(const std::string& name, const std::string& pass) = 0;
  // To `zone`, or the facade's zone when it has no value; the outcome arrives as OnLogin.
  virtual void Login(const std::string& name, const std::string& pass, const std::optional<std::string>& zone,
                     const std::any& data) = 0;
  virtual void Logout() = 0;

  // Defaults of the shorter forms: password "", not as spectator, leave the
  // current room, no room named to leave (-1).
  virtual void JoinRoom(const RoomRef& newRoom) = 0;
  virtual void JoinRoom(const RoomRef& newRoom, const std::string& pword) = 0;
  virtual void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator) = 0;
  virtual void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave) = 0;
  virtual void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave,
                        std::int32_t oldRoom) = 0;
  virtual void LeaveRoom(std::int32_t roomId) = 0;

  // A client exists and the facade is still alive.
  virtual bool IsInitialized() = 0;
  virtual bool IsConnected() = 0;
  virtual bool IsConnecting() = 0;
  virtual bool IsJoining() = 0;
  virtual bool IsLogging() = 0;
  // Connected, no login pending, and a logged-in user is known.
  virtual bool IsLoggedIn() = 0;
  virtual std::int32_t GetCurrentActiveRoomId() = 0;       // -1 when none
  virtual std::string GetCurrentActiveRoomName() = 0;      // "" when none
  virtual std::string GetUserName() = 0;                   // "" when none
  // 2X: the handshake's session token; 1.x: the random key. "" until known.
  virtual std::string GetSessionToken() = 0;
  virtual std::string GetVersion() = 0;
  virtual void SetDebug(bool debug) = 0;
};

}  // namespace SmartFox
#pragma GCC visibility pop
