// Socket.IO 5 client over Engine.IO 4, on HTTP long-polling and WebSocket.
//
// A Manager owns one Engine.IO connection to a server and the Sockets of the
// namespaces used over it ("/" is the root socket). Contract:
//  - Main thread only; every event is raised from NetLoop's polling, never from
//    inside a call of these classes, so handlers attached right after a call
//    see what it causes.
//  - URL: http, https, ws or wss; its path is the Engine.IO path ("/socket.io"
//    when empty, a trailing '/' added) and EIO=4&transport=<name> is added to
//    its query.
//  - Transports, as the reference client has them: the session opens on the
//    first of Options::transports ("polling", then "websocket" by default) and,
//    from polling, upgrades to WebSocket when the server offers it and the list
//    has it (a probe over the new socket; a failed probe leaves the session on
//    polling). A server that allows polling only works; so does one that allows
//    WebSocket only, with transports = {"websocket"}.
//  - Heartbeat: the server pings, the client answers; no ping within
//    pingInterval + pingTimeout of the last one (or of the open packet) counts
//    as a lost connection. Sending does not reset that clock, and a ping read
//    after that deadline (one that waited in the socket while frames were
//    frozen) does not revive it: the connection is lost. While the deadline is
//    past, Connected() is false and emits are kept for the next session.
//  - Reconnection: after a lost connection, or a failed attempt, the manager
//    tries again `reconnection_delay` later (± randomization), at most
//    `reconnection_attempts` times in a row (negative: without limit); then it
//    raises OnReconnectFailed and stays closed. It does not reconnect after
//    Close(), after its sockets' own Disconnect(), or once no socket is active
//    (a server DISCONNECT or CONNECT_ERROR deactivates a socket). Sockets that
//    were active connect again on the new session.
//  - Emits made while a socket is not connected (or while its connection is
//    not live) are kept and sent, in order, when it connects again; its
//    Disconnect() drops them. An emit bigger than the server's maxPayload (the
//    default one before the first session) is refused at once; one that a
//    later session's smaller limit refuses is told to its refusal callback.
//  - Connection state recovery, as the reference client has it: a server with
//    connectionStateRecovery on names a private session id (pid) in its CONNECT
//    reply and appends an offset to each event it broadcasts; on the next
//    CONNECT the socket sends both back, and a server that still holds the
//    session restores it (same id, rooms kept, missed events replayed:
//    Recovered()). Otherwise the socket gets a new session. The offset is
//    taken off the event's arguments: the last argument of an event without an
//    ack id, when the server named a pid and the text has the shape of an
//    offset (a timestamp of the in-memory adapter, or a Redis stream id, within
//    30 days of this device's clock).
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
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/owner_life.h"
#include "platform/engine/event.h"
#include "platform/websocket/engineio_transport.h"
#include "platform/websocket/socketio_packet.h"
#include "platform/websocket/uri.h"
#include "platform/websocket/websocket.h"
#pragma GCC visibility push(default)

namespace kt::socketio {

using Arguments = std::vector<nlohmann::json>;
using AckCallback = std::function<void(const Arguments&)>;  // called at most once
// An emit kept for later that could not be sent after all (it is too big for
// the server): the reason. Called at most once, instead of the ack.
using RefusedCallback = std::function<void(const std::string& reason)>;
// An emit with an acknowledgement timeout (the reference's
// socket.timeout(ms).emit): called exactly once, with no error and the ack's
// arguments, or with an error ("operation has timed out", "socket has been
// disconnected", or why the emit could not be sent) and no arguments.
using TimedAckCallback = std::function<void(const std::optional<std::string>& error, const Arguments& args)>;

struct Options {
  bool reconnection = true;
  int reconnection_attempts = -1;  // negative: no limit
  std::chrono::milliseconds reconnection_delay{1000};
  double randomization_factor = 0.0;  // the delay varies by up to this fraction either way
  // From starting an attempt until the Engine.IO session is open.
  std::chrono::milliseconds timeout{20000};
  // In the order tried: "polling" and "websocket".
  std::vector<std::string> transports = {"polling", "websocket"};
  // From polling to WebSocket when the server offers it.
  bool upgrade = true;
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
  bool Connected() const;
  // Connects (or should reconnect) when the manager's session is open.
  bool Active() const { return active_; }

