// The plain WebSocket channel offered to the downloaded games: one socket at a
// time to "{host}:{port}/{namespace}", a keep-alive text ping on the engine's
// timed calls, sends refused with a warning in the wrong state, and the
// socket's events relayed through five callbacks. Beside the text ping, the
// socket's own liveness rule (m_idleTimeout) ends a connection to a server
// that has gone silent; m_caFile adds trusted certificates for wss.
//
// Relies on kt::WebSocket (events on the main thread, from the frame's network
// poll) and the engine's timed calls (the ping loop runs on the scaled clock,
// under the name "Ping"). Main thread only.
//
// Choices where the behaviour was left open:
//  - Connect while a socket exists closes the earlier socket and detaches it:
//    its events no longer reach the connector.
//  - An error while opening ends the connecting state.
//  - A ping interval of zero or less runs no ping loop.
//  - The ping loop stops whenever the socket closes, handler or not.
//  - Disconnect before any Connect does nothing; Disconnect(code, message)
//    sends that code and reason in the close frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/core/singleton.h"
#include "net/socket/websocket_request.h"
#include "platform/engine/event.h"
#include "platform/engine/owner_life.h"
#include "platform/websocket/uri.h"
#include "platform/websocket/websocket.h"
#pragma GCC visibility push(default)

namespace Network::WebSocketIO {

class WebSocketConnector : public Singleton<WebSocketConnector> {
 public:
  using WebSocketPtr = std::shared_ptr<kt::WebSocket>;
  using OnOpenDelegate = kt::Event<void(const WebSocketPtr& webSocket)>;
  using OnCloseDelegate = kt::Event<void(const WebSocketPtr& webSocket, std::uint16_t code, const std::string& message)>;
  using OnErrorDelegate = kt::Event<void(const WebSocketPtr& ws, const kt::WebSocketError& ex)>;
  using OnWebSocketMessageDelegate = kt::Event<void(const WebSocketPtr& webSocket, const std::string& message)>;
  using OnWebSocketBinaryDelegate =
      kt::Event<void(const WebSocketPtr& webSocket, const std::vector<std::uint8_t>& data)>;

  OnOpenDelegate OnOpen;
  OnCloseDelegate OnClosed;
  OnErrorDelegate OnError;
  OnWebSocketMessageDelegate OnMessageResponse;
  OnWebSocketBinaryDelegate OnBinaryResponse;

  // Settings (scene data may set them).
  std::string m_host = "http://127.0.0.1";
  std::string m_port = "3000";
  std::string m_namspace = "socket.io";
  float m_pingTimeout = 0;  // seconds
  std::string m_PingCommand = "#2";
  // The liveness rule: nothing received for this long (seconds), not even the
  // answer to the socket's own keep-alive ping, ends the connection with
  // OnError and OnClosed(1006). 0 turns it off. Independent of the text ping.
  float m_idleTimeout = 30;
  // PEM file of extra trusted certificates for wss (the system's stay trusted).
  std::string m_caFile;

  WebSocketConnector() = default;
  WebSocketConnector(std::string host, std::string port, std::string nameSpace = "socket.io");
  // A copy takes the settings, not the socket or the handlers.
  WebSocketConnector(const WebSocketConnector& other);
  ~WebSocketConnector() override;

  const std::string& Host() const { return m_host; }
  void SetHost(std::string host) { m_host = std::move(host); }
  const std::string& Port() const { return m_port; }
  void SetPort(std::string port) { m_port = std::move(port); }
  const std::string& NameSpace() const { return m_namspace; }
  void SetNameSpace(std::string nameSpace) { m_namspace = std::move(nameSpace); }
  float PingTimeOut() const { return m_pingTimeout; }
  // Stores the interval and restarts the ping loop: first ping after 1 second,
  // then every `value` seconds (none when `value` <= 0), socket or not.
  void SetPingTimeOut(float value);
  const std::string& PingCommand() const { return m_PingCommand; }
  void SetPingCommand(std::string command) { m_PingCommand = std::move(command); }
  bool IsConnecting() const { return m_isConnecting; }
  void SetIsConnecting(bool connecting) { m_isConnecting = connecting; }
  bool IsConnected() const { return m_WebSocket && m_WebSocket->IsOpen(); }
  bool IsValid() const { return m_WebSocket != nullptr; }
  const WebSocketPtr& Socket() const { return m_WebSocket; }
  // Replaces the socket reference only: no handlers are attached to `socket`.
  void SetSocket(WebSocketPtr socket) { m_WebSocket = std::move(socket); }
  const std::optional<kt::Uri>& Uri() const { return m_uri; }

  void Connect();
  void Connect(const std::string& host, const std::string& port);
  void Connect(const std::string& host, const std::string& port, const std::string& nameSpace, float pingTimeOut);
  // Opens `url` itself; the address fields stay as they are.
  void Connect(const std::string& url, float pingTimeOut);
  void Disconnect();
  void Disconnect(std::uint16_t code, const std::string& message);

  virtual void Send(const IWebSocketRequest* request);
  virtual void Ping();

 protected:
  void OnDestroy() override;

  WebSocketPtr m_WebSocket;
  std::optional<kt::Uri> m_uri;

 private:
  void Open(const std::string& url);
  void StartPingLoop(double first_delay);
  void StopPingLoop();
  std::string ClassName() const;

  bool m_isConnecting = false;
  // The present socket's: renewed when the connector moves to another socket
  // or is destroyed, so the earlier socket's handlers stand down.
  kt::OwnerLife m_socketLife;
};

}  // namespace Network::WebSocketIO
#pragma GCC visibility pop
