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

}  // namespace
}  // namespace kt::json
