// The 1.x game-server client: one TCP connection to a 1.x server, the version
// check, login, random key, rooms and users, chat and extension messages.
//
// Contract:
//  - Runs on the one io_context of kt::NetLoop; nothing here starts a thread. All
//    calls and all events happen on the main thread.
//  - Events are raised through the library-wide Hooks below, shared by every
//    client; each handler receives the client that raised the event.
//  - In queue mode events are held until ProcessEvents() drains them. Without it
//    they are delivered from the net loop shortly after they arrive (never from
//    inside a call of ours). Either way they come one at a time, in arrival order,
//    and a drain delivers only what was queued when it began.
//  - A handler may call anything on the client, Dispose it or delete it.
//  - The connection counts as made when the server accepts the version check;
//    until then failures arrive as OnConnection(false, error). Afterwards a read
//    error, a close by the server, or a malformed, oversized or wrongly typed
//    message closes the connection with OnConnectionLost. Disconnect() raises
//    nothing.
//  - Requests while not connected are dropped; Login and JoinRoom then report
//    their failure through their own events, so a caller waiting for an outcome
//    gets one.
//  - Nothing here writes to the log. Debug messages (SetDebug) name what is sent
//    and received, never a payload, password, login data or random key.
//  - HTTP tunnelling is not implemented; the fallback flag is kept for callers
//    that switch it off.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/event.h"
#include "platform/engine/owner_life.h"
#include "platform/sfs1x/data_object.h"
#include "platform/sfs1x/wire.h"
#pragma GCC visibility push(default)

namespace kt::sfs1x {

using User = UserInfo;

struct Room : RoomInfo {
  std::map<int, User> users;  // known only for joined rooms
  bool joined = false;
  int my_player_id = 0;  // >0 player slot in a game room, -1 spectator, 0 otherwise
};

// "xml" -> DataObject, "json" -> JSON value, "str" -> the fields and the text.
using StringReply = msg::XtStr;
using ExtensionData = std::variant<DataObject, nlohmann::json, StringReply>;

// A room given by id or by name.
using RoomKey = std::variant<int, std::string>;

class Client;

// Library-wide event hooks, shared by all clients.
struct Hooks {
  static inline Event<void(Client&, bool success, const std::string& error)> OnConnection;
  static inline Event<void(Client&)> OnConnectionLost;
  static inline Event<void(Client&, const std::string& key)> OnRandomKey;
  static inline Event<void(Client&, const ExtensionData& data, const std::string& type)> OnExtensionResponse;
  static inline Event<void(Client&, bool success, const std::string& name, const std::string& error)> OnLogin;
  static inline Event<void(Client&)> OnLogout;
  static inline Event<void(Client&, const std::map<int, Room>& rooms)> OnRoomListUpdate;
  static inline Event<void(Client&, const Room& room)> OnJoinRoom;
  // error is absent when the server gave no text or the room name is unknown.
  static inline Event<void(Client&, const std::optional<std::string>& error)> OnJoinRoomError;
  static inline Event<void(Client&, int room_id)> OnRoomLeft;
  static inline Event<void(Client&, bool success, int new_player_id, const Room& room)> OnSpectatorSwitched;
  static inline Event<void(Client&, bool success, int new_player_id, const Room& room)> OnPlayerSwitched;
  static inline Event<void(Client&, const Room& room)> OnUserCountChange;
  static inline Event<void(Client&, int room_id, const User& user)> OnUserEnterRoom;
  static inline Event<void(Client&, int room_id, int user_id, const std::string& user_name)> OnUserLeaveRoom;
  static inline Event<void(Client&, const std::string& text, const User& sender, int room_id)> OnPublicMessage;
  static inline Event<void(Client&, const std::string& text, const User& sender, int room_id, int user_id)>
      OnPrivateMessage;
  static inline Event<void(Client&, const std::string& text, const User& sender)> OnModeratorMessage;
  static inline Event<void(Client&, const std::string& text)> OnAdminMessage;
  static inline Event<void(Client&, const std::string& text)> OnDebugMessage;
};

class Client {
 public:
  static constexpr const char* kVersion = "1.5.8";
  static constexpr size_t kDefaultMaxMessageSize = 1 << 20;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetQueueMode(bool on);
  bool QueueMode() const { return queue_mode_; }
  void SetHttpFallback(bool on) { http_fallback_ = on; }
  bool HttpFallback() const { return http_fallback_; }
  void SetDebug(bool on) { debug_ = on; }
  bool Debug() const { return debug_; }
  // Largest message accepted from the server; a larger one closes the connection.
  void SetMaxMessageSize(size_t bytes) { max_message_size_ = bytes; }
  // Deadlines for the TCP connect and for the server's answer to the version check.
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds handshake);

