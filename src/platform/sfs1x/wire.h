// The 1.x wire: NUL-terminated UTF-8 messages in three forms (XML, JSON and the
// "%"-separated string form), split by Framer and decoded by ParseServerMessage.
//
// ParseServerMessage is the one place where server bytes become typed values; it
// is what the fuzz target drives. It throws ProtocolError for a message that is
// malformed or wrongly typed (the client then closes the connection) and returns
// Ignored for what a tolerant client skips: empty messages, a cross-domain policy,
// unknown first characters, unknown actions and handlers. Pure functions; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sfs1x/data_object.h"
#pragma GCC visibility push(default)

namespace kt::sfs1x {

struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Splits a byte stream into messages on 0x00. A message (or an unterminated
// tail) longer than the limit is an error: the stream cannot be trusted after it.
class Framer {
 public:
  explicit Framer(size_t max_message_size) : max_(max_message_size) {}
  // Appends bytes and moves every complete message into `out`. Throws
  // ProtocolError when a message exceeds the limit.
  void Feed(std::string_view bytes, std::vector<std::string>& out);
  size_t Buffered() const { return buffer_.size(); }
  void Clear() { buffer_.clear(); }

 private:
  size_t max_;
  std::string buffer_;
};

// Attribute and text escaping for outgoing XML: & < > ' " as entities; CR, LF and
// TAB as character references so a parser's whitespace rules cannot change them.
std::string XmlEscape(std::string_view text);
// <![CDATA[...]]> with any "]]>" inside split across two sections.
std::string Cdata(std::string_view text);
// Throws ArgumentError when `text` holds a NUL, which would end the message early
// and let the rest reach the server as a message of its own.
void RequireNoNul(std::string_view text, std::string_view what);

// --- decoded server messages -------------------------------------------------

struct UserInfo {
  int id = -1;
  std::string name;
  bool moderator = false;
  bool spectator = false;
  int player_id = -1;
  bool operator==(const UserInfo&) const = default;
};

struct RoomInfo {
  int id = -1;
  std::string name;
  bool is_private = false;
  bool is_temp = false;
  bool is_game = false;
  bool is_limbo = false;
  int user_count = 0;
  int max_users = 0;
  int spectator_count = 0;
  int max_spectators = 0;
};

namespace msg {
struct Ignored {};
struct ApiOk {};
struct ApiKo {};
struct LoginOk { std::string name; int id = -1; bool moderator = false; };
struct LoginKo { std::string error; };
struct Logout {};
struct RandomKey { std::string key; };
struct RoomList { std::vector<RoomInfo> rooms; };
struct JoinOk { int room = -1; int player_id = 0; std::vector<UserInfo> users; };
struct JoinKo { std::optional<std::string> error; };
struct LeftRoom { int room = -1; };
struct UserEnter { int room = -1; UserInfo user; };
struct UserGone { int room = -1; int user_id = -1; };
struct UserCount { int room = -1; int users = 0; int spectators = 0; };
enum class ChatKind { Public, Private, Moderator, Admin };
struct Chat { ChatKind kind = ChatKind::Public; int room = -1; int sender_id = -1; std::string text; };
// swSpec (to player) and swPl (to spectator). `user` absent: about this client.
struct Switch { bool to_player = true; int room = -1; int player_id = -1; std::optional<int> user; };
struct RoundTrip {};
struct XtXml { int room = -1; DataObject data; };
struct XtJson { int room = -1; nlohmann::json data; };
// `fields` after the handler id: command, room id, then the parameters.
struct XtStr { std::vector<std::string> fields; std::string text; };
}  // namespace msg

using ServerMessage =
    std::variant<msg::Ignored, msg::ApiOk, msg::ApiKo, msg::LoginOk, msg::LoginKo, msg::Logout, msg::RandomKey,
                 msg::RoomList, msg::JoinOk, msg::JoinKo, msg::LeftRoom, msg::UserEnter, msg::UserGone,
                 msg::UserCount, msg::Chat, msg::Switch, msg::RoundTrip, msg::XtXml, msg::XtJson, msg::XtStr>;

ServerMessage ParseServerMessage(std::string_view text);

// A short name for debug output ("sys joinOK", "xt json"); never the payload,
// which may hold a random key or login data.
std::string DescribeMessage(const ServerMessage& m);

// Strict 32-bit decimal integer (optional '-'); nullopt for anything else.
std::optional<int> ParseInt(std::string_view text);

// --- client requests (without the terminating NUL) --------------------------

std::string SysRequest(std::string_view action, int room, std::string_view inner = {});
std::string VersionCheckRequest(std::string_view version_digits);
std::string LoginRequest(std::string_view zone, std::string_view name, std::string_view password);
std::string JoinRoomRequest(int room, std::string_view password, bool spectator, bool leave, int old_room,
                            int active_room);
std::string LeaveRoomRequest(int room);
// Text is entity-encoded and then wrapped in CDATA, as servers decode it.
std::string PublicMessageRequest(std::string_view text, int room);
std::string PrivateMessageRequest(std::string_view text, int recipient, int room);
// format "xml" (params must be an object or null), "json" (any value) or "str"
// (an array or object of values; a '%' in a value would shift the fields, so it
// is refused with ArgumentError). Throws ArgumentError for an unknown format.
std::string ExtensionRequest(std::string_view extension, std::string_view command, const nlohmann::json& params,
                             std::string_view format, int room);

}  // namespace kt::sfs1x
#pragma GCC visibility pop
