// Engine.IO 4 and Socket.IO 5 packets over the WebSocket transport: decoding
// and encoding, with no I/O.
//
// Engine.IO: one packet per WebSocket frame; a text frame is a type digit and
// its data ("0{...}" open, "2" ping, "3" pong, "4..." message); a binary frame
// is a binary message with no type byte.
// Socket.IO (inside an Engine.IO message):
//   <type>[<attachments>-][<namespace>,][<ack id>][<json>]
// with the namespace omitted for "/". Binary events and acks name their
// attachments with {"_placeholder":true,"num":N} and send them as the next N
// binary frames; the Decoder puts them back as JSON binary values.
//
// The decoders take untrusted input: every malformed packet is an error text,
// never an exception, and sizes are bounded (attachment count, ack id digits,
// JSON nesting depth).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#pragma GCC visibility push(default)

namespace kt::engineio {

enum class PacketType { Open = 0, Close = 1, Ping = 2, Pong = 3, Message = 4, Upgrade = 5, Noop = 6 };

struct Packet {
  PacketType type;
  std::string data;
};

// A text frame; nullopt when it is empty or its type is not 0-6.
std::optional<Packet> Decode(std::string_view frame);
std::string Encode(PacketType type, std::string_view data = {});

struct Handshake {
  std::string sid;
  std::vector<std::string> upgrades;
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::size_t max_payload = 1000000;
};

// The data of the open packet; the error text when a field is missing or wrong.
std::variant<Handshake, std::string> ParseHandshake(std::string_view json);

}  // namespace kt::engineio

namespace kt::socketio {

enum class PacketType { Connect = 0, Disconnect = 1, Event = 2, Ack = 3, ConnectError = 4, BinaryEvent = 5, BinaryAck = 6 };

constexpr std::size_t kMaxAttachments = 256;
constexpr int kMaxJsonDepth = 128;

struct Packet {
  PacketType type = PacketType::Event;
  std::string nsp = "/";
  std::int64_t id = -1;        // ack id; -1 when the packet has none
  nlohmann::json data;         // discarded (is_discarded()) when the packet has no payload
  std::size_t attachments = 0; // binary packets: frames that follow
  bool HasData() const { return !data.is_discarded(); }
};
// Packets without payload compare equal (a discarded JSON value equals nothing).
bool operator==(const Packet& a, const Packet& b);

// One text packet as written, placeholders left in place.
std::variant<Packet, std::string> DecodeText(std::string_view text);

struct Encoded {
  std::string text;                                 // the Socket.IO packet (without Engine.IO's '4')
  std::vector<std::vector<std::uint8_t>> binaries;  // frames that follow it
};
// Binary values in `data` become placeholders and attachments; an Event or Ack
// that carries any is sent as BinaryEvent/BinaryAck.
Encoded Encode(const Packet& packet);

// Reassembles packets from the frames of one connection.
class Decoder {
 public:
  struct Pending {};
  using Result = std::variant<Packet, Pending, std::string>;  // complete, waiting for attachments, error

  Result AddText(std::string_view text);
  Result AddBinary(std::span<const std::uint8_t> data);
  bool Waiting() const { return waiting_.has_value(); }
  void Reset();

 private:
  std::optional<Packet> waiting_;
  std::vector<std::vector<std::uint8_t>> buffers_;
};

// The text of a value as users read it: a string without quotes, null as
// "null", anything else as compact JSON (invalid UTF-8 replaced).
std::string TextOf(const nlohmann::json& value);
// Compact JSON that never throws on invalid UTF-8 in strings.
std::string Dump(const nlohmann::json& value);

}  // namespace kt::socketio
#pragma GCC visibility pop
