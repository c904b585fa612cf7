// 2X packet framing and zlib, both ways.
#include "platform/sfs2x/packet.h"

#include <gtest/gtest.h>

#include "platform/engine/errors.h"

namespace kt::sfs2x {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each extra character adds one byte to the serialized envelope, while a run of one letter still
// deflates to very little, so n sets the size without making compression hard.
Envelope WithText(size_t n) {
  Envelope e;
  e.controller = 1;
  e.action = 13;
  e.params = DataObject::Create();
  e.params->PutUtfString("m", std::string(n, 'a'));
  return e;
}

// Payload length before compression, the figure EncodePacket holds against its threshold.
size_t SerializedSize(const Envelope& e) { return Encode(*EnvelopeObject(e)).size(); }

// Leftover bytes fail the test, but the envelopes read so far are still returned.
std::vector<Envelope> ReadAll(const Bytes& bytes, size_t max = 1u << 20) {
  PacketReader r(max);
  std::vector<Envelope> out;
  r.Feed(bytes, out);
  EXPECT_EQ(r.Pending(), 0u);
  return out;
}

TEST(Sfs2xPacket, SmallPacketHasBinaryFlagAndShortLength) {
  Envelope e = WithText(3);
  auto p = EncodePacket(e, 1024, 10000);
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[0], 0x80);
  // The two length bytes are big-endian and leave out the three header bytes.
  EXPECT_EQ((size_t(p[1]) << 8 | p[2]), p.size() - 3);
  auto back = ReadAll(p);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].controller, 1);
  EXPECT_EQ(back[0].action, 13);
  EXPECT_EQ(*back[0].params, *e.params);
}

TEST(Sfs2xPacket, CompressesOnlyAboveTheThreshold) {
  Envelope e = WithText(2000);
  // The exact serialized size as threshold tests the boundary: at that value the packet stays
  // plain, one lower it is compressed.
  const int at = static_cast<int>(SerializedSize(e));
  auto equal = EncodePacket(e, at, 100000);
  EXPECT_EQ(equal[0], 0x80) << "length equal to the threshold stays plain";
  auto above = EncodePacket(e, at - 1, 100000);
  EXPECT_EQ(above[0], 0xA0);
  EXPECT_LT(above.size(), equal.size());
  EXPECT_EQ(*ReadAll(above)[0].params, *e.params);
  // The payload is a zlib stream of the serialized envelope.
  Bytes payload(above.begin() + 3, above.end());
  EXPECT_EQ(payload[0], 0x78);
  EXPECT_EQ(Inflate(payload, 1u << 20), Encode(*EnvelopeObject(e)));
}

TEST(Sfs2xPacket, BigPayloadUsesFourByteLength) {
  // The text alone reaches 65535, the most two length bytes can hold, so the envelope around it
  // forces the four-byte form. The huge threshold keeps compression from shrinking it again.
  Envelope e = WithText(65535);
  auto p = EncodePacket(e, INT32_MAX, INT32_MAX);
  EXPECT_EQ(p[0], 0x88);
  size_t len = size_t(p[1]) << 24 | size_t(p[2]) << 16 | size_t(p[3]) << 8 | p[4];
  EXPECT_EQ(len, p.size() - 5);
  EXPECT_EQ(*ReadAll(p)[0].params, *e.params);
}

