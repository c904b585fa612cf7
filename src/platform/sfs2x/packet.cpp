/*
 * Turns envelopes into length-prefixed packets and turns a byte stream back into envelopes.
 * Outgoing, an envelope becomes an object, is serialised, deflated if large enough, and put behind
 * a flag byte and a big-endian length. Incoming, the reader cuts whole packets out of the stream,
 * inflates those flagged as compressed and decodes the envelope straight from the bytes. The
 * reader's buffer is the only state kept between calls, and it holds just the start of a packet
 * still arriving. Bad input throws ProtocolError, while a message that cannot be sent throws
 * ArgumentError.
 */
#include "platform/sfs2x/packet.h"

#include <zlib.h>

#include <fmt/format.h>

#include "platform/engine/errors.h"

namespace kt::sfs2x {

// Null params are sent as an empty object, because the decoders reject an envelope without "p".
// "i" is written only when has_packet_id is set, so an id of 0 stays distinct from no id.
DataObjectPtr EnvelopeObject(const Envelope& e) {
  auto obj = DataObject::Create();
  obj->PutByte("c", e.controller);
  obj->PutShort("a", e.action);
  obj->PutDataObject("p", e.params ? e.params : DataObject::Create());
  if (e.has_packet_id) obj->PutLong("i", e.packet_id);
  return obj;
}

// Each type is checked before its As pointer is dereferenced. "i" may be absent, but if present it
// must be a LONG.
Envelope EnvelopeFrom(const DataObject& obj) {
  auto* c = obj.Get("c");
  auto* a = obj.Get("a");
  auto* p = obj.Get("p");
  if (!c || c->type() != DataType::Byte) throw ProtocolError("Envelope without a BYTE \"c\"");
  if (!a || a->type() != DataType::Short) throw ProtocolError("Envelope without a SHORT \"a\"");
  if (!p || p->type() != DataType::DataObject) throw ProtocolError("Envelope without an SFS_OBJECT \"p\"");
  Envelope e;
  e.controller = *c->As<std::uint8_t>();
  e.action = *a->As<std::int16_t>();
  e.params = *p->As<DataObjectPtr>();
  if (auto* i = obj.Get("i")) {
    if (i->type() != DataType::Long) throw ProtocolError("Envelope \"i\" is not a LONG");
    e.has_packet_id = true;
    e.packet_id = *i->As<std::int64_t>();
  }
  return e;
}

std::vector<std::uint8_t> Deflate(std::span<const std::uint8_t> data) {
  // compressBound gives the worst-case size. compress2 then overwrites size with the real length,
  // which the resize below trims to.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(size);
  int rc = compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) throw ArgumentError(fmt::format("zlib compress failed ({})", rc));
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> Inflate(std::span<const std::uint8_t> data, size_t max_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw ProtocolError("zlib inflate could not start");
  std::vector<std::uint8_t> out;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::uint8_t chunk[16384];
  int rc = Z_OK;
  // Output is produced in chunks of 16384 bytes and measured before each append, so a small input
  // that expands hugely stops at max_size instead of filling memory.
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // zlib returns Z_BUF_ERROR when it can make no progress, which here means the input ended
    // early. Each throw after inflateInit must call inflateEnd first, or the zlib state leaks.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw ProtocolError(rc == Z_BUF_ERROR ? "Truncated compressed payload" : "Corrupt compressed payload");
    }
    size_t produced = sizeof chunk - zs.avail_out;
    if (out.size() + produced > max_size) {
      inflateEnd(&zs);
      throw ProtocolError(fmt::format("Compressed payload inflates beyond {} bytes", max_size));
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (rc == Z_OK && zs.avail_in == 0 && produced == 0) {
      inflateEnd(&zs);
      throw ProtocolError("Truncated compressed payload");
    }
  }
  // The stream must end exactly where the payload does. Leftover input is noted before inflateEnd
  // releases the stream.
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) throw ProtocolError("Bytes after the end of the compressed payload");
  return out;
}

