// Framing, decoding and request encoding of the 1.x wire; see wire.h.
#include "platform/sfs1x/wire.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/engine/errors.h"

namespace kt::sfs1x {

// --- framing -----------------------------------------------------------------

void Framer::Feed(std::string_view bytes, std::vector<std::string>& out) {
  // `buffer_` carries an unfinished message from one call to the next. Feeding "ab" and then "c",
  // NUL, "d" appends "abc" to `out` and leaves "d" waiting for its NUL.
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nul = bytes.find('\0', start);
    size_t end = nul == std::string_view::npos ? bytes.size() : nul;
    // The check comes before the append, so `buffer_` never grows beyond `max_`. A message of
    // exactly `max_` bytes passes, because the NUL isn't counted. On a throw the partial message
    // and the remaining input are dropped, while messages already added to `out` stay there.
    if (buffer_.size() + (end - start) > max_) {
      buffer_.clear();
      throw ProtocolError("message larger than the maximum message size");
    }
    buffer_.append(bytes.substr(start, end - start));
    if (nul == std::string_view::npos) break;
    out.push_back(std::move(buffer_));
    // A moved-from string has an unspecified value, so it must be cleared before reuse. Two NULs
    // in a row yield an empty message, which ParseServerMessage ignores.
    buffer_.clear();
    start = nul + 1;
  }
}

// --- escaping ----------------------------------------------------------------

std::string XmlEscape(std::string_view text) {
  // Both quote characters are escaped, so the result fits an attribute in either quoting style.
  // CR, LF and tab leave as character references because an XML parser may normalize the raw
  // characters in attribute values. NUL passes through unchanged, so callers check for it first.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

// A CDATA section can't contain "]]>", so each occurrence is split across two sections, after its
// "]]". For "a]]>b" the result is "<![CDATA[a]]]]><![CDATA[>b]]>", and a reader that joins
// adjacent sections, as Text does, gets the input back.
std::string Cdata(std::string_view text) {
  std::string out = "<![CDATA[";
  size_t start = 0;
  for (size_t p; (p = text.find("]]>", start)) != std::string_view::npos; start = p + 2) {
    out.append(text.substr(start, p + 2 - start));
    out += "]]><![CDATA[";
  }
  out.append(text.substr(start));
  out += "]]>";
  return out;
}

// Framer::Feed shows the effect: a NUL inside a field would cut one request into two messages.
void RequireNoNul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    throw ArgumentError(fmt::format("{} holds a NUL character, which ends a 1.x message; remove it", what));
}

