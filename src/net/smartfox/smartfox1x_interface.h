// The connection adapter for 1.x game servers: drives one kt::sfs1x::Client
// (queue mode on, no HTTP fallback), keeps the busy flags the client does not
// keep, asks for the server's random key after every connection and attaches it
// as "key" to every extension request, takes "xml" replies whose "_cmd" is
// "logOK"/"logKO" as login results, and relays the client's events to the
// facade's callbacks.
//
// Contract: main thread only. The client's events are library-wide hooks; the
// adapter is subscribed between Init() and Destroy() and relays only the events
// of its own client. They reach it only inside ProcessEvents(), which the facade
// calls once per fixed step, so every callback runs there, one event at a time,
// in arrival order. A callback may disconnect the adapter or have the facade
// destroy it; the client's drain stops at once then. Log lines are written only
// while the facade's debug flag is set, and never hold a password, login data
// or the random key.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/smartfox/ismartfox_interface.h"
#include "platform/engine/object.h"
#include "platform/sfs1x/client.h"
#pragma GCC visibility push(default)

namespace SmartFox {

class SmartfoxConnector;

namespace V1X {

class SmartFox1XInterface : public ISmartfoxInterface {
 public:
  // Throws kt::NullReferenceError "Connector wrapper can't be null!" for a null connector.
  explicit SmartFox1XInterface(SmartfoxConnector* connector);
  ~SmartFox1XInterface() override;

  void Init() override;
  void Destroy() override;
  void Connect() override;
  void Disconnect() override;
  void Send(const RequestPtr& request) override;
  void ProcessEvents() override;

  void SendPrivateMessage(const std::string& message, std::int32_t recipientId) override;
  void SendPrivateMessage(const std::string& message, std::int32_t recipientId, std::int32_t roomId) override;
  void SendPublicMessage(const std::string& message) override;
  void SendPublicMessage(const std::string& message, std::int32_t roomId) override;

  void Login(const std::string& name, const std::string& pass) override;
  void Login(const std::string& name, const std::string& pass, const std::optional<std::string>& zone,
             const std::any& data) override;
  void Logout() override;

  void JoinRoom(const RoomRef& newRoom) override;
  void JoinRoom(const RoomRef& newRoom, const std::string& pword) override;
  void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator) override;
  void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave) override;
  void JoinRoom(const RoomRef& newRoom, const std::string& pword, bool isSpectator, bool dontLeave,
                std::int32_t oldRoom) override;
  void LeaveRoom(std::int32_t roomId) override;

  bool IsInitialized() override;
  bool IsConnected() override;
  bool IsConnecting() override;
  bool IsJoining() override;
  bool IsLogging() override;
  bool IsLoggedIn() override;
  std::int32_t GetCurrentActiveRoomId() override;
  std::string GetCurrentActiveRoomName() override;
  std::string GetUserName() override;
  std::string GetSessionToken() override;
  std::string GetVersion() override;
  void SetDebug(bool debug) override;

  // The client in use (for tests and tools); null before Init().
  kt::sfs1x::Client* client() const { return _client.get(); }

 private:
  using Client = kt::sfs1x::Client;

  void CreateClient();
  bool Mine(const Client& c) const { return &c == _client.get(); }
  bool Debug() const;
  void AddHooks();
  void RemoveHooks();

  // The sixteen handlers, in the order they are hooked.
  void _OnConnection(Client& c, bool success, const std::string& error);
  void _OnConnectionLost(Client& c);
  void _OnRandomKey(Client& c, const std::string& key);
  void _OnExtensionResponse(Client& c, const kt::sfs1x::ExtensionData& data, const std::string& type);
  void _OnLoginEvent(Client& c, bool success, const std::string& name, const std::string& error);
  void _OnLogout(Client& c);
  void _OnJoinRoom(Client& c, const kt::sfs1x::Room& room);
  void _OnJoinRoomError(Client& c, const std::optional<std::string>& error);
  void _OnSpectatorSwitched(Client& c, bool success, int newPlayerId, const kt::sfs1x::Room& room);
  void _OnPlayerSwitched(Client& c, bool success, int newPlayerId, const kt::sfs1x::Room& room);
  void _OnUserCountChange(Client& c, const kt::sfs1x::Room& room);
  void _OnUserEnterRoom(Client& c, int roomId, const kt::sfs1x::User& user);
  void _OnUserLeaveRoom(Client& c, int roomId, int userId, const std::string& userName);
  void _OnPublicMessage(Client& c, const std::string& text, const kt::sfs1x::User& sender, int roomId);
  void _OnPrivateMessage(Client& c, const std::string& text, const kt::sfs1x::User& sender, int roomId, int userId);
  void _OnDebugMessage(Client& c, const std::string& text);
  // The login outcome, from the library's login event and from "logOK"/"logKO".
  void _OnLogin(bool success, std::string name, const std::string& error);

  kt::Ref<SmartfoxConnector> _connector;
  std::unique_ptr<Client> _client;
  std::string _randomKey;
  bool _connecting = false;
  bool _joining = false;
  bool _loggingIn = false;
  std::string _userName;
  bool _hooked = false;
  bool _clientDebug = false;  // survives the fresh client of every Disconnect
};

}  // namespace V1X
}  // namespace SmartFox
#pragma GCC visibility pop
