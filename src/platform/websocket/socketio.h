// Socket.IO 5 client over Engine.IO 4 on the WebSocket transport.
//
// A Manager owns one Engine.IO connection to a server and the Sockets of the
// namespaces used over it ("/" is the root socket). Contract:
//  - Main thread only; every event is raised from NetLoop's polling, never from
//    inside a call of these classes, so handlers attached right after a call
//    see what it causes.
//  - URL: http, https, ws or wss; its path is the Engine.IO path ("/socket.io"
//    when empty, a trailing '/' added) and EIO=4&transport=websocket is added to
//    its query.
//  - Heartbeat: the server pings, the client answers; no ping within
//    pingInterval + pingTimeout of the last one (or of the open packet) counts
//    as a lost connection. Sending does not reset that clock.
//  - Reconnection: after a lost connection, or a failed attempt, the manager
//    tries again `reconnection_delay` later (± randomization), at most
//    `reconnection_attempts` times in a row (negative: without limit); then it
//    raises OnReconnectFailed and stays closed. It does not reconnect after
//    Close(), after its sockets' own Disconnect(), or once no socket is active
//    (a server DISCONNECT or CONNECT_ERROR deactivates a socket). Sockets that
//    were active connect again on the new session.
//  - Emits made while a socket is not connected are kept and sent, in order,
//    when it connects; its Disconnect() drops them.
//  - Destroying a Manager raises nothing more; its Sockets stay valid objects
//    that do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/event.h"
#include "platform/websocket/socketio_packet.h"
#include "platform/websocket/uri.h"
#include "platform/websocket/websocket.h"

namespace kt::socketio {

using Arguments = std::vector<nlohmann::json>;
using AckCallback = std::function<void(const Arguments&)>;  // called at most once

struct Options {
  bool reconnection = true;
  int reconnection_attempts = -1;  // negative: no limit
  std::chrono::milliseconds reconnection_delay{1000};
  double randomization_factor = 0.0;  // the delay varies by up to this fraction either way
  // From starting an attempt until the Engine.IO session is open.
  std::chrono::milliseconds timeout{20000};
  // The root and every other socket connect as soon as they are created.
  bool auto_connect = true;
  // Sent with every namespace CONNECT (the server's handshake "auth").
  nlohmann::json auth = nlohmann::json::object();
  WebSocketOptions transport;  // its open_timeout is taken from `timeout`
};

// An event from the server.
struct EventPacket {
  std::string name;
  Arguments args;
  std::int64_t id = -1;  // the ack id to answer with Socket::Ack; -1 when none was asked
};

class Manager;

class Socket {
 public:
  const std::string& Namespace() const { return nsp_; }
  // The id the server gave this socket; "" until connected.
  const std::string& Id() const { return id_; }
  bool Connected() const { return connected_; }
  // Connects (or should reconnect) when the manager's session is open.
  bool Active() const { return active_; }

  void Connect();
  // Leaves the namespace; once no socket is active the manager closes.
  void Disconnect();
  // False when refused: a reserved event name, or no manager any more.
  bool Emit(const std::string& event, const Arguments& args = {});
  bool Emit(const std::string& event, const Arguments& args, AckCallback ack);
  // Answers a server event that asked for an acknowledgement.
  bool Ack(std::int64_t id, const Arguments& args = {});

  Event<void(Socket&)> OnConnect;
  Event<void(Socket&, const std::string& reason)> OnDisconnect;
  // CONNECT_ERROR (arguments: its payload) or a failed connection attempt
  // (arguments: one text).
  Event<void(Socket&, const Arguments&)> OnError;
  Event<void(Socket&, const EventPacket&)> OnEvent;

 private:
  friend class Manager;
  Socket(Manager* manager, std::string nsp) : manager_(manager), nsp_(std::move(nsp)) {}
  bool Send(Packet packet);
  void SendConnect();
  void OnSessionOpen();
  void OnSessionLost(const std::string& reason);
  void OnConnectFailed(const std::string& message);
  void OnPacket(Packet packet);
  void Flush();

  Manager* manager_;
  std::string nsp_;
  std::string id_;
  bool connected_ = false;
  bool active_ = false;
  bool connect_sent_ = false;
  std::vector<Packet> buffer_;
  std::map<std::int64_t, AckCallback> acks_;
  std::int64_t next_ack_ = 0;
};

enum class ManagerState { Closed, Opening, Open, Reconnecting };

class Manager {
 public:
  explicit Manager(std::string url, Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& Url() const { return url_; }
  const std::optional<Uri>& uri() const { return uri_; }
  // The WebSocket URL of the Engine.IO endpoint; "" when the URL does not parse.
  const std::string& EngineUrl() const { return engine_url_; }
  const Options& options() const { return options_; }
  ManagerState State() const { return state_; }
  // The server's open packet of the current session.
  const std::optional<engineio::Handshake>& handshake() const { return handshake_; }

  // Opens the Engine.IO session; does nothing unless closed.
  void Open();
  // Leaves every namespace and closes the session, without reconnecting.
  void Close();
  // The socket of a namespace, created on first use (connecting at once when
  // `auto_connect`).
  std::shared_ptr<Socket> GetSocket(const std::string& nsp = "/");

  Event<void()> OnOpen;
  Event<void(const std::string& reason)> OnClose;
  Event<void(const std::string& message)> OnError;
  Event<void(int attempt)> OnReconnectAttempt;
  Event<void(int attempts)> OnReconnect;
  Event<void()> OnReconnectFailed;

 private:
  friend class Socket;
  struct Timers;

  bool SendPacket(const Packet& packet);
  void SocketDeactivated();
  void StartTransport();
  void OnTransportText(const std::string& text);
  void OnTransportBinary(const std::vector<std::uint8_t>& data);
  void OnSessionOpened(const std::string& data);
  void ArmHeartbeat();
  void Lost(const std::string& reason, const std::optional<std::string>& error);
  void ScheduleReconnect();
  void DropTransport();
  void Dispatch(Decoder::Result result);

  std::string url_;
  std::optional<Uri> uri_;
  std::string url_error_;
  std::string engine_url_;
  Options options_;
  ManagerState state_ = ManagerState::Closed;
  std::unique_ptr<WebSocket> transport_;
  std::optional<engineio::Handshake> handshake_;
  Decoder decoder_;
  std::map<std::string, std::shared_ptr<Socket>> sockets_;
  int attempts_ = 0;
  bool reconnecting_ = false;
  std::unique_ptr<Timers> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The names an application may not emit (the protocol uses them).
bool IsReservedEventName(const std::string& name);

}  // namespace kt::socketio
