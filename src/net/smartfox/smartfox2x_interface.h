// The connection adapter for 2X game servers: drives one kt::sfs2x::Client,
// turns the facade's calls into its requests and its events into the facade's
// callbacks.
//
// Contract: main thread only. Every Connect and Disconnect replaces the client
// with a fresh one (the old one is closed and silenced: what it still had queued
// is never delivered). Events reach the listeners only inside ProcessEvents,
// which the facade calls once per fixed step; a callback may disconnect the
// adapter or have the facade destroy it. The client has no UDP channel, so
// requests flagged UseUDP go over TCP.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/smartfox/ismartfox_interface.h"
#include "platform/engine/object.h"
#include "platform/sfs2x/client.h"
#pragma GCC visibility push(default)

namespace SmartFox {

class SmartfoxConnector;

namespace V2X {

class SmartFox2XInterface : public ISmartfoxInterface {
 public:
  // Throws kt::NullReferenceError "Connector wrapper can't be null!" for a null connector.
  explicit SmartFox2XInterface(SmartfoxConnector* connector);
  ~SmartFox2XInterface() override;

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

  // The client in use (tests and tools); null before Init().
  kt::sfs2x::Client* client() const { return _client.get(); }

 private:
  void CreateClient();
  void AddListeners(kt::sfs2x::Client& client);
  SmartfoxConnector* Facade() const;  // defined where the connector is complete

  kt::Ref<SmartfoxConnector> _connector;
  std::shared_ptr<kt::sfs2x::Client> _client;
  bool _loggingIn = false;
  bool _clientDebug = false;  // carried over to the fresh client of every Connect/Disconnect
};

}  // namespace V2X
}  // namespace SmartFox
#pragma GCC visibility pop
