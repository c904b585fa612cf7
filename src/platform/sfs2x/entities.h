// Rooms and users as the 2X client knows them, built from the server's entity
// arrays (room: id, name, group, isGame, isHidden, isPasswordProtected,
// userCount, maxUsers, variables[, spectatorCount, maxSpectators]; user: id,
// name, privilegeId, playerId, variables).
//
// The client updates these objects as the server's messages arrive; the games
// receive shared pointers to them in events. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfs2x/data_object.h"
#pragma GCC visibility push(default)

namespace kt::sfs2x {

class Room;

class User {
 public:
  User(std::int32_t id, std::string name) : id_(id), name_(std::move(name)) {}

  std::int32_t Id() const { return id_; }
  const std::string& Name() const { return name_; }
  std::int16_t PrivilegeId() const { return privilege_id_; }
  void SetPrivilegeId(std::int16_t p) { privilege_id_ = p; }
  // The local user of the client that reported it.
  bool IsItMe() const { return is_me_; }
  void SetIsItMe(bool me) { is_me_ = me; }

  // Room-relative: > 0 player, < 0 spectator, 0 neither (not in that room, or not a game room).
  std::int16_t PlayerId(std::int32_t roomId) const;
  void SetPlayerId(std::int32_t roomId, std::int16_t playerId) { player_ids_[roomId] = playerId; }
  void ForgetRoom(std::int32_t roomId) { player_ids_.erase(roomId); }
  bool IsPlayerInRoom(std::int32_t roomId) const { return PlayerId(roomId) > 0; }
  bool IsSpectatorInRoom(std::int32_t roomId) const { return PlayerId(roomId) < 0; }

  const DataArrayPtr& Variables() const { return variables_; }
  void SetVariables(DataArrayPtr v) { variables_ = v ? std::move(v) : DataArray::Create(); }

 private:
  std::int32_t id_;
  std::string name_;
  std::int16_t privilege_id_ = 0;
  bool is_me_ = false;
  std::map<std::int32_t, std::int16_t> player_ids_;
  DataArrayPtr variables_ = DataArray::Create();
};

using UserPtr = std::shared_ptr<User>;

class Room {
 public:
  Room(std::int32_t id, std::string name) : id_(id), name_(std::move(name)) {}

  std::int32_t Id() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& GroupId() const { return group_id_; }
  bool IsGame() const { return is_game_; }
  bool IsHidden() const { return is_hidden_; }
  bool IsPasswordProtected() const { return is_password_protected_; }
  std::int32_t MaxUsers() const { return max_users_; }
  std::int32_t MaxSpectators() const { return max_spectators_; }
  bool IsJoined() const { return is_joined_; }
  void SetJoined(bool joined) { is_joined_ = joined; }

  // A joined game room counts its own user list (players: playerId > 0,
  // spectators: < 0); other rooms report the server's numbers.
  std::int32_t UserCount() const;
  std::int32_t SpectatorCount() const;
  void SetCounts(std::int32_t users, std::int32_t spectators) {
    user_count_ = users;
    spectator_count_ = spectators;
  }

  const std::vector<UserPtr>& Users() const { return users_; }
  UserPtr GetUserById(std::int32_t id) const;
  UserPtr GetUserByName(const std::string& name) const;
  void AddUser(const UserPtr& u);
  void RemoveUser(std::int32_t id);
  void ClearUsers() { users_.clear(); }

  const DataArrayPtr& Variables() const { return variables_; }

  // Takes the values of another description of the same room (a re-join merges
  // into the object the games may already hold).
  void Merge(const Room& o);

  // From a room array; throws ProtocolError when it does not have the layout.
  static std::shared_ptr<Room> FromArray(const DataArray& a);
  DataArrayPtr ToArray() const;

  // For the loopback server, which builds rooms from its configuration.
  void Describe(std::string group, bool isGame, bool isHidden, bool isPasswordProtected, std::int32_t maxUsers,
                std::int32_t maxSpectators) {
    group_id_ = std::move(group);
    is_game_ = isGame;
    is_hidden_ = isHidden;
    is_password_protected_ = isPasswordProtected;
    max_users_ = maxUsers;
    max_spectators_ = maxSpectators;
  }

 private:
  std::int32_t id_;
  std::string name_;
  std::string group_id_ = "default";
  bool is_game_ = false;
  bool is_hidden_ = false;
  bool is_password_protected_ = false;
  bool is_joined_ = false;
  std::int32_t user_count_ = 0;
  std::int32_t max_users_ = 0;
  std::int32_t spectator_count_ = 0;
  std::int32_t max_spectators_ = 0;
  DataArrayPtr variables_ = DataArray::Create();
  std::vector<UserPtr> users_;
};

using RoomPtr = std::shared_ptr<Room>;

// A user array: id, name, privilege, player id in `roomId` (ignored when -1).
struct UserDescription {
  std::int32_t id = 0;
  std::string name;
  std::int16_t privilege = 0;
  std::int16_t player_id = 0;
  DataArrayPtr variables;
};
UserDescription ReadUserArray(const DataArray& a);
DataArrayPtr WriteUserArray(const UserDescription& u);

}  // namespace kt::sfs2x
#pragma GCC visibility pop