  // Starts connecting; a connection already open or in progress is closed first
  // without an event.
  void Connect(const std::string& host, int port);
  void Disconnect();
  // Closes the connection and drops queued events; the client stays inert.
  void Dispose();
  bool IsConnected() const { return state_ == State::Connected; }
  bool IsConnecting() const { return state_ == State::Connecting || state_ == State::Handshake; }
  bool IsDisposed() const { return disposed_; }

  void Login(const std::string& zone, const std::string& name, const std::string& password);
  void Logout();
  void GetRandomKey();
  void GetRoomList();
  // A name is looked up in the room list (fetched first when not yet known).
  // The room left is `old_room` when given, otherwise the active room unless
  // `dont_leave`.
  void JoinRoom(const RoomKey& room, const std::string& password = "", bool spectator = false,
                bool dont_leave = false, int old_room = -1);
  void LeaveRoom(int room_id);
  // format "xml", "json" or "str" (see ExtensionRequest in wire.h); room -1: the
  // active room. Throws ArgumentError for parameters the format cannot carry.
  void SendXtMessage(const std::string& extension, const std::string& command, const nlohmann::json& params,
                     const std::string& format, int room_id = -1);
  void SendPublicMessage(const std::string& text, int room_id = -1);
  void SendPrivateMessage(const std::string& text, int recipient_id, int room_id = -1);
  void SwitchSpectator(int room_id = -1);  // spectator -> player
  void SwitchPlayer(int room_id = -1);     // player -> spectator

  void ProcessEvents();
  size_t PendingEvents() const { return queue_.size(); }

  const std::string& MyUserName() const { return my_user_name_; }
  void SetMyUserName(std::string name) { my_user_name_ = std::move(name); }
  int MyUserId() const { return my_user_id_; }
  int ActiveRoomId() const { return active_room_; }
  const Room* ActiveRoom() const { return GetRoom(active_room_); }
  const Room* GetRoom(int id) const;
  const Room* GetRoomByName(std::string_view name) const;
  const std::map<int, Room>& Rooms() const { return rooms_; }
  std::string Version() const { return kVersion; }

 private:
  enum class State { Idle, Connecting, Handshake, Connected };
  struct Link;
  struct PendingJoin {
    std::string name;
    std::string password;
    bool spectator;
    bool dont_leave;
    int old_room;
  };

  void Emit(std::function<void()> event);
  void DebugMessage(std::string text);
  void Send(std::string message, std::string_view what);
  void StartConnect(const std::string& host, int port);
  void OnTcpConnected();
  void OnBytes(std::string_view bytes);
  void OnMessage(std::string_view text);
  void Apply(ServerMessage& m);
  void Fail(const std::string& error);
  void Lost(const std::string& reason);
  void CloseLink();
  void ResetSession();
  void SendJoin(int room, const std::string& password, bool spectator, bool dont_leave, int old_room);
  void ResolvePendingJoins();
  Room& RoomAt(int id);
  User SenderOf(int user_id, int room_id) const;
  int RoomOr(int room_id) const { return room_id >= 0 ? room_id : active_room_; }

  OwnerLife life_;  // posted deliveries and a drain in progress stop when the client goes
  std::shared_ptr<Link> link_;
  State state_ = State::Idle;
  bool disposed_ = false;
  bool queue_mode_ = false;
  bool http_fallback_ = true;
  bool debug_ = false;
  bool dispatch_posted_ = false;
  size_t max_message_size_ = kDefaultMaxMessageSize;
  std::chrono::milliseconds connect_timeout_{10000};
  std::chrono::milliseconds handshake_timeout_{10000};
  std::deque<std::function<void()>> queue_;

  std::string my_user_name_;
  int my_user_id_ = -1;
  std::string login_name_;  // the name a pending login concerns
  int active_room_ = -1;
  std::map<int, Room> rooms_;
  bool room_list_known_ = false;
  bool room_list_requested_ = false;
  std::vector<PendingJoin> pending_joins_;
  std::deque<int> pending_leaves_;  // room each sent join leaves, -1 for none
};

}  // namespace kt::sfs1x
#pragma GCC visibility pop
