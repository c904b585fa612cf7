// Engine.IO / Socket.IO packet decoding and encoding.
#include <gtest/gtest.h>

#include "platform/websocket/socketio_packet.h"

namespace kt::socketio {
namespace {

using nlohmann::json;

// Table-driven tests that turn wire text into packets and back at two nested layers: the outer
// digit belongs to Engine.IO, and what follows it is a Socket.IO packet. Decoding results are
// variants that hold either the value or an error string, so a test asserts which one it got
// before it reads it. Binary packets take a further step: a Decoder keeps the text half until the
// announced attachments have come in, then puts them where the placeholders stand. A decoder is
// reused after success and after refusal, which shows that neither leaves state behind.
json None() { return json(json::value_t::discarded); }

// Expected fields follow the order of the text. For example 462-/g,3[...] reads as message 4, type
// 6 (BinaryAck), 2 attachments, namespace /g, ack id 3, then the payload. An absent namespace is
// expected as "/" and an absent ack id as -1, so the id 0 in 420["noargs"] remains a real id.
TEST(SocketIOPacket, DecodesTheWireForms) {
  struct Case {
    const char* text;
    PacketType type;
    const char* nsp;
    std::int64_t id;
    json data;
    std::size_t attachments;
  } cases[] = {
      {"40", PacketType::Connect, "/", -1, None(), 0},
      {R"(40{"token":"x"})", PacketType::Connect, "/", -1, {{"token", "x"}}, 0},
      {"40/game,", PacketType::Connect, "/game", -1, None(), 0},
      {R"(40/game,{"sid":"s"})", PacketType::Connect, "/game", -1, {{"sid", "s"}}, 0},
      {"41", PacketType::Disconnect, "/", -1, None(), 0},
      {"41/admin,", PacketType::Disconnect, "/admin", -1, None(), 0},
      {R"(42["echo","hi",{"n":1}])", PacketType::Event, "/", -1, json::parse(R"(["echo","hi",{"n":1}])"), 0},
      {R"(427["ask","q"])", PacketType::Event, "/", 7, json::parse(R"(["ask","q"])"), 0},
      {R"(42/game,9["ask","x"])", PacketType::Event, "/game", 9, json::parse(R"(["ask","x"])"), 0},
      {R"(420["noargs"])", PacketType::Event, "/", 0, json::parse(R"(["noargs"])"), 0},
      {R"(437["q"])", PacketType::Ack, "/", 7, json::parse(R"(["q"])"), 0},
      {"4312[]", PacketType::Ack, "/", 12, json::array(), 0},
      {R"(44{"message":"Invalid namespace"})", PacketType::ConnectError, "/", -1, {{"message", "Invalid namespace"}}, 0},
      {R"(44/locked,{"data":{"code":401},"message":"no"})", PacketType::ConnectError, "/locked", -1,
       json::parse(R"({"message":"no","data":{"code":401}})"), 0},
      {R"(451-["bin",{"_placeholder":true,"num":0}])", PacketType::BinaryEvent, "/", -1,
       json::parse(R"(["bin",{"_placeholder":true,"num":0}])"), 1},
      {R"(462-/g,3[{"_placeholder":true,"num":1}])", PacketType::BinaryAck, "/g", 3,
       json::parse(R"([{"_placeholder":true,"num":1}])"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = engineio::Decode(c.text);  // the Engine.IO message around it
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->type, engineio::PacketType::Message);
    auto decoded = DecodeText(frame->data);
    // The error string is read only when the assertion fails; on success the variant holds a
    // Packet and this std::get would throw.
    ASSERT_TRUE(std::holds_alternative<Packet>(decoded)) << std::get<std::string>(decoded);
    const Packet& p = std::get<Packet>(decoded);
    Packet expected{c.type, c.nsp, c.id, c.data, c.attachments};
    EXPECT_EQ(p, expected) << Dump(p.data);
    // Our encoding of what we decoded is the wire text itself (binary packets
    // only once their attachments are back, below).
    if (c.attachments == 0) {
      // Encode writes the Socket.IO part alone, so the Engine.IO digit is put back in front. An
      // exact match needs the object keys in the table in sorted order, because json keeps them
      // sorted: "data" stands before "message".
      EXPECT_EQ("4" + Encode(p).text, c.text);
    }
  }
  // A namespace may also end the packet without its comma.
  auto bare = DecodeText("1/admin");
  // This text skips engineio::Decode, so its leading 1 is already the Socket.IO type, a
  // Disconnect.
  ASSERT_TRUE(std::holds_alternative<Packet>(bare));
  EXPECT_EQ(std::get<Packet>(bare).nsp, "/admin");
}

TEST(SocketIOPacket, RefusesMalformedPackets) {
  // The payload starts with an event name and its brackets balance, so the depth is what gets it
  // refused: 200 arrays inside the outer one make 201 levels.
  std::string deep = "2[\"x\"," + std::string(200, '[') + std::string(200, ']') + "]";
  // These texts have no Engine.IO digit. Two cases sit near a boundary: 5999- is read as a count
  // of 999 and refused for its size, while the five digits of 512345- are not accepted as a count.
  // The ack id 1234567890123456789 would still fit in std::int64_t, so it is refused for its 19
  // digits and not for overflow.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty Socket.IO packet"},
      {"7", "unknown Socket.IO packet type '7'"},
      {"2", "an EVENT payload must be an array that starts with the event name"},
      {"2{}", "an EVENT payload must be an array that starts with the event name"},
      {"2[]", "an EVENT payload must be an array that starts with the event name"},
      {"2[1]", "an EVENT payload must be an array that starts with the event name"},
      {R"(2["x")", "the payload is not valid JSON"},
      {"2[\"\xff\"]", "the payload is not valid JSON"},
      {R"(3["x"])", "an ACK needs an ack id"},
      {"35", "an ACK payload must be an array"},
      {R"(1"x")", "a DISCONNECT packet has no payload"},
      {"0[1]", "a CONNECT payload must be an object"},
      {"4", "a CONNECT_ERROR payload must be an object or a string"},
      {R"(5["x"])", "a binary packet lacks its attachment count"},
      {R"(51["x"])", "a binary packet lacks its attachment count"},
      {R"(512345-["x"])", "a binary packet lacks its attachment count"},
      {R"(5999-["x"])", "a binary packet announces 999 attachments (at most 256)"},
      {R"(21234567890123456789["x"])", "the ack id is too long"},
      {deep, "the payload nests deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeText(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
    EXPECT_EQ(std::get<std::string>(decoded), c.error);
  }
}

// Encode changes the type by itself: an Event that holds binary values goes out as type 5. Values
// are numbered in the order they are met, including nested ones, and an empty one still takes a
// number and a frame. So 52-4 means type 5, 2 attachments, ack id 4.
TEST(SocketIOPacket, BinaryValuesTravelAsAttachments) {
  Packet p;
  p.type = PacketType::Event;
  p.id = 4;
  p.data = json::array({"bin", json::binary({1, 2, 3}), {{"inner", json::binary({})}}, "text"});
  Encoded e = Encode(p);
  EXPECT_EQ(e.text,
            R"(52-4["bin",{"_placeholder":true,"num":0},{"inner":{"_placeholder":true,"num":1}},"text"])");
  ASSERT_EQ(e.binaries.size(), 2u);
  EXPECT_EQ(e.binaries[0], (std::vector<std::uint8_t>{1, 2, 3}));

  Decoder d;
  // Both the text and the first attachment give Pending; the packet comes with the second, as two
  // were announced.
  EXPECT_TRUE(std::holds_alternative<Decoder::Pending>(d.AddText(e.text)));
  EXPECT_TRUE(std::holds_alternative<Decoder::Pending>(d.AddBinary(e.binaries[0])));
  auto done = d.AddBinary(e.binaries[1]);
  ASSERT_TRUE(std::holds_alternative<Packet>(done));
  const Packet& back = std::get<Packet>(done);
  // The type stays BinaryEvent after the values are restored, so the fields are compared one by
  // one and not the whole packet with p.
  EXPECT_EQ(back.type, PacketType::BinaryEvent);
  EXPECT_EQ(back.id, 4);
  EXPECT_EQ(back.data, p.data);
  EXPECT_FALSE(d.Waiting());
  // The next text packet is whole again.
  auto next = d.AddText(R"(2["after"])");
  ASSERT_TRUE(std::holds_alternative<Packet>(next));
  EXPECT_EQ(std::get<Packet>(next).data, json::array({"after"}));
}

TEST(SocketIOPacket, DecoderRefusesFramesOutOfOrder) {
  const std::uint8_t bytes[] = {9};
  Decoder d;
  // With no text packet before it, a binary frame has no placeholder to fill and is an error.
  EXPECT_EQ(std::get<std::string>(d.AddBinary(bytes)), "a binary frame arrived that no packet announced");

  ASSERT_TRUE(std::holds_alternative<Decoder::Pending>(d.AddText(R"(52-["b",{"_placeholder":true,"num":0}])")));
  EXPECT_EQ(std::get<std::string>(d.AddText(R"(2["x"])")),
            "a text packet arrived while 2 binary attachments were still expected");
  // The refusal drops the half-built packet too, so the same decoder can start afresh below.
  EXPECT_FALSE(d.Waiting());

  // The index 5 is out of range for one attachment, yet the text is accepted as Pending. The error
  // appears when the last announced attachment arrives and the placeholders are filled.
  ASSERT_TRUE(std::holds_alternative<Decoder::Pending>(d.AddText(R"(51-["b",{"_placeholder":true,"num":5}])")));
  EXPECT_EQ(std::get<std::string>(d.AddBinary(bytes)), "a placeholder names a missing attachment");
  // "-0" is the index 0 like any other spelling of it.
  EXPECT_EQ(std::get<std::string>(d.AddText(R"(50-["b",{"_placeholder":true,"num":-0}])")),
            "a placeholder names a missing attachment");
  ASSERT_TRUE(std::holds_alternative<Decoder::Pending>(d.AddText(R"(51-["b",{"_placeholder":true,"num":-0}])")));
  auto restored = d.AddBinary(bytes);
  ASSERT_TRUE(std::holds_alternative<Packet>(restored));
  EXPECT_EQ(std::get<Packet>(restored).data, json::array({"b", json::binary({9})}));
}

TEST(EngineIOPacket, DecodesFramesAndTheOpenPacket) {
  auto open = engineio::Decode(R"(0{"sid":"abc","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":1000})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, engineio::PacketType::Open);
  // ParseHandshake gets the JSON without the leading 0 that Decode has taken off as the packet
  // type.
  auto h = engineio::ParseHandshake(open->data);
  ASSERT_TRUE(std::holds_alternative<engineio::Handshake>(h));
  EXPECT_EQ(std::get<engineio::Handshake>(h).sid, "abc");
  EXPECT_EQ(std::get<engineio::Handshake>(h).ping_interval.count(), 300);
  EXPECT_EQ(std::get<engineio::Handshake>(h).ping_timeout.count(), 200);
  EXPECT_EQ(std::get<engineio::Handshake>(h).max_payload, 1000u);

  // A lone 2 is an Engine.IO ping. In 42["x"] the 2 comes second, so it stays in the data as the
  // Socket.IO type.
  EXPECT_EQ(engineio::Decode("2")->type, engineio::PacketType::Ping);
  EXPECT_EQ(engineio::Decode("42[\"x\"]")->data, "2[\"x\"]");
  EXPECT_FALSE(engineio::Decode(""));
  EXPECT_FALSE(engineio::Decode("9"));
  EXPECT_EQ(engineio::Encode(engineio::PacketType::Pong), "3");

  // Apart from the first two cases the session id is present, so the named field is what fails.
  // Zero is refused like a negative or non-numeric value.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {"[]", "the open packet is not a JSON object"},
      {R"({"pingInterval":1})", "the open packet has no session id"},
      {R"({"sid":"a","pingInterval":-5})", "the open packet has an invalid pingInterval"},
      {R"({"sid":"a","pingInterval":0})", "the open packet has an invalid pingInterval"},
      {R"({"sid":"a","pingTimeout":"x"})", "the open packet has an invalid pingTimeout"},
      {R"({"sid":"a","maxPayload":0})", "the open packet has an invalid maxPayload"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto r = engineio::ParseHandshake(b.json);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), b.error);
  }
}

// A string comes out bare, without JSON quotes; the other values come out as their JSON text.
TEST(SocketIOPacket, TextOfValues) {
  EXPECT_EQ(TextOf("plain"), "plain");
  EXPECT_EQ(TextOf(5), "5");
  EXPECT_EQ(TextOf(2.5), "2.5");
  EXPECT_EQ(TextOf(nullptr), "null");
  EXPECT_EQ(TextOf(true), "true");
  EXPECT_EQ(TextOf(json{{"message", "x"}}), R"({"message":"x"})");
  // Invalid UTF-8 from a game never throws on the way out.
  EXPECT_EQ(Dump(json::array({std::string("a\xff")})), "[\"a\xEF\xBF\xBD\"]");
}

}  // namespace
}  // namespace kt::socketio
