/*
 * Turns Engine.IO frames and Socket.IO packets into structs and back; malformed input comes back
 * as nullopt or as an error text in the variant. Incoming text passes through DecodeText, which
 * reads the header, limits the JSON depth and lets Validate judge the payload by packet type.
 * Decoder then holds a binary packet until its attachments have arrived, and Restore puts them
 * into the JSON. Encode goes the other way, with Extract pulling binary values out. Decoder keeps
 * state between calls, so frames must reach it in the order they were received.
 */
#include "platform/websocket/socketio_packet.h"

#include <limits>

namespace kt::engineio {

std::optional<Packet> Decode(std::string_view frame) {
  // The range check comes before the cast, so the cast can only give a declared PacketType.
  if (frame.empty() || frame[0] < '0' || frame[0] > '6') return std::nullopt;
  return Packet{static_cast<PacketType>(frame[0] - '0'), std::string(frame.substr(1))};
}

std::string Encode(PacketType type, std::string_view data) {
  std::string out(1, static_cast<char>('0' + static_cast<int>(type)));
  out.append(data);
  return out;
}

std::variant<Handshake, std::string> ParseHandshake(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::string("the open packet is not a JSON object");
  Handshake h;
  auto sid = j.find("sid");
  if (sid == j.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    return std::string("the open packet has no session id");
  h.sid = sid->get<std::string>();
  // A day is far beyond any real heartbeat and keeps the timer arithmetic safe.
  constexpr std::int64_t kMaxMs = 24 * 3600 * 1000;
  // An absent key is fine and leaves the default of Handshake in place; a key of the wrong type or
  // out of range fails and leaves `out` untouched. Fractions such as 25000.5 are refused.
  auto millis = [&](const char* key, std::chrono::milliseconds& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
    // The unsigned case is compared as unsigned: a value above the int64 maximum would turn
    // negative if it were read as signed. After this check the signed read below is exact.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxMs)
                                 : (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > kMaxMs))
      return false;
    out = std::chrono::milliseconds(it->get<std::int64_t>());
    return true;
  };
  // A zero interval is refused, while a zero pingTimeout is accepted below.
  if (!millis("pingInterval", h.ping_interval) || h.ping_interval.count() == 0)
    return std::string("the open packet has an invalid pingInterval");
  if (!millis("pingTimeout", h.ping_timeout)) return std::string("the open packet has an invalid pingTimeout");
  if (auto it = j.find("maxPayload"); it != j.end()) {
    // The parser stores non-negative integers as unsigned, so this one test also refuses negative
    // numbers, fractions and strings.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0)
      return std::string("the open packet has an invalid maxPayload");
    h.max_payload = static_cast<std::size_t>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::size_t>::max()));
  }
  if (auto it = j.find("upgrades"); it != j.end() && it->is_array()) {
    for (auto& u : *it)
      if (u.is_string()) h.upgrades.push_back(u.get<std::string>());
  }
  return h;
}

}  // namespace kt::engineio