TEST(Sfs2xPacket, BigSizeFlagWithSmallBodyIsAccepted) {
  auto body = Encode(*EnvelopeObject(WithText(1)));
  Bytes p = {0x88, 0, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  p.insert(p.end(), body.begin(), body.end());
  EXPECT_EQ(ReadAll(p).size(), 1u);
}

TEST(Sfs2xPacket, SenderRefusesMessagesBeyondTheMaximum) {
  try {
    // 200 characters exceed the maximum of 100 by themselves, and the threshold rules out
    // compression that could bring them below it.
    EncodePacket(WithText(200), INT32_MAX, 100);
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_NE(std::string(e.what()).find("Message size is too big"), std::string::npos);
  }
}

TEST(Sfs2xPacket, ReaderReassemblesAnySplit) {
  Bytes stream;
  // With a threshold of 1024 the first packet goes out plain and the two longer ones compressed.
  for (size_t n : {1, 3000, 65000}) {
    auto p = EncodePacket(WithText(n), 1024, INT32_MAX);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  // Single bytes split even the headers, sevens can straddle two packets, and the full size
  // delivers all three in one Feed.
  for (size_t chunk : {size_t{1}, size_t{7}, stream.size()}) {
    PacketReader r(1u << 20);
    std::vector<Envelope> out;
    for (size_t i = 0; i < stream.size(); i += chunk)
      r.Feed(std::span<const std::uint8_t>(stream.data() + i, std::min(chunk, stream.size() - i)), out);
    ASSERT_EQ(out.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(out[2].params->GetUtfString("m").size(), 65000u);
    EXPECT_EQ(r.Pending(), 0u);
  }
}

TEST(Sfs2xPacket, PacketIdTravelsInTheEnvelope) {
  Envelope e = WithText(1);
  e.has_packet_id = true;
  // Too large for 32 bits, so an id narrowed on the way would not match.
  e.packet_id = 1234567890123;
  auto back = ReadAll(EncodePacket(e, 1024, 10000));
  ASSERT_TRUE(back[0].has_packet_id);
  EXPECT_EQ(back[0].packet_id, 1234567890123);
}

// The header byte goes in as given, so a test can claim any flags. The length has 16 bits: a body
// of 65536 bytes or more would get a wrong one.
Bytes Framed(std::uint8_t header, const Bytes& body) {
  Bytes p = {header, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(Sfs2xPacket, ReaderRejectsBrokenPackets) {
  auto good = Encode(*EnvelopeObject(WithText(5)));
  Bytes bomb_plain(kMaxInflatedSize + 1, 0);
  auto bomb = Deflate(bomb_plain);
  auto truncated_zlib = Deflate(good);
  // A zlib stream ends in a four-byte checksum, so this cut leaves the compressed data whole but
  // the stream without a proper end.
  truncated_zlib.resize(truncated_zlib.size() - 3);
  auto wrong_c = DataObject::Create();
  // Each of these three objects has one flaw and is otherwise valid, so no other check can explain
  // the error.
  wrong_c->PutInt("c", 0).PutShort("a", 1).PutDataObject("p", DataObject::Create());
  auto no_p = DataObject::Create();
  no_p->PutByte("c", 0).PutShort("a", 1);
  auto bad_id = DataObject::Create();
  bad_id->PutByte("c", 0).PutShort("a", 1).PutDataObject("p", DataObject::Create()).PutInt("i", 3);

  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"no binary flag", Framed(0x00, good)},
      {"encrypted", Framed(0xC0, good)},
      {"empty payload", Framed(0x80, {})},
      {"length beyond the maximum", Bytes{0x80, 0x27, 0x11}},  // 10001 > 10000, rejected from the header alone
      {"not zlib", Framed(0xA0, {0x78, 0x9c, 1, 2, 3, 4})},
      {"truncated zlib", Framed(0xA0, truncated_zlib)},
      {"zlib bomb", Framed(0xA0, bomb)},
      {"envelope c is not a BYTE", Framed(0x80, Encode(*wrong_c))},
      {"envelope without p", Framed(0x80, Encode(*no_p))},
      {"packet id not a LONG", Framed(0x80, Encode(*bad_id))},
      {"payload is an array", Framed(0x80, {0x11, 0x00, 0x00})},
  };
  for (auto& c : cases) {
    PacketReader r(10000);
    std::vector<Envelope> out;
    EXPECT_THROW(r.Feed(c.bytes, out), ProtocolError) << c.name;
  }
}

TEST(Sfs2xPacket, InflateRefusesTrailingBytes) {
  auto z = Deflate(Bytes{1, 2, 3});
  // Three bytes are far below the limit of 100, so the extra byte must be what is refused.
  z.push_back(0);
  EXPECT_THROW(Inflate(z, 100), ProtocolError);
}

}  // namespace
}  // namespace kt::sfs2x