// The whole text must be a decimal int: "-1" parses, while "", "+1", " 1", "1x" and values outside
// the int range give nullopt.
std::optional<int> ParseInt(std::string_view t) {
  int v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// --- decoding ----------------------------------------------------------------

namespace {

using namespace msg;

// `what` names the value in the error text, so that a ProtocolError tells which attribute was
// missing or malformed.
int RequiredInt(const pugi::xml_attribute& a, const char* what) {
  if (!a) throw ProtocolError(fmt::format("missing {}", what));
  auto v = ParseInt(a.value());
  if (!v) throw ProtocolError(fmt::format("{} is not an integer", what));
  return *v;
}

// The fallback covers an absent attribute only. One that is present but empty or not a number
// still throws.
int OptionalInt(const pugi::xml_attribute& a, int fallback, const char* what) {
  return a ? RequiredInt(a, what) : fallback;
}

// pugixml returns "" for a missing attribute, so absent and empty both mean false. Any other text
// except exactly "0" means true.
bool Flag(const pugi::xml_attribute& a) {
  std::string_view v = a.value();
  return !v.empty() && v != "0";
}

// All direct text and CDATA children are joined because one value may arrive in several CDATA
// sections, as Cdata writes it. Nested elements are skipped, and a null node gives "".
std::string Text(const pugi::xml_node& n) {
  std::string s;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

// Entities inside CDATA are the sender's own encoding and are decoded here;
// plain text was decoded by the XML parser already.
void DecodeEntities(std::string_view in, std::string& out) {
  // The input is decoded in a single pass and appended to `out`. Replacement text isn't scanned
  // again, so "&amp;lt;" becomes "&lt;" and not "<".
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out += in[i];
      continue;
    }
    size_t semi = in.find(';', i);
    // An '&' with no ';' within ten characters is taken as a literal character. The limit still
    // admits the longest code points without leading zeros, such as "&#1114111;" and "&#x10FFFF;",
    // where the distance is 9.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += in[i];
      continue;
    }
    std::string_view ent = in.substr(i + 1, semi - i - 1);
    std::string rep;
    if (ent == "amp") rep = "&";
    else if (ent == "lt") rep = "<";
    else if (ent == "gt") rep = ">";
    else if (ent == "apos") rep = "'";
    else if (ent == "quot") rep = "\"";
    else if (ent.size() > 1 && ent[0] == '#') {
      std::uint32_t cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      auto digits = ent.substr(hex ? 2 : 1);
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // Empty digits, trailing characters, overflow, zero, surrogates and values above 0x10FFFF
      // leave `rep` empty, so the reference stays as literal text.
      if (!digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size() && cp > 0 &&
          cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        // The code point is written as one to four UTF-8 bytes. For example, "&#8364;" is 0x20AC,
        // takes the three-byte branch and becomes E2 82 AC.
        if (cp < 0x80) {
          rep += static_cast<char>(cp);
        } else if (cp < 0x800) {
          rep += static_cast<char>(0xC0 | (cp >> 6));
          rep += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          rep += static_cast<char>(0xE0 | (cp >> 12));
          rep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          rep += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          rep += static_cast<char>(0xF0 | (cp >> 18));
          rep += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          rep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          rep += static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
    }
    // An empty `rep` means nothing was recognized. Only the '&' is copied and `i` stays put, so a
    // later entity is still found: "a & b &lt;" becomes "a & b <".
    if (rep.empty()) {
      out += in[i];
      continue;
    }
    out += rep;
    // The loop's own increment then steps past the semicolon.
    i = semi;
  }
}

// Undoes the encoding of PublicMessageRequest, which escapes the text before wrapping it in CDATA.
// Only CDATA goes through DecodeEntities; decoding parsed text a second time would change what the
// sender wrote.
std::string MessageText(const pugi::xml_node& txt) {
  std::string s;
  for (auto c : txt.children()) {
    if (c.type() == pugi::node_cdata) DecodeEntities(c.value(), s);
    else if (c.type() == pugi::node_pcdata) s += c.value();
  }
  return s;
}

// Used for both the joinOK user list and uER. Only the id is mandatory: a missing name reads as
// "", missing flags as false and a missing player id as -1.
UserInfo ReadUser(const pugi::xml_node& u) {
  UserInfo user;
  user.id = RequiredInt(u.attribute("i"), "user id");
  user.name = Text(u.child("n"));
  user.moderator = Flag(u.attribute("m"));
  user.spectator = Flag(u.attribute("s"));
  user.player_id = OptionalInt(u.attribute("p"), -1, "player id");
  return user;
}

// pugixml returns a null node for an absent child, and its attributes read as empty. Throwing here
// keeps a missing element from passing as one with blank values.
pugi::xml_node Required(const pugi::xml_node& parent, const char* name) {
  auto n = parent.child(name);
  if (!n) throw ProtocolError(fmt::format("missing <{}>", name));
  return n;
}

// `r` is the body's room id, or -1 if it was absent, and only the chat and switch messages take it
// as is. The other actions that need a room read the attribute again through RequiredInt, so its
// absence is an error there.
ServerMessage ParseSys(const pugi::xml_node& body, std::string_view action, int r) {
  if (action == "apiOK") return ApiOk{};
  if (action == "apiKO") return ApiKo{};
  if (action == "logOK") {
    auto login = Required(body, "login");
    return LoginOk{login.attribute("n").value(), RequiredInt(login.attribute("id"), "user id"),
                   Flag(login.attribute("mod"))};
  }
  // The reason is optional: without the element or the attribute it is "".
  if (action == "logKO") return LoginKo{body.child("login").attribute("e").value()};
  if (action == "logout") return Logout{};
  if (action == "rndK") return RandomKey{Text(Required(body, "k"))};
  if (action == "rmList") {
    RoomList list;
    for (auto rm : Required(body, "rmList").children("rm")) {
      RoomInfo room;
      // One room without a valid id makes the whole list fail, while missing counts and limits
      // read as 0.
      room.id = RequiredInt(rm.attribute("id"), "room id");
      room.name = Text(rm.child("n"));
      room.is_private = Flag(rm.attribute("priv"));
      room.is_temp = Flag(rm.attribute("temp"));
      room.is_game = Flag(rm.attribute("game"));
      room.is_limbo = Flag(rm.attribute("lmb"));
      room.user_count = OptionalInt(rm.attribute("ucnt"), 0, "user count");
      room.max_users = OptionalInt(rm.attribute("maxu"), 0, "maximum users");
      room.spectator_count = OptionalInt(rm.attribute("scnt"), 0, "spectator count");
      room.max_spectators = OptionalInt(rm.attribute("maxs"), 0, "maximum spectators");
      list.rooms.push_back(std::move(room));
    }
    return list;
  }
  if (action == "joinOK") {
    JoinOk j;
    j.room = RequiredInt(body.attribute("r"), "room id");
    // A reply without <pid> gives player id 0, unlike the -1 that ReadUser uses, and one without
    // <uLs> gives an empty user list.
    j.player_id = OptionalInt(body.child("pid").attribute("id"), 0, "player id");
    for (auto u : body.child("uLs").children("u")) j.users.push_back(ReadUser(u));
    return j;
  }
  if (action == "joinKO") {
    JoinKo k;
    if (auto a = body.child("error").attribute("msg")) k.error = a.value();
    return k;
  }
  if (action == "leaveRoom") {
    // The <rm> element takes precedence over the body's "r". If <rm> is there but its id is
    // missing or invalid, this throws and doesn't fall back to "r".
    auto rm = body.child("rm");
    return LeftRoom{rm ? RequiredInt(rm.attribute("id"), "room id") : RequiredInt(body.attribute("r"), "room id")};
  }
  if (action == "uER") return UserEnter{RequiredInt(body.attribute("r"), "room id"), ReadUser(Required(body, "u"))};
  if (action == "userGone")
    return UserGone{RequiredInt(body.attribute("r"), "room id"),
                    RequiredInt(Required(body, "user").attribute("id"), "user id")};
  if (action == "uCount")
    return UserCount{RequiredInt(body.attribute("r"), "room id"), RequiredInt(body.attribute("u"), "user count"),
                     OptionalInt(body.attribute("s"), 0, "spectator count")};
  static constexpr std::pair<std::string_view, ChatKind> chats[] = {
      {"pubMsg", ChatKind::Public}, {"prvMsg", ChatKind::Private},
      {"modMsg", ChatKind::Moderator}, {"dmnMsg", ChatKind::Admin}};
  // The four chat actions share one layout and differ only in kind. A missing sender gives -1, but
  // a missing <txt> is an error.
  for (auto& [name, kind] : chats) {
    if (action != name) continue;
    return Chat{kind, r, OptionalInt(body.child("user").attribute("id"), -1, "sender id"),
                MessageText(Required(body, "txt"))};
  }
  if (action == "swSpec" || action == "swPl") {
    Switch s;
    // "swSpec" sets `to_player` and "swPl" clears it.
    s.to_player = action == "swSpec";
    s.room = r;
    auto pid = Required(body, "pid");
    s.player_id = RequiredInt(pid.attribute("id"), "player id");
    // The user id may be on <pid> or on the body, with <pid> preferred. If neither has it,
    // `s.user` keeps its default.
    auto u = pid.attribute("u") ? pid.attribute("u") : body.attribute("u");
    if (u) s.user = RequiredInt(u, "user id");
    return s;
  }
  if (action == "roundTripRes") return RoundTrip{};
  // An unknown action isn't an error, so a server may send actions this client doesn't handle.
  return Ignored{};
}

ServerMessage ParseXml(std::string_view text) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) throw ProtocolError("bad XML");
  auto root = doc.document_element();
  // A policy file or any other root that is not a message is not for us.
  if (std::string_view(root.name()) != "msg") return Ignored{};
  // `t` and `action` point into memory owned by `doc`, so they are valid only while it lives.
  std::string_view t = root.attribute("t").value();
  if (t != "sys" && t != "xt") return Ignored{};
  // The body is required only after the root and type checks, so foreign documents without one are
  // ignored and don't throw.
  auto body = Required(root, "body");
  std::string_view action = body.attribute("action").value();
  int r = OptionalInt(body.attribute("r"), -1, "room id");
  if (t == "sys") return ParseSys(body, action, r);
  if (action != "xtRes") return Ignored{};
  // The payload is the body's text, not its child elements, so it is collected first and then
  // parsed on its own.
  return XtXml{r, ParseDataObj(Text(body))};
}