std::vector<std::uint8_t> EncodePacket(const Envelope& e, int compression_threshold, int max_message_size) {
  std::vector<std::uint8_t> body;
  Encode(*EnvelopeObject(e), body);
  std::uint8_t header = flags::kBinary;
  // The threshold is compared with the plain size, and a body exactly at the threshold stays
  // uncompressed.
  if (static_cast<long long>(body.size()) > compression_threshold) {
    body = Deflate(body);
    header |= flags::kCompressed;
  }
  // The limit applies to the bytes as sent, so a body over it still passes if deflating brings it
  // under.
  if (static_cast<long long>(body.size()) > max_message_size)
    throw ArgumentError(
        fmt::format("Message size is too big: {}, the server limit is: {}", body.size(), max_message_size));
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 5);
  // Two length bytes reach 65535. A body of 70000 bytes sets the big-size flag and writes its
  // length as 00 01 11 70.
  if (body.size() > 0xFFFF) {
    header |= flags::kBigSize;
    out.push_back(header);
    auto n = static_cast<std::uint32_t>(body.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  } else {
    out.push_back(header);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// The envelope straight from the wire: no object is built for "c", "a", "p"
// and "i" (this runs for every packet). Same rules as EnvelopeFrom, a repeated
// key included: the last one counts.
Envelope DecodeEnvelope(std::span<const std::uint8_t> bytes) {
  DataValue c, a, p, i;
  bool has_i = false;
  // Values are moved out of the callback, and a later duplicate simply overwrites the earlier one.
  DecodeEntries(bytes, [&](std::string& key, DataValue& value) {
    if (key.size() != 1) return;
    switch (key[0]) {
      case 'c': c = std::move(value); break;
      case 'a': a = std::move(value); break;
      case 'p': p = std::move(value); break;
      case 'i': i = std::move(value); has_i = true; break;
      default: break;
    }
  });
  if (c.type() != DataType::Byte) throw ProtocolError("Envelope without a BYTE \"c\"");
  if (a.type() != DataType::Short) throw ProtocolError("Envelope without a SHORT \"a\"");
  if (p.type() != DataType::DataObject) throw ProtocolError("Envelope without an SFS_OBJECT \"p\"");
  Envelope e;
  e.controller = *c.As<std::uint8_t>();
  e.action = *a.As<std::int16_t>();
  e.params = *p.As<DataObjectPtr>();
  if (has_i) {
    if (i.type() != DataType::Long) throw ProtocolError("Envelope \"i\" is not a LONG");
    e.has_packet_id = true;
    e.packet_id = *i.As<std::int64_t>();
  }
  return e;
}

}  // namespace

Envelope DecodePayload(std::span<const std::uint8_t> payload, bool compressed) {
  if (compressed) {
    // The reader's message limit bounds only the compressed length, so the inflated size needs
    // this separate cap.
    auto plain = Inflate(payload, kMaxInflatedSize);
    return DecodeEnvelope(plain);
  }
  return DecodeEnvelope(payload);
}

namespace {

// Decodes every whole packet at the front of `data`; returns the bytes used.
size_t ReadPackets(std::span<const std::uint8_t> data, size_t max, std::vector<Envelope>& out) {
  size_t pos = 0;
  while (pos < data.size()) {
    std::uint8_t header = data[pos];
    if (!(header & flags::kBinary)) throw ProtocolError(fmt::format("Packet header 0x{:02x} without the binary flag", header));
    if (header & flags::kEncrypted) throw ProtocolError("Encrypted packet, but no encryption was negotiated");
    size_t len_size = (header & flags::kBigSize) ? 4 : 2;
    // Stopping here or at the later length check leaves pos on the header byte, so the caller
    // keeps the partial packet whole and parses it again from its start.
    if (data.size() - pos < 1 + len_size) break;
    size_t len = 0;
    // The length is big-endian: bytes 01 2C give (1 << 8) | 0x2C = 300.
    for (size_t i = 0; i < len_size; ++i) len = (len << 8) | data[pos + 1 + i];
    if (len == 0) throw ProtocolError("Empty packet");
    // This is tested before waiting for the payload, so an oversized packet is refused from its
    // header alone and never buffered up to its claimed length.
    if (len > max) throw ProtocolError(fmt::format("Packet of {} bytes beyond the maximum message size {}", len, max));
    if (data.size() - pos < 1 + len_size + len) break;
    out.push_back(DecodePayload(data.subspan(pos + 1 + len_size, len), header & flags::kCompressed));
    pos += 1 + len_size + len;
  }
  return pos;
}

}  // namespace

// Packets are appended to out in stream order, and one call may add none or several. If a bad
// packet throws, those decoded before it are already in out.
void PacketReader::Feed(std::span<const std::uint8_t> bytes, std::vector<Envelope>& out) {
  if (buffer_.empty()) {
    // The usual case, whole packets: read them where they lie, keep only a tail.
    size_t used = ReadPackets(bytes, max_, out);
    buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  size_t used = ReadPackets(buffer_, max_, out);
  // Only the consumed front goes. While the packet is still incomplete, used is 0 and the buffer
  // just grows.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace kt::sfs2x
