// A small 1.x game server of our own for tests and for studios during
// development: one zone with rooms, users and spectators, the version check,
// login (plain, or answered by the extension with "logOK"/"logKO"), random keys,
// room list, join and leave, chat between users, spectator/player switches, and
// an extension that echoes every request in the format it came in ("_cmd" set to
// the command, the parameters copied).
//
// Faults on demand: stall (read and drop every message), drop connections, send
// raw bytes or a canned malformed packet.
//
// Runs on the kt::NetLoop io_context, like the clients, so a test drives both by
// pumping the loop; nothing here starts a thread. Listens on loopback only. It
// is a development server: it keeps everything in memory and checks only what
// its users need (passwords when accounts are configured).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#pragma GCC visibility push(default)

namespace kt::sfs1x {

class LoopbackServer {
 public:
  struct RoomConfig {
    int id = 0;
    std::string name;
    int max_users = 50;
    int max_spectators = 0;
    bool is_game = false;
    std::string password;  // empty: public
  };
  // 1 "Lobby" (50 users), 2 "Table 1" (game room: 2 players, 2 spectators),
  // 3 "Private" (password "door").
  static std::vector<RoomConfig> DefaultRooms();

  struct Options {
    std::string zone = "BasicExample";
    std::vector<RoomConfig> rooms = DefaultRooms();
    // name -> password. Empty: any name and password log in.
    std::map<std::string, std::string> accounts;
    // The zone's extension answers logins with an "xml" reply whose "_cmd" is
    // "logOK" (with "name" and "id") or "logKO" (with "_err").
    bool custom_login = false;
    bool accept_version = true;  // false: every version check gets apiKO
    unsigned short port = 0;     // 0: any free port
  };

  // One extension request as the server decoded it.
  struct ExtensionCall {
    std::string user;
    std::string format;  // "xml", "json", "str"
    std::string extension;
    std::string command;
    int room = -1;
    nlohmann::json params;  // str: an array of the fields
  };

  enum class Fault {
    BadXml,     // "<msg t='sys'><body" then NUL
    BadJson,    // "{\"t\":" then NUL
    WrongType,  // a uCount whose room id is not a number
    Truncated,  // half a message, then the connection closes
    Oversized,  // `oversized_bytes` without a NUL
  };

  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short Port() const;
  const Options& options() const;

  void SetStalled(bool stalled);
  void DropAll();
  void Drop(const std::string& user_name);
  void SendRawToAll(std::string_view bytes);
  void SendFault(Fault fault, size_t oversized_bytes = 2 << 20);

  size_t ConnectionCount() const;
  std::vector<std::string> Users() const;  // logged-in names
  const std::vector<ExtensionCall>& ExtensionCalls() const;
  // Every message received, in order (the most recent 1000).
  const std::vector<std::string>& Received() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kt::sfs1x
#pragma GCC visibility pop