// nlohmann's parser recurses per nesting level; bound it before parsing.
bool JsonTooDeep(std::string_view text) {
  // Brackets inside strings must not count, so the scan tracks quotes and skips the character
  // after a backslash; otherwise \" would seem to end the string.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      // The two extra levels are the outer object and "b", which wrap the data in "o". The data
      // itself may therefore nest `kMaxDataDepth` levels.
      if (++depth > kMaxDataDepth + 2) return true;
    } else if (c == '}' || c == ']') --depth;
  }
  return false;
}

ServerMessage ParseJson(std::string_view text) {
  if (JsonTooDeep(text)) throw ProtocolError("JSON nested too deep");
  // With exceptions turned off, the parser returns a discarded value on bad input, which the next
  // line reports as a ProtocolError.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw ProtocolError("bad JSON");
  auto t = j.find("t");
  if (t == j.end()) return Ignored{};
  if (!t->is_string()) throw ProtocolError("JSON message type is not a string");
  if (*t != "xt") return Ignored{};
  auto b = j.find("b");
  if (b == j.end() || !b->is_object()) throw ProtocolError("JSON message without a body object");
  auto o = b->find("o");
  if (o == b->end()) throw ProtocolError("JSON extension reply without data");
  // An absent "r" leaves the room at -1, as in ParseXml.
  int room = -1;
  if (auto r = b->find("r"); r != b->end()) {
    if (!r->is_number_integer()) throw ProtocolError("JSON room id is not an integer");
    auto v = r->get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) throw ProtocolError("JSON room id out of range");
    room = static_cast<int>(v);
  }
  return XtJson{room, std::move(*o)};
}

