#include "platform/io/json.h"

#include <gtest/gtest.h>

namespace kt::json {
namespace {

struct Inner {
  std::string Name;
  std::int64_t Size = 0;
  static void JsonFields(auto& self, auto& map) {
    map("Name", self.Name);
    map("Size", self.Size);
  }
};

struct Outer {
  std::string Text;
  bool Flag = false;
  int Count = 0;
  double Ratio = 0;
  std::vector<Inner> Items;
  std::vector<std::string> Tags;
  Inner Nested;
  std::shared_ptr<Inner> Shared;
  std::map<std::string, int> Table;
  static void JsonFields(auto& self, auto& map) {
    map("Text", self.Text);
    map("Flag", self.Flag);
    map("Count", self.Count);
    map("Ratio", self.Ratio);
    map("Items", self.Items);
    map("Tags", self.Tags);
    map("Nested", self.Nested);
    map("Shared", self.Shared);
    map("Table", self.Table);
  }
};

TEST(JsonTest, ReadsListedMembersAndIgnoresOthers) {
  auto o = ReadText<Outer>(R"({"Text":"t","Flag":true,"Count":3,"Ratio":0.5,"Extra":[1,{}],
    "Items":[{"Name":"a","Size":9007199254740993,"More":1},{}],"Tags":["x","y"],
    "Nested":{"Name":"n"},"Shared":{"Size":2},"Table":{"k":1}})");
  EXPECT_EQ(o.Text, "t");
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Count, 3);
  EXPECT_EQ(o.Ratio, 0.5);
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].Size, 9007199254740993);  // no detour through double
  EXPECT_EQ(o.Items[1].Name, "");
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(o.Nested.Name, "n");
  ASSERT_TRUE(o.Shared);
  EXPECT_EQ(o.Shared->Size, 2);
  EXPECT_EQ(o.Table.at("k"), 1);
}

TEST(JsonTest, MissingAndNullMembersReadAsEmptyValues) {
  for (auto text : {R"({})", R"({"Text":null,"Items":null,"Nested":null,"Shared":null,"Count":null})"}) {
    auto o = ReadText<Outer>(text);
    EXPECT_EQ(o.Text, "") << text;
    EXPECT_FALSE(o.Flag);
    EXPECT_EQ(o.Count, 0);
    EXPECT_TRUE(o.Items.empty());
    EXPECT_TRUE(o.Tags.empty());
    EXPECT_EQ(o.Nested.Name, "");
    ASSERT_TRUE(o.Shared) << "a missing record reads as an empty record";
    EXPECT_EQ(o.Shared->Name, "");
  }
}

struct Sized {
  std::string Name;
  std::optional<std::uint64_t> Size;
  static void JsonFields(auto& self, auto& map) {
    map("Name", self.Name);
    map("Size", self.Size);
  }
};

// An optional member tells a missing or null value from a present one, in both readers.
TEST(JsonTest, OptionalMembersAreEmptyOnlyWhenMissingOrNull) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> size;
  } cases[] = {{R"({"Name":"a","Size":0})", 0}, {R"({"Name":"a","Size":5000000000})", 5000000000},
               {R"({"Name":"a"})", std::nullopt}, {R"({"Name":"a","Size":null})", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReadText<Sized>(c.text).Size, c.size) << c.text;
    auto plain = TryReadPlainText<Sized>(c.text);
    ASSERT_TRUE(plain) << c.text;
    EXPECT_EQ(plain->Size, c.size) << c.text;
  }
  EXPECT_THROW(ReadText<Sized>(R"({"Size":-1})"), ReadError);
  EXPECT_THROW(ReadTextFast<Sized>(R"({"Size":"12"})"), ReadError);
  EXPECT_EQ(WriteText(Sized{"a", std::nullopt}), R"({"Name":"a","Size":null})");
  EXPECT_EQ(WriteText(Sized{"a", 7}), R"({"Name":"a","Size":7})");
}

TEST(JsonTest, WrongTypesAreReadErrorsNamingTheMember) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"Text":5})", R"("Text" should be text, not a number)"},
      {R"({"Flag":"true"})", R"("Flag" should be true or false, not text)"},
      {R"({"Count":1.5})", R"("Count" should be a whole number, not a number)"},
      {R"({"Count":4294967296})", R"("Count" is out of range)"},
      {R"({"Count":-4294967296})", R"("Count" is out of range)"},
      {R"({"Items":{"Name":"a"}})", R"("Items" should be a list, not an object)"},
      {R"({"Items":[{},{"Size":"big"}]})", R"("Items[1].Size" should be a whole number, not text)"},
      {R"({"Items":[{},7]})", R"("Items[1]" should be an object, not a number)"},
      {R"({"Tags":["a",false]})", R"("Tags[1]" should be text, not true or false)"},
      {R"({"Nested":"x"})", R"("Nested" should be an object, not text)"},
      {R"({"Table":{"k":"v"}})", R"("Table.k" should be a whole number, not text)"},
  };
  for (auto& c : cases) {
    try {
      ReadText<Outer>(c.text);
      ADD_FAILURE() << "read " << c.text;
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  EXPECT_EQ(ReadText<Outer>(R"({"Count":12.0})").Count, 12);
}

TEST(JsonTest, TextThatIsNotAnObjectIsAReadError) {
  // A number beyond any type is the reader's error too, not the library's.
  for (auto text : {"", "[]", "\"x\"", "42", "{", "{\"a\":1} trailing", "null", "{\"a\": 1E999999}"}) {
    EXPECT_THROW(ParseObject(text), ReadError) << text;
  }
  try {
    ParseObject("[1]");
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()), "the text should be a JSON object, not a list");
  }
  try {
    ParseObject("{\"a\":");
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("column"), std::string::npos) << e.what();
  }
}

