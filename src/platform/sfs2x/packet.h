// 2X packet framing: a header byte (binary, encrypted, compressed, blue-boxed,
// big-size flags), a u16 or u32 big-endian length, then the payload: the
// serialized envelope, zlib-compressed when it is longer than the compression
// threshold. Envelope = {"c": BYTE controller, "a": SHORT action, "p": params}.
//
// PacketReader is the one place where raw socket bytes become envelopes (and
// what the fuzz target drives): a packet with a length beyond the maximum
// message size, the encrypted flag (we hold no key), a missing binary flag, a
// payload that does not inflate, or an envelope of the wrong shape throws
// ProtocolError, after which the stream cannot be trusted and is closed.
// Pure code, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/sfs2x/data_object.h"
#pragma GCC visibility push(default)

namespace kt::sfs2x {

namespace flags {
inline constexpr std::uint8_t kBinary = 0x80;
inline constexpr std::uint8_t kEncrypted = 0x40;
inline constexpr std::uint8_t kCompressed = 0x20;
inline constexpr std::uint8_t kBlueBoxed = 0x10;
inline constexpr std::uint8_t kBigSize = 0x08;
}  // namespace flags

inline constexpr int kDefaultCompressionThreshold = 1024;
inline constexpr int kDefaultMaxMessageSize = 10000;
// Ceiling for an inflated payload, whatever the compressed size: a few kilobytes
// of zlib can claim gigabytes.
inline constexpr size_t kMaxInflatedSize = 8u << 20;

enum class Controller : std::uint8_t { System = 0, Extension = 1 };

struct Envelope {
  std::uint8_t controller = 0;
  std::int16_t action = 0;
  DataObjectPtr params;  // never null once decoded
  // Packet id of the message when the envelope carries one (top-level LONG "i").
  bool has_packet_id = false;
  std::int64_t packet_id = 0;
};

DataObjectPtr EnvelopeObject(const Envelope& e);
// Checks the shape: "c" BYTE, "a" SHORT, "p" SFS_OBJECT, optional "i" LONG.
Envelope EnvelopeFrom(const DataObject& obj);

// zlib stream (RFC 1950).
std::vector<std::uint8_t> Deflate(std::span<const std::uint8_t> data);
// Throws ProtocolError for a corrupt or truncated stream, trailing bytes, or an
// output beyond `max_size`.
std::vector<std::uint8_t> Inflate(std::span<const std::uint8_t> data, size_t max_size);

// Header + payload. Compresses when the serialized envelope is longer than
// `compression_threshold` (strictly). Throws ArgumentError when the payload is
// longer than `max_message_size` ("Message size is too big: ...").
std::vector<std::uint8_t> EncodePacket(const Envelope& e, int compression_threshold, int max_message_size);

class PacketReader {
 public:
  explicit PacketReader(size_t max_message_size = kDefaultMaxMessageSize) : max_(max_message_size) {}
  void SetMaxMessageSize(size_t max) { max_ = max; }

  // Consumes the bytes and appends every complete envelope to `out`.
  void Feed(std::span<const std::uint8_t> bytes, std::vector<Envelope>& out);
  // Bytes of an incomplete packet held back.
  size_t Pending() const { return buffer_.size(); }

 private:
  size_t max_;
  std::vector<std::uint8_t> buffer_;
};

// Decodes one payload (already unframed): inflates when `compressed`.
Envelope DecodePayload(std::span<const std::uint8_t> payload, bool compressed);

}  // namespace kt::sfs2x
#pragma GCC visibility pop