ServerMessage ParseStr(std::string_view text) {
  // The caller has already seen the leading '%'. The size test rejects a lone "%", for which
  // `size() - 2` would wrap around.
  if (text.size() < 2 || text.back() != '%') throw ProtocolError("string message not closed by '%'");
  std::string_view inner = text.substr(1, text.size() - 2);
  std::vector<std::string> fields;
  size_t start = 0;
  // Splits at every '%' and keeps empty fields. "%xt%cmd%5%a%" gives "xt", "cmd", "5", "a". Even
  // "%%" gives one empty field, so `fields[0]` exists.
  while (true) {
    size_t p = inner.find('%', start);
    fields.emplace_back(inner.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (fields[0] != "xt") return Ignored{};
  if (fields.size() < 3) throw ProtocolError("string extension reply without command and room");
  if (!ParseInt(fields[2])) throw ProtocolError("string extension reply: room id is not an integer");
  // With "xt" removed, the command is at index 0, the room at 1 and the parameters from 2 on. The
  // room was only validated and remains a string.
  fields.erase(fields.begin());
  return XtStr{std::move(fields), std::string(text)};
}

}  // namespace

// The first byte alone selects the format, without skipping whitespace. Unknown kinds of message
// become Ignored, while malformed input in a known format throws ProtocolError.
ServerMessage ParseServerMessage(std::string_view text) {
  if (text.empty()) return Ignored{};
  switch (text[0]) {
    case '<': return ParseXml(text);
    case '{': return ParseJson(text);
    case '%': return ParseStr(text);
    default: return Ignored{};
  }
}

std::string DescribeMessage(const ServerMessage& m) {
  // Indexed by the variant's alternative number, so the order must match ServerMessage. The
  // assertion catches a differing count but not a reordering.
  static constexpr const char* names[] = {
      "ignored", "sys apiOK", "sys apiKO", "sys logOK", "sys logKO", "sys logout", "sys rndK",
      "sys rmList", "sys joinOK", "sys joinKO", "sys leaveRoom", "sys uER", "sys userGone",
      "sys uCount", "sys chat", "sys switch", "sys roundTripRes", "xt xml", "xt json", "xt str"};
  static_assert(std::size(names) == std::variant_size_v<ServerMessage>);
  return names[m.index()];
}

// --- requests ----------------------------------------------------------------

std::string SysRequest(std::string_view action, int room, std::string_view inner) {
  // `action` and `inner` are inserted unescaped, so callers must pass markup that is already
  // encoded.
  return fmt::format("<msg t='sys'><body action='{}' r='{}'>{}</body></msg>", action, room, inner);
}

std::string VersionCheckRequest(std::string_view digits) {
  return SysRequest("verChk", 0, fmt::format("<ver v='{}' />", XmlEscape(digits)));
}

std::string LoginRequest(std::string_view zone, std::string_view name, std::string_view password) {
  RequireNoNul(zone, "The zone name");
  RequireNoNul(name, "The user name");
  RequireNoNul(password, "The password");
  // The zone sits in an attribute and is escaped; the name and password are element text and go
  // into CDATA.
  return SysRequest("login", 0,
                    fmt::format("<login z='{}'><nick>{}</nick><pword>{}</pword></login>", XmlEscape(zone),
                                Cdata(name), Cdata(password)));
}

std::string JoinRoomRequest(int room, std::string_view password, bool spectator, bool leave, int old_room,
                            int active_room) {
  RequireNoNul(password, "The room password");
  // The body's "r" carries the active room, while the room to enter is the "id" inside the
  // element.
  return SysRequest("joinRoom", active_room,
                    fmt::format("<room id='{}' pwd='{}' spec='{}' leave='{}' old='{}' />", room, XmlEscape(password),
                                spectator ? 1 : 0, leave ? 1 : 0, old_room));
}

std::string LeaveRoomRequest(int room) { return SysRequest("leaveRoom", room, fmt::format("<rm id='{}' />", room)); }

std::string PublicMessageRequest(std::string_view text, int room) {
  RequireNoNul(text, "The message");
  // The escaped text goes into CDATA, so "a<b" is sent as "<![CDATA[a&lt;b]]>" and the receiver
  // has to decode entities itself, as MessageText does. Escaping leaves no '>', so Cdata never has
  // to split here.
  return SysRequest("pubMsg", room, fmt::format("<txt>{}</txt>", Cdata(XmlEscape(text))));
}

std::string PrivateMessageRequest(std::string_view text, int recipient, int room) {
  RequireNoNul(text, "The message");
  return SysRequest("prvMsg", room, fmt::format("<txt rcp='{}'>{}</txt>", recipient, Cdata(XmlEscape(text))));
}

namespace {

// The format has no escape for '%', so a value containing one would shift all later fields.
void RequireStrField(std::string_view v, std::string_view what) {
  RequireNoNul(v, what);
  if (v.find('%') != std::string_view::npos)
    throw ArgumentError(fmt::format("{} holds '%', which separates the fields of a \"str\" request; use \"json\"", what));
}

std::string StrValue(const nlohmann::json& v) {
  // Arrays and objects are sent as compact JSON in a single field. The replace handler substitutes
  // invalid UTF-8, where the default would throw.
  if (v.is_string() || v.is_number() || v.is_boolean() || v.is_null()) return TextOf(v);
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ExtensionRequest(std::string_view extension, std::string_view command, const nlohmann::json& params,
                             std::string_view format, int room) {
  if (format == "xml") {
    if (!params.is_object() && !params.is_null())
      throw ArgumentError("\"xml\" extension parameters must be a key-value table");
    RequireNoNul(extension, "The extension name");
    RequireNoNul(command, "The command");
    std::string obj = "<dataObj>";
    obj += fmt::format("<var n='name' t='s'>{}</var><var n='cmd' t='s'>{}</var>", XmlEscape(extension),
                       XmlEscape(command));
    // Null parameters are sent as an empty object, so the "param" item is present either way.
    AppendDataItem(obj, "param", params.is_null() ? nlohmann::json::object() : params);
    obj += "</dataObj>";
    // The object is a document of its own carried as text: names are escaped for the inner XML,
    // then CDATA shields the whole from the outer XML.
    return fmt::format("<msg t='xt'><body action='xtReq' r='{}'>{}</body></msg>", room, Cdata(obj));
  }
  if (format == "json") {
    // NUL inside a string leaves as \u0000, so it cannot end the message.
    auto dump = [](const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    // Doubled braces are literal braces to fmt. Dumping the names adds their quotes and escapes,
    // so "e", "c", room 5 and an empty object give {"t":"xt","b":{"x":"e","c":"c","r":5,"p":{}}}.
    return fmt::format(R"({{"t":"xt","b":{{"x":{},"c":{},"r":{},"p":{}}}}})", dump(std::string(extension)),
                       dump(std::string(command)), room, dump(params));
  }
  if (format == "str") {
    RequireStrField(extension, "The extension name");
    RequireStrField(command, "The command");
    // Every field is closed by '%', including the last, which is the form ParseStr expects.
    // Extension "e", command "c" and room 5 start as "%xt%e%c%5%", and each parameter appends its
    // text and another '%'.
    std::string out = fmt::format("%xt%{}%{}%{}%", extension, command, room);
    auto add = [&](const nlohmann::json& v) {
      auto s = StrValue(v);
      RequireStrField(s, "A \"str\" parameter");
      out += s;
      out += '%';
    };
    if (params.is_array() || params.is_object()) {
      // For an object only the values are sent, in nlohmann's sorted key order and not in
      // insertion order: {"b":1,"a":2} sends the value of "a" first. A null inside a container
      // still takes up a field, while null parameters as a whole add none.
      for (const auto& v : params) add(v);
    } else if (!params.is_null()) {
      add(params);
    }
    return out;
  }
  throw ArgumentError(fmt::format("unknown extension message format \"{}\"; use \"xml\", \"json\" or \"str\"", format));
}

}  // namespace kt::sfs1x
