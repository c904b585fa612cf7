// The connector facade: the one object through which the downloaded games reach
// the game server, over a 1.x or a 2X adapter chosen (and switchable) at run time.
//
// Contract:
//  - A singleton component (Singleton<T>). Creation builds the adapter for the
//    connection type, initialises it and raises OnInit.
//  - Every callback is raised on the main thread from inside the connector's
//    fixed step, where the adapter's queued events are drained once per step;
//    a reply waits at most one fixed step (plus network time).
//  - Handlers attached to the callbacks live on the facade and survive version
//    and server changes; everything the adapter held does not.
//  - ChangeServerYield returns a routine without starting it; run it on the
//    connector (StartRoutine) so that destroying the connector stops it. Its
//    deadlines are on the engine's fixed clock.
//  - Log lines are written only while Debug() is set; passwords and tokens never.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "boot/core/singleton.h"
#include "net/smartfox/ismartfox_interface.h"
#include "net/smartfox/sfs_interface.h"
#include "net/smartfox/smartfox_callbacks.h"
#include "platform/engine/routine.h"
#pragma GCC visibility push(default)

namespace SmartFox {

struct ConnectorSceneFields;

class SmartfoxConnector : public Singleton<SmartfoxConnector> {
 public:
  static constexpr std::int32_t TIMEOUT_SECONDS = 15;

  SmartfoxConnector() = default;
  SmartfoxConnector(const SmartfoxConnector& o);
  ~SmartfoxConnector() override;

  std::string host = "127.0.0.1";
  std::int32_t port = 9339;
  std::string zone = "BasicExample";

  OnInitDelegate OnInit;
  OnSFS1XExtensionResponseObjectDelegate On1XObjectExtensionResponse;
  OnSFS1XExtensionResponseJSONDelegate On1XJSONExtensionResponse;
  OnSFS1XExtensionResponseStringDelegate On1XStringXExtensionResponse;
  OnSFS2XExtensionResponseDelegate On2XExtensionResponse;
  OnConnectionDelegate OnConnection;
  OnConnectionLostDelegate OnConnectionLost;
  OnLoginDelegate OnLogin;
  OnLogoutDelegate OnLogout;
  OnJoinRoomDelegate OnJoinRoom;
  OnUserEnterRoomDelegate OnUserEnterRoom;
  OnUserLeaveRoomDelegate OnUserLeaveRoom;
  OnUserCountChangeDelegate OnUserCountChange;
  OnPlayerToSpectatorDelegate OnPlayerToSpectator;
  OnSpectatorToPlayerDelegate OnSpectatorToPlayer;
  OnPublicMessageDelegate OnPublicMessage;
  OnPrivateMessageDelegate OnPrivateMessage;
  OnModeratorMessageDelegate OnModeratorMessage;
  OnRandomKeyDelegate OnRandomKey;

  // --- properties ---------------------------------------------------------------
  bool Debug() const { return _debug; }
  // Stores the flag and hands it to the adapter, if there is one.
  void SetDebug(bool debug);
  SFSInterface ConnectionType() const { return _connectionType; }
  bool IsChangingServer() const { return _changingServer; }
  bool IsInitialized() const;
  bool IsConnected() const;
  bool IsConnecting() const;
  bool IsJoining() const;
  bool IsLogging() const;
  bool IsLoggedIn() const;
  // The adapter's library version; "Unknown" without an adapter.
  std::string Version() const;

  // --- operations (forwarded to the adapter; without one they do nothing) ---------
  void Connect();
  void Disconnect();
  void Login(const std::string& name, const std::string& pass);
  // A zone without value is the facade's `zone`.
  void Login(const std::string& name, const std::string& pass, const std::optional<std::string>& zone,
             const std::any& data);
  void Logout();
  void JoinRoom(const RoomRef& newRoom);
  void JoinRoom(const RoomRef& newRoom, const std::string& pword);
  void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator);
  void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave);
  void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave,
                std::int32_t oldRoom);
  void LeaveRoom(std::int32_t roomId);
  // The adapter's checks throw to the caller (see ValidateRequest).
  void Send(const RequestPtr& request);
  void SendPublicMessage(const std::string& message);
  void SendPublicMessage(const std::string& message, std::int32_t roomId);
  void SendPrivateMessage(const std::string& message, std::int32_t recipientId);
  void SendPrivateMessage(const std::string& message, std::int32_t recipientId, std::int32_t roomId);
  std::int32_t GetCurrentActiveRoomId() const;      // -1 without adapter
  std::string GetCurrentActiveRoomName() const;     // "" without adapter
  std::string GetUserName() const;                  // "" without adapter
  std::string GetSessionToken() const;              // "" without adapter

  virtual void InitConnectionInterface();
  virtual void ChangeConnectionVersion(SFSInterface type);
  virtual void ChangeServerInterface(SFSInterface type, const std::optional<std::string>& host,
                                     std::optional<std::int32_t> port, const std::optional<std::string>& zone);
  // Lets a new ChangeServerYield start; does not stop a running one.
  void Reset() { _changingServer = false; }
  // Moves the login to another server (and protocol generation when needed):
  // disconnect, reconnect, wait for the session token, log in with `token` as
  // the password. Every wait with a deadline gives up after TIMEOUT_SECONDS of
  // fixed-clock time.
  kt::Routine ChangeServerYield(SFSInterface type, std::optional<std::string> host, std::optional<std::int32_t> port,
                                std::optional<std::string> zone, std::string userName, std::string token,
                                std::any loginData);

  // The adapter (tests and tools); null when there is none.
  ISmartfoxInterface* connectionInterface() const { return _connectionInterface.get(); }

 protected:
  void Awake() override;
  void FixedUpdate() override;
  void OnDestroy() override;

 private:
  friend struct ConnectorSceneFields;
  void SetConnectionType(SFSInterface type) { _connectionType = type; }
  std::string ClassName() const;
  void Timeout();
  void NotConnected();

  SFSInterface _connectionType = SFSInterface::SFS1X;
  bool _changingServer = false;
  float _timeoutAt = 0;
  bool _debug = false;
  // Shared so that a callback that changes the version cannot free the adapter
  // under its own ProcessEvents.
  std::shared_ptr<ISmartfoxInterface> _connectionInterface;
};

}  // namespace SmartFox
#pragma GCC visibility pop
