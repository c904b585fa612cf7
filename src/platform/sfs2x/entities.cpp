/*
 * Converts rooms and users between objects and the positional arrays of the wire format, and
 * answers the head counts and lookups on a room. Decoding goes element by element through At,
 * IntAt and ShortAt, which throw ProtocolError, so a bad array never yields a half-filled object.
 * The writers emit the same order that the readers index, so both sides must change together.
 * Whether a room is joined decides if its counts come from its own user list or from stored
 * numbers.
 */
#include "platform/sfs2x/entities.h"

#include <algorithm>

#include <fmt/format.h>

namespace kt::sfs2x {

namespace {

// The type check is what lets callers dereference the result of As<T>() directly. The reference
// points into the array and must not outlive it.
const DataValue& At(const DataArray& a, size_t i, DataType want, std::string_view what) {
  const DataValue* v = a.Get(i);
  if (!v || v->type() != want)
    throw ProtocolError(fmt::format("{} array element {} is not {}", what, i, ToString(want)));
  return *v;
}

// Leaves it to AsInt32 which stored types pass as an integer, where At demands one exact type.
std::int32_t IntAt(const DataArray& a, size_t i, std::string_view what) {
  const DataValue* v = a.Get(i);
  std::int32_t n = 0;
  if (!v || !v->AsInt32(n)) throw ProtocolError(fmt::format("{} array element {} is not an integer", what, i));
  return n;
}

// Reads 32 bits first, so 40000 is rejected instead of wrapping to -25536.
std::int16_t ShortAt(const DataArray& a, size_t i, std::string_view what) {
  std::int32_t n = IntAt(a, i, what);
  if (n < INT16_MIN || n > INT16_MAX) throw ProtocolError(fmt::format("{} array element {} out of range", what, i));
  return static_cast<std::int16_t>(n);
}

}  // namespace

std::int16_t User::PlayerId(std::int32_t roomId) const {
  auto it = player_ids_.find(roomId);
  return it == player_ids_.end() ? 0 : it->second;
}

// In a joined game room with player ids 1, 2 and -1 this gives 2 and SpectatorCount gives 1; a
// user with id 0 is in neither count.
std::int32_t Room::UserCount() const {
  if (!is_joined_) return user_count_;
  if (!is_game_) return static_cast<std::int32_t>(users_.size());
  return static_cast<std::int32_t>(
      std::count_if(users_.begin(), users_.end(), [&](const UserPtr& u) { return u->IsPlayerInRoom(id_); }));
}

std::int32_t Room::SpectatorCount() const {
  if (!is_game_) return 0;
  if (!is_joined_) return spectator_count_;
  return static_cast<std::int32_t>(
      std::count_if(users_.begin(), users_.end(), [&](const UserPtr& u) { return u->IsSpectatorInRoom(id_); }));
}

UserPtr Room::GetUserById(std::int32_t id) const {
  for (auto& u : users_)
    if (u->Id() == id) return u;
  return nullptr;
}

UserPtr Room::GetUserByName(const std::string& name) const {
  for (auto& u : users_)
    if (u->Name() == name) return u;
  return nullptr;
}

// A user whose id is already listed is ignored, and the object already held stays in place.
void Room::AddUser(const UserPtr& u) {
  if (!GetUserById(u->Id())) users_.push_back(u);
}

void Room::RemoveUser(std::int32_t id) {
  users_.erase(std::remove_if(users_.begin(), users_.end(), [&](const UserPtr& u) { return u->Id() == id; }),
               users_.end());
}

// Leaves id_, is_joined_ and users_ alone, so a merge doesn't disturb membership.
void Room::Merge(const Room& o) {
  name_ = o.name_;
  group_id_ = o.group_id_;
  is_game_ = o.is_game_;
  is_hidden_ = o.is_hidden_;
  is_password_protected_ = o.is_password_protected_;
  user_count_ = o.user_count_;
  max_users_ = o.max_users_;
  spectator_count_ = o.spectator_count_;
  max_spectators_ = o.max_spectators_;
  variables_ = o.variables_;
}

std::shared_ptr<Room> Room::FromArray(const DataArray& a) {
  constexpr std::string_view what = "Room";
  if (a.Size() < 9) throw ProtocolError(fmt::format("Room array of {} elements", a.Size()));
  auto r = std::make_shared<Room>(IntAt(a, 0, what), *At(a, 1, DataType::UtfString, what).As<std::string>());
  r->group_id_ = *At(a, 2, DataType::UtfString, what).As<std::string>();
  r->is_game_ = *At(a, 3, DataType::Bool, what).As<bool>();
  r->is_hidden_ = *At(a, 4, DataType::Bool, what).As<bool>();
  r->is_password_protected_ = *At(a, 5, DataType::Bool, what).As<bool>();
  r->user_count_ = ShortAt(a, 6, what);
  r->max_users_ = ShortAt(a, 7, what);
  r->variables_ = *At(a, 8, DataType::DataArray, what).As<DataArrayPtr>();
  // The two spectator elements are optional: a game room sent with 9 or 10 elements keeps zeros,
  // and other rooms never read them.
  if (r->is_game_ && a.Size() >= 11) {
    r->spectator_count_ = ShortAt(a, 9, what);
    r->max_spectators_ = ShortAt(a, 10, what);
  }
  return r;
}

DataArrayPtr Room::ToArray() const {
  auto a = DataArray::Create();
  a->AddInt(id_).AddUtfString(name_).AddUtfString(group_id_).AddBool(is_game_).AddBool(is_hidden_);
  a->AddBool(is_password_protected_);
  a->AddShort(static_cast<std::int16_t>(user_count_)).AddShort(static_cast<std::int16_t>(max_users_));
  a->AddDataArray(variables_);
  if (is_game_)
    a->AddShort(static_cast<std::int16_t>(spectator_count_)).AddShort(static_cast<std::int16_t>(max_spectators_));
  return a;
}

UserDescription ReadUserArray(const DataArray& a) {
  constexpr std::string_view what = "User";
  if (a.Size() < 5) throw ProtocolError(fmt::format("User array of {} elements", a.Size()));
  UserDescription u;
  u.id = IntAt(a, 0, what);
  u.name = *At(a, 1, DataType::UtfString, what).As<std::string>();
  u.privilege = ShortAt(a, 2, what);
  u.player_id = ShortAt(a, 3, what);
  u.variables = *At(a, 4, DataType::DataArray, what).As<DataArrayPtr>();
  return u;
}

DataArrayPtr WriteUserArray(const UserDescription& u) {
  auto a = DataArray::Create();
  a->AddInt(u.id).AddUtfString(u.name).AddShort(u.privilege).AddShort(u.player_id);
  // Null variables become an empty array, because ReadUserArray insists on an array in element 4.
  a->AddDataArray(u.variables ? u.variables : DataArray::Create());
  return a;
}

}  // namespace kt::sfs2x
