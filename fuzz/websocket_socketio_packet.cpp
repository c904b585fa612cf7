// Fuzzes the Engine.IO / Socket.IO decoders with a sequence of WebSocket frames,
// as a server could send them on one connection.
//
// Input: frames of [kind byte][length byte][data]; an odd kind is a binary frame.
// Checks, besides the sanitizers: nothing throws, and every packet that decodes
// encodes to frames that decode to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/websocket/socketio_packet.h"

namespace {

using namespace kt;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Encodes a complete packet and decodes it again with a fresh decoder.
void RoundTrip(const socketio::Packet& p) {
  socketio::Encoded e = socketio::Encode(p);
  socketio::Decoder d;
  socketio::Decoder::Result r = d.AddText(e.text);
  for (auto& b : e.binaries) {
    Check(std::holds_alternative<socketio::Decoder::Pending>(r));
    r = d.AddBinary(b);
  }
  Check(std::holds_alternative<socketio::Packet>(r));
  const auto& back = std::get<socketio::Packet>(r);
  Check(back.nsp == (p.nsp.empty() ? "/" : p.nsp) && back.id == p.id && back.HasData() == p.HasData());
  Check(!p.HasData() || back.data == p.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  socketio::Decoder decoder;
  std::size_t i = 0;
  while (i + 2 <= size) {
    bool binary = data[i] & 1;
    std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    std::string_view frame(reinterpret_cast<const char*>(data + i + 2), len);
    i += 2 + len;

    socketio::Decoder::Result result = socketio::Decoder::Pending{};
    if (binary) {
      result = decoder.AddBinary(std::span(data + i - len, len));
    } else {
      auto packet = engineio::Decode(frame);
      if (!packet) continue;
      if (packet->type == engineio::PacketType::Open) {
        (void)engineio::ParseHandshake(packet->data);
        continue;
      }
      if (packet->type != engineio::PacketType::Message) continue;
      result = decoder.AddText(packet->data);
    }
    if (auto* p = std::get_if<socketio::Packet>(&result)) {
      (void)socketio::TextOf(p->data.is_discarded() ? nlohmann::json() : p->data);
      RoundTrip(*p);
    }
  }
  return 0;
}