TEST(JsonTest, WritesMembersInListedOrderAndReadsBack) {
  Outer o;
  o.Text = "t";
  o.Items = {{"a", 1}};
  o.Tags = {"x"};
  EXPECT_EQ(WriteText(o),
            R"({"Text":"t","Flag":false,"Count":0,"Ratio":0.0,"Items":[{"Name":"a","Size":1}],"Tags":["x"],)"
            R"("Nested":{"Name":"","Size":0},"Shared":null,"Table":{}})");
  auto back = ReadText<Outer>(WriteText(o));
  EXPECT_EQ(back.Items[0].Name, "a");
  EXPECT_EQ(back.Tags, o.Tags);
}

// The kinds the plain reader handles itself; Sequence's own default is not the
// empty value, which a missing member must still read as.
struct Plain {
  std::string Text;
  bool Flag = true;
  int Count = 0;
  std::int64_t Sequence = -1;
  std::vector<Inner> Items;
  std::vector<std::string> Tags;
  Inner Nested;
  static void JsonFields(auto& self, auto& map) {
    map("Text", self.Text);
    map("Flag", self.Flag);
    map("Count", self.Count);
    map("Sequence", self.Sequence);
    map("Items", self.Items);
    map("Tags", self.Tags);
    map("Nested", self.Nested);
  }
};

// What ReadText gives: the record written back as text, or the error.
template <typename T>
std::string FullRead(std::string_view text) {
  try {
    return WriteText(ReadText<T>(text));
  } catch (const ReadError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(JsonTest, PlainTextIsReadInOnePassWithTheFullReadersResultAndAnythingElseIsLeftToIt) {
  struct Case {
    const char* text;
    bool plain;  // read by the one-pass reader; otherwise declined
  } cases[] = {
      {R"({"Text":"t","Flag":false,"Count":-3,"Sequence":900719925474099,"Items":[{"Name":"a","Size":7},{},null],
          "Tags":["x","",null],"Nested":{"Name":"n"}})", true},
      {R"({})", true},
      {R"({"Text":null,"Flag":null,"Count":null,"Sequence":null,"Items":null,"Nested":null})", true},
      {" \t\r\n{ \"Count\" : 0 , \"Extra\" : [ 1 , { \"a\" : [ ] , \"b\" : { } } , true , false , null , \"s\" ] } \n", true},
      {"{\"Count\":-0,\"Text\":\"~ \x7f\"}", true},
      {R"({"Text":"a\"b"})", false},                    // an escape
      {R"({"Text":"caf\u00e9"})", false},
      {"{\"Text\":\"caf\xc3\xa9\"}", false},          // UTF-8
      {"{\"Text\":\"caf\xe9\"}", false},               // not UTF-8: the full reader refuses it
      {"{\"Text\":\"a\tb\"}", false},                  // a raw control character
      {R"({"Count":1,"Count":2})", false},             // the full reader keeps the last
      {R"({"Count":12.0})", false},
      {R"({"Count":1e2})", false},
      {R"({"Count":01})", false},
      {R"({"Sequence":1234567890123456789})", false},  // 19 digits
      {R"({"Sequence":99999999999999999999})", false},  // past 64 bits
      {R"({"Extra":-44444444444444444444444})", false},
      {R"({"Count":4294967296})", false},
      {R"({"Count":"3"})", false},
      {R"({"Items":{"Name":"a"}})", false},
      {R"({"Items":[{"Size":true}]})", false},
      {R"({"Extra":1.5})", false},
      {R"({"Flag":tru})", false},
      {R"({"Count":1} x)", false},
      {R"({"Count":1)", false},
      {"\xef\xbb\xbf{\"Count\":1}", false},            // a byte-order mark
      {R"([{"Count":1}])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto plain = TryReadPlainText<Plain>(c.text);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text;
    if (plain) {
      EXPECT_EQ(WriteText(*plain), FullRead<Plain>(c.text)) << c.text;
    }
    try {
      EXPECT_EQ(WriteText(ReadTextFast<Plain>(c.text)), FullRead<Plain>(c.text)) << c.text;
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string("error: ") + e.what(), FullRead<Plain>(c.text)) << c.text;
    }
  }
  std::string deep = R"({"Extra":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(TryReadPlainText<Plain>(deep));
  EXPECT_EQ(ReadTextFast<Plain>(deep).Sequence, 0);
  // Kinds it does not read itself (double, shared_ptr, map) go to the full reader.
  EXPECT_FALSE(TryReadPlainText<Outer>(R"({"Ratio":0.5})"));
  EXPECT_TRUE(TryReadPlainText<Outer>(R"({"Count":1})"));
  EXPECT_TRUE(ReadTextFast<Outer>(R"({"Count":1})").Shared) << "a missing record reads as an empty record";
}

}  // namespace
}  // namespace kt::json
