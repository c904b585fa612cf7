// Framing, decoding and encoding of 1.x messages, without sockets.
#include "platform/sfs1x/wire.h"

#include <gtest/gtest.h>

#include "platform/engine/errors.h"

namespace kt::sfs1x {
namespace {

using namespace std::string_literals;

// Checks the message layer in both directions on plain strings. Framer cuts a byte stream into
// messages at each NUL, ParseServerMessage turns one message into a variant, and the request
// builders return the text to send. Three outcomes are kept apart: unknown but harmless input
// decodes to Ignored, broken input throws ProtocolError, and arguments that cannot be encoded
// throw ArgumentError. Tests unpack the variant with std::get, which throws on the wrong
// alternative, so a misclassified message fails the test by itself.
TEST(Sfs1xFramer, SplitsOnNulAcrossReads) {
  Framer f(1024);
  std::vector<std::string> out;
  // Two messages in one read, then one split in the middle of a UTF-8 character.
  std::string euro = "\xE2\x82\xAC";
  // The s suffix matters: it keeps the embedded NULs, where a plain literal would end at the first
  // one. The chunk stops after the first of the euro sign's three bytes, so "<c>" and that byte
  // stay buffered.
  f.Feed("<a/>\0<b/>\0<c>"s + euro.substr(0, 1), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "<a/>");
  EXPECT_EQ(out[1], "<b/>");
  f.Feed(euro.substr(1) + "</c>\0"s, out);
  // Feed appends to the vector, so the two earlier messages are still in front of the new one.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], "<c>" + euro + "</c>");
  EXPECT_EQ(f.Buffered(), 0u);
}

TEST(Sfs1xFramer, RefusesOversizedMessages) {
  // The limit counts the message without its terminator: this input is nine bytes long, eight of
  // them payload.
  Framer f(8);
  std::vector<std::string> out;
  f.Feed("12345678\0"s, out);  // exactly the limit is fine
  EXPECT_EQ(out.size(), 1u);
  // Five bytes pass, and four more make nine without a NUL. The throw must come then, since
  // waiting for the terminator would let the buffer grow without bound.
  Framer g(8);
  g.Feed("12345", out);
  EXPECT_THROW(g.Feed("6789", out), ProtocolError);  // unterminated tail grows past the limit
}

TEST(Sfs1xWire, DecodesServerMessages) {
  using namespace msg;
  {
    auto m = ParseServerMessage("<msg t='sys'><body action='logOK' r='0'><login n='alice' id='76' mod='1'/></body></msg>");
    // A reference into the variant, so the variant has to be a named local that outlives it.
    auto& v = std::get<LoginOk>(m);
    EXPECT_EQ(v.name, "alice");
    EXPECT_EQ(v.id, 76);
    EXPECT_TRUE(v.moderator);
  }
  {  // odd spacing, <body></body> form, <k> with and without CDATA
    auto m = ParseServerMessage("<msg t = 'sys' ><body  action ='rndK' r='-1'><k><![CDATA[a1&b2]]></k></body></msg>");
    EXPECT_EQ(std::get<RandomKey>(m).key, "a1&b2");
    EXPECT_EQ(std::get<RandomKey>(ParseServerMessage("<msg t='sys'><body action='rndK' r='-1'><k>x&amp;y</k></body></msg>")).key,
              "x&y");
  }
  {
    // The two users differ on purpose: one name is in CDATA and the other is plain text, and only
    // the first has a p attribute. Empty vars elements are accepted in both spellings.
    auto m = ParseServerMessage(
        "<msg t='sys'><body action='joinOK' r='38'><pid id='2'/><vars /><uLs r='38'>"
        "<u i='76' m='0' s='0' p='1'><n><![CDATA[alice]]></n><vars></vars></u>"
        "<u i='77' m='1' s='1'><n>bob</n></u></uLs></body></msg>");
    auto& j = std::get<JoinOk>(m);
    EXPECT_EQ(j.room, 38);
    EXPECT_EQ(j.player_id, 2);
    ASSERT_EQ(j.users.size(), 2u);
    EXPECT_EQ(j.users[0], (UserInfo{76, "alice", false, false, 1}));
    EXPECT_EQ(j.users[1], (UserInfo{77, "bob", true, true, -1}));  // absent p reads as -1
  }
  // With no error element the optional stays empty, which is distinct from an empty message.
  EXPECT_FALSE(std::get<JoinKo>(ParseServerMessage("<msg t='sys'><body action='joinKO' r='-1'/></msg>")).error);
  EXPECT_EQ(std::get<JoinKo>(ParseServerMessage(
                "<msg t='sys'><body action='joinKO' r='-1'><error msg='Room is full' /></body></msg>")).error,
            "Room is full");
  {
    // Copied out by value, because the variant returned by the parser is a temporary that is gone
    // after this statement.
    auto c = std::get<UserCount>(ParseServerMessage("<msg t='sys'><body action='uCount' r='7' u='3'/></msg>"));
    EXPECT_EQ(c.room, 7);
    EXPECT_EQ(c.users, 3);
    // A missing spectator count reads as 0, unlike a missing user count, which is refused as
    // malformed.
    EXPECT_EQ(c.spectators, 0);
  }
  {  // chat text: entities inside CDATA are the sender's encoding and get decoded
    // An XML parser leaves CDATA untouched, so the entities need a decoding pass of their own;
    // &#8364; becomes the three UTF-8 bytes of the euro sign.
    auto c = std::get<Chat>(ParseServerMessage(
        "<msg t='sys'><body action='pubMsg' r='7'><user id='42' /><txt><![CDATA[a &amp; b &lt;3 &#8364;]]></txt></body></msg>"));
    EXPECT_EQ(c.kind, ChatKind::Public);
    EXPECT_EQ(c.sender_id, 42);
    EXPECT_EQ(c.text, "a & b <3 \xE2\x82\xAC");
  }
  {
    auto s = std::get<Switch>(ParseServerMessage("<msg t='sys'><body action='swPl' r='7'><pid id='-1' u='42'/></body></msg>"));
    EXPECT_FALSE(s.to_player);
    EXPECT_EQ(s.player_id, -1);
    EXPECT_EQ(s.user, 42);
  }
  {
    // The CDATA payload is an XML document in itself, so it is parsed separately from the envelope
    // around it.
    auto x = std::get<XtXml>(ParseServerMessage(
        "<msg t='xt'><body action='xtRes' r='-1'><![CDATA[<dataObj><var n='_cmd' t='s'>move</var>"
        "<var n='x' t='n'>3</var></dataObj>]]></body></msg>"));
    EXPECT_EQ(x.data.GetString("_cmd"), "move");
    EXPECT_EQ(x.data.Table()["x"], 3);
  }
  {
    auto j = std::get<XtJson>(ParseServerMessage(R"({"t":"xt","b":{"r":-1,"o":{"_cmd":"move","x":3}}})"));
    EXPECT_EQ(j.data["_cmd"], "move");
    EXPECT_EQ(j.room, -1);
  }
  {  // empty fields are kept
    // The leading xt marker is dropped and the rest is split on the percent sign, so "%%" yields
    // an empty third field and later fields keep their positions.
    auto s = std::get<XtStr>(ParseServerMessage("%xt%move%5%%left%"));
    EXPECT_EQ(s.fields, (std::vector<std::string>{"move", "5", "", "left"}));
    EXPECT_EQ(s.text, "%xt%move%5%%left%");
  }
}

TEST(Sfs1xWire, IgnoresWhatIsNotForUs) {
  // These must not throw, because a server may send things this client does not know. The fourth
  // has a known action under an unknown t, so the action alone is not enough to be recognised.
  for (const char* text : {
           "",
           "<cross-domain-policy><allow-access-from domain='*' to-ports='9339' /></cross-domain-policy>",
           "<msg t='sys'><body action='somethingNew' r='1'/></msg>",
           "<msg t='other'><body action='logOK'/></msg>",
           R"({"x":1})",
           R"({"t":"sys","b":{}})",
           "%other%1%",
           "hello",
       }) {
    EXPECT_TRUE(std::holds_alternative<msg::Ignored>(ParseServerMessage(text))) << text;
  }
}

TEST(Sfs1xWire, RefusesMalformedAndWronglyTypedMessages) {
  // The brackets here and the obj elements below are balanced, so neither text is broken in
  // syntax; what they add is nesting, 200 and 100 levels deep.
  std::string deep_json = std::string(200, '[') + std::string(200, ']');
  std::string deep_xml = "<msg t='xt'><body action='xtRes'><![CDATA[<dataObj>";
  for (int i = 0; i < 100; ++i) deep_xml += "<obj t='o' o='k'>";
  for (int i = 0; i < 100; ++i) deep_xml += "</obj>";
  deep_xml += "</dataObj>]]></body></msg>";
  for (std::string text : {
           "<msg t='sys'><body"s,                                                          // truncated XML
           "<msg t='sys'></msg>"s,                                                         // no body
           "<msg t='sys'><body action='uCount' r='seven' u='1'/></msg>"s,                  // not a number
           "<msg t='sys'><body action='uCount' r='7'/></msg>"s,                            // count missing
           "<msg t='sys'><body action='joinOK' r='1'><uLs><u m='0'/></uLs></body></msg>"s,  // user without id
           "<msg t='sys'><body action='logOK' r='0'></body></msg>"s,                       // no login element
           "<msg t='sys'><body action='rndK' r='-1'></body></msg>"s,                       // no key
           "<msg t='sys'><body action='joinOK' r='99999999999'/></msg>"s,                 // out of range
           "<msg t='xt'><body action='xtRes' r='1'>not xml</body></msg>"s,
           "<msg t='xt'><body action='xtRes'><![CDATA[<dataObj><var n='a' t='q'>1</var></dataObj>]]></body></msg>"s,
           "<msg t='xt'><body action='xtRes'><![CDATA[<dataObj><var n='a' t='n'>1x</var></dataObj>]]></body></msg>"s,
           "<msg t='xt'><body action='xtRes'><![CDATA[<dataObj><obj t='a' o='l'><var n='5' t='n'>1</var></obj></dataObj>]]></body></msg>"s,
           deep_xml,
           "{\"t\":"s,
           R"({"t":5,"b":{}})"s,
           R"({"t":"xt","b":[]})"s,
           R"({"t":"xt","b":{"r":1}})"s,
           R"({"t":"xt","b":{"r":"1","o":{}}})"s,
           deep_json.insert(0, R"({"t":"xt","b":{"o":)") + "}}",
           "%xt%move%5"s,       // not closed
           "%xt%move%"s,        // no room
           "%xt%move%five%"s,   // room not a number
       }) {
    EXPECT_THROW(ParseServerMessage(text), ProtocolError) << text;
  }
}

TEST(Sfs1xDataObj, RoundTripsAwkwardValues) {
  // In nlohmann::json a braced list becomes an object only if every element is a pair starting
  // with a string. So the outer braces make an object, while "list" is an array that starts with 1
  // and "two". The value of "big" does not fit in 32 bits.
  nlohmann::json v = {
      {"cdata end", "a]]>b"},
      {"entities", "<&'\">"},
      {"spaces", "  "},
      {"lines", "a\r\nb\tc"},
      {"unicode", "\xE2\x82\xAC"},
      {"big", 10900800700LL},
      {"neg", -15},
      {"half", 1.5},
      {"yes", true},
      {"no", false},
      {"nothing", nullptr},
      {"key with 'quotes' & <tags>", 1},
      {"list", {1, "two", {{"deep", {{"er", {nlohmann::json::array(), nlohmann::json::object()}}}}}}},
  };
  std::string xml = WriteDataObj(v);
  EXPECT_EQ(xml.find("]]>"), std::string::npos);  // fits in CDATA as it is
  EXPECT_EQ(ParseDataObj(xml).Table(), v);
}

TEST(Sfs1xDataObj, ReadsLenientForms) {
  // Array elements are placed by their index and not by document order: index 1 comes first here,
  // and the result is still [null, {"k":"v"}].
  auto d = ParseDataObj(
      "<dataObj>\n  <var t='x' n='gone'/>\n  <var n='flag' t='b'>yes</var>"
      "<obj o='l' t='a'><obj t='o' o='1'><var n='k' t='s'>v</var></obj><var n='0' t='x'/></obj></dataObj>");
  EXPECT_TRUE(d.Table()["gone"].is_null());
  EXPECT_EQ(d.Table()["flag"], true);  // anything but "0" is true
  EXPECT_EQ(d.Table()["l"], nlohmann::json::parse(R"([null, {"k":"v"}])"));
  // GetString converts other types to text and gives an empty string for an absent key.
  EXPECT_EQ(d.GetString("flag"), "true");
  EXPECT_EQ(d.GetString("absent"), "");
}

TEST(Sfs1xWire, EncodesRequestsSafely) {
  // A password with "]]>" cannot close the CDATA early.
  auto login = LoginRequest("Z'one", "al]]>ice", "p]]>w");
  // The terminator is split over two sections: the first ends with "]]" and the second starts with
  // ">", so a reader joins them back into the original text.
  EXPECT_NE(login.find("<nick><![CDATA[al]]]]><![CDATA[>ice]]></nick>"), std::string::npos) << login;
  EXPECT_NE(login.find("z='Z&apos;one'"), std::string::npos);

  // Chat text is entity-encoded even inside CDATA, which mirrors the extra decoding done on
  // received chat.
  EXPECT_EQ(PublicMessageRequest("a & b", 7), "<msg t='sys'><body action='pubMsg' r='7'><txt><![CDATA[a &amp; b]]></txt></body></msg>");
  EXPECT_EQ(JoinRoomRequest(7, "p'w", true, true, 3, 3),
            "<msg t='sys'><body action='joinRoom' r='3'><room id='7' pwd='p&apos;w' spec='1' leave='1' old='3' /></body></msg>");
  EXPECT_EQ(ExtensionRequest("myExt", "move", {{"x", 3}}, "json", 5),
            R"({"t":"xt","b":{"x":"myExt","c":"move","r":5,"p":{"x":3}}})");
  // Every value is followed by its own percent sign. With null parameters the message simply ends
  // after the room, as the next check shows.
  EXPECT_EQ(ExtensionRequest("myExt", "move", {3, "left"}, "str", 5), "%xt%myExt%move%5%3%left%");
  EXPECT_EQ(ExtensionRequest("myExt", "move", nullptr, "str", 5), "%xt%myExt%move%5%");
  // NUL in a JSON string is escaped, so it cannot end the message.
  EXPECT_EQ(ExtensionRequest("e", "c", {{"s", "a\0b"s}}, "json", 1).find('\0'), std::string::npos);

  // Input that would change the message structure is refused.
  EXPECT_THROW(ExtensionRequest("e", "c", {"50%"}, "str", 1), ArgumentError);
  // The same value is accepted for JSON, which can escape NUL; XML has no way to write it, so the
  // request is refused.
  EXPECT_THROW(ExtensionRequest("e", "c", {{"s", "a\0b"s}}, "xml", 1), ArgumentError);
  // The NUL would end the message early, and the rest would be read as a second one.
  EXPECT_THROW(PublicMessageRequest("hi\0<msg t='sys'>"s, 1), ArgumentError);
  EXPECT_THROW(LoginRequest("z", "n", "p\0w"s), ArgumentError);
  // The xml form needs named parameters, so a value that is not an object is refused.
  EXPECT_THROW(ExtensionRequest("e", "c", {1}, "xml", 1), ArgumentError);
  EXPECT_THROW(ExtensionRequest("e", "c", {}, "bin", 1), ArgumentError);
}

TEST(Sfs1xWire, XmlExtensionRequestCarriesNameCommandAndParams) {
  auto req = ExtensionRequest("myExt", "move", {{"x", 3}, {"tag", "a&b"}}, "xml", 5);
  const std::string head = "<msg t='xt'><body action='xtReq' r='5'><![CDATA[";
  // Searching backwards from position 0 makes this a prefix test. It has to be an ASSERT because
  // the substr below cuts by the length of that prefix.
  ASSERT_EQ(req.rfind(head, 0), 0u) << req;
  auto inner = req.substr(head.size(), req.size() - head.size() - std::string("]]></body></msg>").size());
  auto d = ParseDataObj(inner);
  EXPECT_EQ(d.GetString("name"), "myExt");
  EXPECT_EQ(d.GetString("cmd"), "move");
  EXPECT_EQ(d.Table()["param"], (nlohmann::json{{"x", 3}, {"tag", "a&b"}}));
}

}  // namespace
}  // namespace kt::sfs1x
