// The Socket.IO channel offered to the downloaded games: one connection to
// "{host}:{port}/{namespace}" (the namespace field is the Engine.IO path; events
// go through the root namespace "/"), reconnecting up to 3 times, 1000 ms
// apart, and the client's notifications relayed through four callbacks.
//
// Relies on kt::socketio::Manager (notifications on the main thread, from the
// frame's network poll). Main thread only.
//
// Choices where the behaviour was left open:
//  - Connect while a connection exists closes the earlier manager (its socket
//    leaves the namespace) and detaches it: its notifications no longer reach
//    the connector.
//  - Disconnect before any Connect does nothing.
//  - The packet id of an event without an ack id is -1.
//  - Besides CONNECT_ERROR, a failed connection attempt reaches OnError too,
//    with the transport's message as the reason.
//  - After the last reconnection attempt has failed, OnConnection (false,
//    socket, "gave up reconnecting ...") tells the game that no more will come.
//  - The transports are the client's defaults: HTTP long-polling first, then
//    the upgrade to WebSocket (a server that allows polling only works too).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot/core/singleton.h"
#include "net/socket/socket_request.h"
#include "platform/engine/event.h"
#include "platform/engine/owner_life.h"
#include "platform/websocket/socketio.h"
#include "platform/websocket/uri.h"
#pragma GCC visibility push(default)

namespace Network::SocketIO {

class SocketIOConnector : public Singleton<SocketIOConnector> {
 public:
  using SocketPtr = std::shared_ptr<kt::socketio::Socket>;
  using OnConnectionDelegate = kt::Event<void(bool _success, const SocketPtr& _socket, const std::string& _error)>;
  using OnDisconnectDelegate = kt::Event<void(bool _isMe, const SocketPtr& _socket, const std::string& _reason)>;
  using OnErrorDelegate = kt::Event<void(bool _isMe, const SocketPtr& _socket, const std::string& _reason)>;
  using OnExtensionResponseDelegate = kt::Event<void(
      const std::string& _cmd, const std::vector<nlohmann::json>& _parameters, std::int64_t _packetId)>;

  // Settings (scene data may set them).
  std::string m_host = "http://127.0.0.1";
  std::string m_port = "3000";
  std::string m_namspace = "socket.io";
  // PEM file of extra trusted certificates for https (the system's stay trusted).
  std::string m_caFile;

  OnConnectionDelegate OnConnection;
  OnDisconnectDelegate OnDisconnect;
  OnErrorDelegate OnError;
  OnExtensionResponseDelegate OnExtensionResponse;

  SocketIOConnector() = default;
  SocketIOConnector(std::string host, std::string port, std::string nameSpace = "socket.io");
  // A copy takes the settings, not the connection or the handlers.
  SocketIOConnector(const SocketIOConnector& other);
  ~SocketIOConnector() override;

  const std::string& Host() const { return m_host; }
  void SetHost(std::string host) { m_host = std::move(host); }
  const std::string& Port() const { return m_port; }
  void SetPort(std::string port) { m_port = std::move(port); }
  const std::string& NameSpace() const { return m_namspace; }
  void SetNameSpace(std::string nameSpace) { m_namspace = std::move(nameSpace); }
  bool IsValid() const { return m_socketManager && m_socket; }

  const std::optional<kt::Uri>& Uri() const { return m_uri; }
  kt::socketio::Manager* SocketManager() const { return m_socketManager.get(); }
  const SocketPtr& Socket() const { return m_socket; }
  const std::optional<kt::socketio::Options>& SocketOptions() const { return m_socketOptions; }

  void Connect();
  void Connect(const std::string& host, const std::string& port);
  void Connect(const std::string& host, const std::string& port, const std::string& nameSpace);
  void Disconnect();
  virtual void Send(const ISocketRequest* request);

 protected:
  void OnDestroy() override;

  std::optional<kt::Uri> m_uri;
  std::unique_ptr<kt::socketio::Manager> m_socketManager;
  SocketPtr m_socket;
  std::optional<kt::socketio::Options> m_socketOptions;

 private:
  // The present manager's: renewed when the connector replaces it or is
  // destroyed, so the earlier manager's handlers stand down.
  kt::OwnerLife m_managerLife;
};

}  // namespace Network::SocketIO
#pragma GCC visibility pop
