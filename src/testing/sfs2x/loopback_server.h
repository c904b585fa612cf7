// A small 2X game server of our own on the loopback interface, for tests and for
// studios developing against the shell without an operator's server.
//
// What it does: the handshake (session token, compression threshold, maximum
// message size), login to its zones (accounts with passwords checked the way
// the protocol hashes them; any other name logs in without one; "" becomes a
// guest name), logout, rooms (join by id or name, passwords, capacity, room to
// leave, spectators and the switches between player and spectator), leaving,
// user enter / exit / lost and user count updates, public, private and
// moderator messages, the lag monitor's ping (answered at once), and one
// extension that echoes every request back (same command, parameters and room).
// Switches make it drop connections, stall (read but never answer), refuse a
// room's joins with a chosen error code, or send malformed packets.
// What it does not do: room or user variables, buddy lists, room creation,
// encryption, UDP, HTTP tunnelling.
//
// It listens on raw TCP and, when asked, on WebSocket at "/BlueBox/websocket"
// (one packet per binary message, as web clients connect). Everything runs on
// kt::NetLoop's io_context, so a test drives both ends from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sfs2x/data_object.h"
#include "platform/sfs2x/packet.h"
#pragma GCC visibility push(default)

namespace kt::sfs2x {

struct LoopbackRoom {
  std::string name{};
  std::string group = "default";
  bool is_game = false;
  std::string password{};  // "" = none
  int max_users = 20;
  int max_spectators = 0;
  // When set, every join of this room is refused with this error code.
  std::optional<std::int16_t> refuse_code{};
};

struct LoopbackConfig {
  std::vector<std::string> zones = {"BasicExample"};
  std::vector<LoopbackRoom> rooms = {LoopbackRoom{.name = "Lobby"}};
  std::map<std::string, std::string> accounts;  // user name -> password
  int compression_threshold = kDefaultCompressionThreshold;
  int max_message_size = 100000;
  // false answers the handshake with an empty session token.
  bool send_session_token = true;
  // An IPv4 or IPv6 literal; "::" listens on both families (dual stack).
  std::string host = "127.0.0.1";
  // Bytes a connection may have waiting to go out. A client that asks faster
  // than it reads is disconnected (with a log line) past it; 0: no bound.
  size_t max_queued_bytes = size_t{1} << 20;
  // Connections at once; one past it is closed as soon as it is accepted. 0: no limit.
  size_t max_connections = 0;
  // Time from accept to the handshake, and to the login; 0: no deadline.
  std::chrono::milliseconds handshake_timeout{0};
  std::chrono::milliseconds login_timeout{0};
};

enum class MalformedKind {
  NoBinaryFlag,    // header byte without 0x80
  Oversized,       // a length beyond the maximum message size
  TruncatedData,   // a payload whose object ends before its entries do
  WrongType,       // an envelope whose "p" is an INT
  WrongFieldType,  // a user-count update whose "r" is a string
  BadCompression,  // compressed flag over bytes that are not zlib
  UnknownTypeCode, // a value of type 99
};

struct ExtensionCall {
  int session = 0;
  std::string user;
  std::string command;
  DataObjectPtr params;
  std::int32_t room = -1;  // -1: zone level
};

class LoopbackServer {
 public:
  explicit LoopbackServer(LoopbackConfig config = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on config.host (127.0.0.1 by default); port 0 picks a free one.
  // Returns the port. Accepting survives running out of descriptors: it backs
  // off, retries, and says so once in the log.
  std::uint16_t Start(std::uint16_t port = 0);
  // The WebSocket listener, same rules.
  std::uint16_t StartWebSocket(std::uint16_t port = 0);
  void Stop();
  std::uint16_t Port() const;
  std::uint16_t WebSocketPort() const;

  // --- switches ---------------------------------------------------------------
  // Closes every connection at once, without a word.
  void DropConnections();
  // While stalled, requests are read and dropped unanswered (the handshake too).
  void SetStalled(bool stalled);
  void SetSendSessionToken(bool send);
  void SetRefuseCode(const std::string& room, std::optional<std::int16_t> code);
  // Extension replies carry a packet id ("i"), counting from 1.
  void SetPacketIds(bool on);
  // Sends a malformed packet to every connection.
  void SendMalformed(MalformedKind kind);
  // Sends the disconnection notice with reason code (0 idle, 1 kick, 2 ban) and closes.
  void Kick(const std::string& userName, std::uint8_t reason = 1);
  // A moderator message from the server to every logged-in user.
  void SendModeratorMessage(const std::string& message, DataObjectPtr params = nullptr);

  // Replaces the echo. The handler may answer with Reply (or not at all).
  using ExtensionHandler = std::function<void(LoopbackServer&, const ExtensionCall&)>;
  void SetExtensionHandler(ExtensionHandler handler);
  void Reply(int session, const std::string& command, DataObjectPtr params, std::int32_t room = -1);

  // --- what happened ------------------------------------------------------------
  size_t ConnectionCount() const;
  size_t LoggedInCount() const;
  std::vector<std::string> RoomUsers(const std::string& room) const;
  // The request envelopes received, in order, the latest kReceivedKept of them
  // (the login's "pw" included: for tests).
  static constexpr size_t kReceivedKept = 4096;
  const std::deque<Envelope>& Received() const;
  // The last received request with that controller and action, or nullptr.
  const Envelope* LastReceived(std::uint8_t controller, std::int16_t action) const;
  void ClearReceived();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kt::sfs2x
#pragma GCC visibility pop