  void Connect();
  // Leaves the namespace; once no socket is active the manager closes.
  void Disconnect();
  // False when refused: a reserved event name, too big for the server, or no
  // manager any more (the ack is then never called).
  bool Emit(const std::string& event, const Arguments& args = {});
  bool Emit(const std::string& event, const Arguments& args, AckCallback ack, RefusedCallback refused = nullptr);
  // As Emit with an ack, failing after `timeout` without one; a late ack is ignored.
  bool EmitWithTimeout(const std::string& event, const Arguments& args, std::chrono::milliseconds timeout,
                       TimedAckCallback callback);
  // The last connect restored this socket's earlier session (see above).
  bool Recovered() const { return recovered_; }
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
  void RaiseEvent(Packet packet);
  void Flush();

  Manager* manager_;
  std::string nsp_;
  std::string id_;
  bool connected_ = false;
  bool active_ = false;
  bool connect_sent_ = false;
  std::vector<Packet> buffer_;
  // Connection state recovery: the server's private session id and the offset
  // of the last event it broadcast to us.
  std::string pid_;
  std::string offset_;
  bool recovered_ = false;
  std::vector<Packet> received_;  // events that came before the CONNECT reply
  struct PendingAck {
    AckCallback reply;
    RefusedCallback refused;
    std::shared_ptr<void> timer;  // for an emit with a timeout; dropping it cancels the wait
  };
  std::map<std::int64_t, PendingAck> acks_;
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
  // The Engine.IO URL of the first transport; "" when the URL does not parse.
  std::string EngineUrl() const { return TransportUrl(options_.transports.empty() ? "" : options_.transports[0]); }
  // "polling" or "websocket" while a transport is up, else "".
  std::string TransportName() const;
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
  // The session moved from polling to WebSocket.
  Event<void()> OnUpgrade;

 private:
  friend class Socket;
  struct Timers;

  bool SendPacket(const Packet& packet);
  bool SendEncoded(const Encoded& encoded);
  // The warning text when the packet is beyond the server's maxPayload.
  std::optional<std::string> TooBig(const Encoded& encoded, const std::string& event) const;
  bool SendFrame(bool binary, std::string data);
  bool Live() const;
  bool HeartbeatExpired() const;
  // Lets the watchdog end an overdue session on the next poll (never inside a call).
  void CheckHeartbeatSoon();
  void SocketDeactivated();
  void StartTransport();
  void Wire(engineio::Transport& transport);
  std::string TransportUrl(const std::string& name, const std::string& sid = "") const;
  void OnTransportText(const std::string& text);
  void OnTransportBinary(const std::vector<std::uint8_t>& data);
  void OnTransportClosed(const std::optional<std::string>& error);
  void OnSessionOpened(const std::string& data);
  void StartProbe();
  void OnProbeText(const std::string& text);
  void DropProbe(const std::string& why);
  void ArmHeartbeat();
  void Lost(const std::string& reason, const std::optional<std::string>& error);
  void ScheduleReconnect();
  void DropTransport();
  void Dispatch(Decoder::Result result);

  std::string url_;
  std::optional<Uri> uri_;
  std::string url_error_;
  Options options_;
  ManagerState state_ = ManagerState::Closed;
  std::unique_ptr<engineio::Transport> transport_;
  // The WebSocket being probed for an upgrade, and what is sent meanwhile.
  std::unique_ptr<engineio::Transport> probe_;
  bool upgrading_ = false;
  std::vector<std::pair<bool, std::string>> upgrade_queue_;  // (binary, data)
  std::chrono::steady_clock::time_point heartbeat_deadline_{};
  std::uint64_t sessions_ = 0;  // counts transports started and lost, for work posted meanwhile
  std::optional<engineio::Handshake> handshake_;
  Decoder decoder_;
  std::map<std::string, std::shared_ptr<Socket>> sockets_;
  int attempts_ = 0;
  bool reconnecting_ = false;
  std::unique_ptr<Timers> timers_;
  OwnerLife life_;  // timers and transport handlers stand down once it ends
};

// The names an application may not emit (the protocol uses them).
bool IsReservedEventName(const std::string& name);
// Whether `text` has the shape of a recovery offset (see above), judged against
// `now` (this device's clock).
bool IsRecoveryOffset(std::string_view text, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kt::socketio
#pragma GCC visibility pop