namespace kt::socketio {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Deepest bracket nesting outside strings; stops counting past `limit`.
int Depth(std::string_view text, int limit) {
  // Brackets inside strings do not count: [{"a":"]]"}] has depth 2. Balance is not checked here,
  // since the JSON parser does that afterwards.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string early.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The attachment index of a placeholder object. By value: "-0" and "0" name the
// same attachment whichever way the number was stored.
std::optional<std::uint64_t> PlaceholderNum(const nlohmann::json& j) {
  // Exactly two keys are required; an object with any further key is ordinary data and keeps its
  // content.
  if (!j.is_object() || j.size() != 2) return std::nullopt;
  auto p = j.find("_placeholder");
  auto n = j.find("num");
  if (p == j.end() || !p->is_boolean() || !p->get<bool>() || n == j.end()) return std::nullopt;
  if (n->is_number_unsigned()) return n->get<std::uint64_t>();
  if (n->is_number_integer() && n->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(n->get<std::int64_t>());
  return std::nullopt;
}

// Puts attachments back in place of their placeholders; false when one names
// an attachment that does not exist.
bool Restore(nlohmann::json& j, std::vector<std::vector<std::uint8_t>>& buffers) {
  if (auto num = PlaceholderNum(j)) {
    if (*num >= buffers.size()) return false;
    // The buffer is copied, not moved, so two placeholders may name the same attachment.
    j = nlohmann::json::binary(buffers[*num]);
    return true;
  }
  if (j.is_array() || j.is_object()) {
    for (auto& item : j)
      if (!Restore(item, buffers)) return false;
  }
  return true;
}

// Walks the value depth first and numbers attachments in the order met: ["f", A, {"x": B}] gives A
// num 0 and B num 1. The bytes must be copied out before `j` is overwritten with its placeholder.
void Extract(nlohmann::json& j, std::vector<std::vector<std::uint8_t>>& out) {
  if (j.is_binary()) {
    out.push_back(std::vector<std::uint8_t>(j.get_binary().begin(), j.get_binary().end()));
    j = nlohmann::json{{"_placeholder", true}, {"num", out.size() - 1}};
    return;
  }
  if (j.is_array() || j.is_object()) {
    for (auto& item : j) Extract(item, out);
  }
}

bool IsBinaryType(PacketType t) { return t == PacketType::BinaryEvent || t == PacketType::BinaryAck; }

// Checks the payload's shape for each type and returns the error text, or nullopt when it fits.
// Code that receives a decoded event can therefore rely on data[0] being a string. A JSON null
// counts as a payload here, since only a discarded value means none.
std::optional<std::string> Validate(const Packet& p) {
  switch (p.type) {
    case PacketType::Connect:
      if (p.HasData() && !p.data.is_object()) return "a CONNECT payload must be an object";
      break;
    case PacketType::Disconnect:
      if (p.HasData()) return "a DISCONNECT packet has no payload";
      break;
    case PacketType::ConnectError:
      if (!p.HasData() || !(p.data.is_object() || p.data.is_string()))
        return "a CONNECT_ERROR payload must be an object or a string";
      break;
    case PacketType::Event:
    case PacketType::BinaryEvent:
      if (!p.HasData() || !p.data.is_array() || p.data.empty() || !p.data[0].is_string())
        return "an EVENT payload must be an array that starts with the event name";
      break;
    case PacketType::Ack:
    case PacketType::BinaryAck:
      if (p.id < 0) return "an ACK needs an ack id";
      if (!p.HasData() || !p.data.is_array()) return "an ACK payload must be an array";
      break;
  }
  return std::nullopt;
}

}  // namespace

bool operator==(const Packet& a, const Packet& b) {
  if (a.type != b.type || a.nsp != b.nsp || a.id != b.id || a.attachments != b.attachments) return false;
  if (a.HasData() != b.HasData()) return false;
  return !a.HasData() || a.data == b.data;
}

// Reads the fields left to right with `i` as the cursor. For
// 51-/admin,7["f",{"_placeholder":true,"num":0}] it finds type 5, one attachment, namespace
// "/admin" and ack id 7, and the rest is JSON.
std::variant<Packet, std::string> DecodeText(std::string_view text) {
  if (text.empty()) return std::string("empty Socket.IO packet");
  if (text[0] < '0' || text[0] > '6') return "unknown Socket.IO packet type '" + std::string(1, text[0]) + "'";
  Packet p;
  p.type = static_cast<PacketType>(text[0] - '0');
  size_t i = 1, n = text.size();
  if (IsBinaryType(p.type)) {
    // At most four digits are taken, so stoul cannot overflow. With "12345-" the scan stops at the
    // 5, which is not '-', and the packet is refused.
    size_t start = i;
    while (i < n && IsDigit(text[i]) && i - start < 4) ++i;
    if (i == start || i >= n || text[i] != '-') return std::string("a binary packet lacks its attachment count");
    p.attachments = std::stoul(std::string(text.substr(start, i - start)));
    if (p.attachments > kMaxAttachments)
      return "a binary packet announces " + std::to_string(p.attachments) + " attachments (at most " +
             std::to_string(kMaxAttachments) + ")";
    ++i;
  }
  if (i < n && text[i] == '/') {
    size_t comma = text.find(',', i);
    // Without a comma the namespace runs to the end and no payload is left, as in "1/admin".
    if (comma == std::string_view::npos) {
      p.nsp = std::string(text.substr(i));
      i = n;
    } else {
      p.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }
  if (i < n && IsDigit(text[i])) {
    size_t start = i;
    while (i < n && IsDigit(text[i])) ++i;
    // Eighteen digits always fit in an int64, so stoll cannot throw; nineteen might not.
    if (i - start > 18) return std::string("the ack id is too long");
    p.id = std::stoll(std::string(text.substr(start, i - start)));
  }
  std::string_view payload = text.substr(i);
  // A default JSON value is null, which HasData would count as a payload, so "no payload" has to
  // be set explicitly.
  p.data = nlohmann::json(nlohmann::json::value_t::discarded);
  if (!payload.empty()) {
    // Measured before parsing, so a deeply nested text never becomes a value that Restore would
    // have to recurse through.
    if (Depth(payload, kMaxJsonDepth) > kMaxJsonDepth)
      return "the payload nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    p.data = nlohmann::json::parse(payload, nullptr, false);
    if (p.data.is_discarded()) return std::string("the payload is not valid JSON");
  }
  if (auto error = Validate(p)) return *error;
  return p;
}

// Works on a copy of the data, because Extract rewrites it. The count in the text comes from the
// binaries actually found, not from packet.attachments. An Event ["f", bytes] with id 7 in
// "/admin" becomes 51-/admin,7["f",{"_placeholder":true,"num":0}] plus one binary.
Encoded Encode(const Packet& packet) {
  Encoded out;
  nlohmann::json data = packet.data;
  if (packet.HasData()) Extract(data, out.binaries);
  PacketType type = packet.type;
  if (!out.binaries.empty()) {
    if (type == PacketType::Event) type = PacketType::BinaryEvent;
    if (type == PacketType::Ack) type = PacketType::BinaryAck;
  }
  out.text.push_back(static_cast<char>('0' + static_cast<int>(type)));
  if (IsBinaryType(type)) out.text += std::to_string(out.binaries.size()) + "-";
  if (!packet.nsp.empty() && packet.nsp != "/") out.text += packet.nsp + ",";
  if (packet.id >= 0) out.text += std::to_string(packet.id);
  if (packet.HasData()) out.text += Dump(data);
  return out;
}

Decoder::Result Decoder::AddText(std::string_view text) {
  // Attachments must follow their packet directly. A text packet in between drops both the
  // half-built packet and itself, and the decoder starts afresh with the next frame.
  if (waiting_) {
    std::string error = "a text packet arrived while " + std::to_string(waiting_->attachments - buffers_.size()) +
                        " binary attachments were still expected";
    Reset();
    return error;
  }
  auto decoded = DecodeText(text);
  if (auto* error = std::get_if<std::string>(&decoded)) return *error;
  Packet& p = std::get<Packet>(decoded);
  // A packet that announces no attachments is complete at once and must not wait, as no binary
  // frame would ever finish it.
  if (IsBinaryType(p.type) && p.attachments > 0) {
    waiting_ = std::move(p);
    return Pending{};
  }
  // `buffers_` is empty here, so a placeholder in a packet that announced 0 attachments is an
  // error.
  if (IsBinaryType(p.type) && !Restore(p.data, buffers_)) return std::string("a placeholder names a missing attachment");
  return std::move(p);
}

Decoder::Result Decoder::AddBinary(std::span<const std::uint8_t> data) {
  if (!waiting_) return std::string("a binary frame arrived that no packet announced");
  buffers_.emplace_back(data.begin(), data.end());
  // With two attachments announced, the first frame gives Pending and the second completes the
  // packet.
  if (buffers_.size() < waiting_->attachments) return Pending{};
  // The packet is moved out before Reset clears `waiting_`, and Restore runs before Reset because
  // it still needs `buffers_`. Reset happens on failure too, so a bad packet leaves nothing
  // behind.
  Packet p = std::move(*waiting_);
  bool ok = Restore(p.data, buffers_);
  Reset();
  if (!ok) return std::string("a placeholder names a missing attachment");
  return p;
}

void Decoder::Reset() {
  waiting_.reset();
  buffers_.clear();
}

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TextOf(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return Dump(value);
}

}  // namespace kt::socketio
