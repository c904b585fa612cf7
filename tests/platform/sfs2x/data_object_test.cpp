// The 2X data object: typed values, getters, and the binary form both ways.
#include "platform/sfs2x/data_object.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/engine/errors.h"

namespace kt::sfs2x {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one object holding a value of every type the tests put on the wire, shared by the
// round-trip and clone tests. The same `nested` pointer goes into both the array, as element 3,
// and the key "object".
DataObjectPtr EveryType() {
  auto nested = DataObject::Create();
  nested->PutUtfString("deep", "yes");
  auto arr = DataArray::Create();
  arr->AddInt(1).AddUtfString("two").AddNull().AddDataObject(nested).AddDataArray(DataArray::Create());
  auto o = DataObject::Create();
  // Many values sit where a narrower or signed reading would change them. BYTE 200 read as signed
  // would come out as -56, and 70000 characters exceed the 65535 that a two-byte length can state,
  // so only Text can carry them.
  o->PutNull("null")
      .PutBool("bool", true)
      .PutByte("byte", 200)
      .PutShort("short", -12345)
      .PutInt("int", -2000000000)
      .PutLong("long", -(std::int64_t{1} << 62))
      .PutFloat("float", 1.5f)
      .PutDouble("double", -0.1)
      .PutUtfString("utf", "h\xC3\xA9llo")
      .PutText("text", std::string(70000, 't'))
      .PutBoolArray("bools", {true, false, true})
      .PutByteArray("bytes", {0, 255, 7})
      .PutShortArray("shorts", {-1, 32767})
      .PutIntArray("ints", {INT32_MIN, INT32_MAX})
      .PutLongArray("longs", {INT64_MIN, 0, INT64_MAX})
      .PutFloatArray("floats", {0.25f, -8.0f})
      .PutDoubleArray("doubles", {1e300, -1e-300})
      .PutUtfStringArray("strings", {"", "a", "\xE2\x82\xAC"})
      .PutDataArray("array", arr)
      .PutDataObject("object", nested);
  return o;
}

TEST(Sfs2xDataObject, EveryTypeSurvivesTheWire) {
  auto o = EveryType();
  auto back = DecodeObject(Encode(*o));
  EXPECT_EQ(*back, *o);
  // Text and UtfString both hold strings, so the type codes are compared as well as the contents.
  EXPECT_EQ(back->Get("text")->type(), DataType::Text);
  EXPECT_EQ(back->Get("utf")->type(), DataType::UtfString);
  EXPECT_EQ(back->GetByte("byte"), 200);
  // Element 3 is the nested object because the Int, the string and the Null come before it.
  EXPECT_EQ(back->GetDataArray("array")->GetDataObject(3)->GetUtfString("deep"), "yes");
  // Insertion order is kept on the way out.
  EXPECT_EQ(back->GetKeys(), o->GetKeys());
}

TEST(Sfs2xDataObject, KnownBytes) {
  auto o = DataObject::Create();
  o->PutInt("a", 1).PutUtfString("s", "hi").PutBool("b", true);
  // Numbers are big-endian. An object is its type code, a two-byte entry count, then for each
  // entry a two-byte key length, the key, a type code and the value.
  Bytes want = {0x12, 0x00, 0x03,                                          // object, 3 entries
                0x00, 0x01, 'a', 0x04, 0x00, 0x00, 0x00, 0x01,             // "a" INT 1
                0x00, 0x01, 's', 0x08, 0x00, 0x02, 'h', 'i',               // "s" UTF "hi"
                0x00, 0x01, 'b', 0x01, 0x01};                              // "b" BOOL true
  EXPECT_EQ(Encode(*o), want);
  auto arr = DataArray::Create();
  arr->AddShort(-2).AddNull();
  Bytes out;
  Encode(*arr, out);
  // Array elements have no key: 0x11, the count 2, then SHORT (0x03) with -2 as FF FE, then NULL,
  // which is its type code alone.
  EXPECT_EQ(out, (Bytes{0x11, 0x00, 0x02, 0x03, 0xFF, 0xFE, 0x00}));
}

TEST(Sfs2xDataObject, EqualityIgnoresKeyOrderButNotTypes) {
  auto a = DataObject::Create();
  a->PutInt("x", 1).PutInt("y", 2);
  auto b = DataObject::Create();
  b->PutInt("y", 2).PutInt("x", 1);
  EXPECT_EQ(*a, *b);
  // Replaces INT 1 with SHORT 1. The number is unchanged, so only the type can make the objects
  // differ.
  b->PutShort("x", 1);
  EXPECT_FALSE(*a == *b);
}

TEST(Sfs2xDataObject, GettersTellMissingFromWrong) {
  auto o = DataObject::Create();
  o->PutShort("n", 5).PutUtfString("s", "x");
  // An absent key gives the type's default (0, an empty string, nullptr) instead of throwing.
  EXPECT_EQ(o->GetInt("absent"), 0);
  EXPECT_EQ(o->GetUtfString("absent"), "");
  EXPECT_EQ(o->GetDataObject("absent"), nullptr);
  EXPECT_EQ(o->GetShort("n"), 5);
  // A key that is present with another type throws, even where the value would fit: SHORT 5 is not
  // widened to an Int, nor is a UtfString accepted as Text.
  EXPECT_THROW(o->GetInt("n"), InvalidCastError);
  EXPECT_THROW(o->GetText("s"), InvalidCastError);
  // An overlong key is refused as soon as it is put, not left for the encoder to find.
  EXPECT_THROW(o->Put(std::string(256, 'k'), DataValue::Int(1)), ArgumentError);
}

TEST(Sfs2xDataObject, ReplacedKeyKeepsItsPlaceAndLargeObjectsStayIndexed) {
  auto o = DataObject::Create();
  for (int i = 0; i < 40; ++i) o->PutInt("k" + std::to_string(i), i);
  o->PutUtfString("k3", "three");
  EXPECT_EQ(o->Size(), 40u);
  EXPECT_EQ(o->GetKeys()[3], "k3");
  EXPECT_EQ(o->GetUtfString("k3"), "three");
  // Removing the first entry moves the later ones down a place, so k39 must still be found
  // although its position has changed.
  EXPECT_TRUE(o->Remove("k0"));
  EXPECT_EQ(o->GetInt("k39"), 39);
  EXPECT_FALSE(o->ContainsKey("k0"));
}

TEST(Sfs2xDataObject, CloneIsDeep) {
  auto o = EveryType();
  auto c = o->Clone();
  // Writes through the clone's nested object. A copy that shared its children would show "added"
  // in the original too.
  c->GetDataObject("object")->PutInt("added", 1);
  EXPECT_FALSE(o->GetDataObject("object")->ContainsKey("added"));
}

TEST(Sfs2xDataObject, EncoderRefusesWhatTheWireCannotHold) {
  auto o = DataObject::Create();
  // One byte more than a two-byte length can state; cut to 16 bits, 65536 would be written as 0.
  // The put succeeds, and it is Encode that refuses.
  o->PutUtfString("s", std::string(65536, 'x'));
  EXPECT_THROW(Encode(*o), ArgumentError);

  auto deep = DataObject::Create();
  auto cur = deep;
  // Hangs kMaxDepth + 1 objects one below the other under the root, so the chain is kMaxDepth + 2
  // objects long. `deep` keeps the root while `cur` walks down.
  for (int i = 0; i < kMaxDepth + 1; ++i) {
    auto next = DataObject::Create();
    cur->PutDataObject("n", next);
    cur = next;
  }
  EXPECT_THROW(Encode(*deep), ArgumentError);

  auto many = DataObject::Create();
  // Array counts also take two bytes, so 65536 elements cannot be stated.
  many->PutIntArray("a", std::vector<std::int32_t>(65536, 0));
  EXPECT_THROW(Encode(*many), ArgumentError);
}

struct BadInput {
  const char* name;
  Bytes bytes;
};

TEST(Sfs2xDataObject, DecoderRejectsWhatIsNotTheGrammar) {
  Bytes deep;
  // Each frame is an array of one element, and that element is the next frame.
  for (int i = 0; i < kMaxDepth + 2; ++i) {
    Bytes frame = {0x11, 0x00, 0x01};
    deep.insert(deep.end(), frame.begin(), frame.end());
  }
  // A NULL closes the innermost array, so the bytes are complete and only the depth is at fault.
  deep.push_back(0x00);
  // Most cases open with 12 00 01 00 01 'a', a sound object with one entry named "a", so the fault
  // lies in what follows. The count case claims 0xFFFF entries with one byte left, and the
  // negative length is FF FF FF FF, which is -1 as a signed 32-bit number.
  const BadInput cases[] = {
      {"empty input", {}},
      {"not an object", {0x11, 0x00, 0x00}},
      {"unknown type code", {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 99}},
      {"class code", {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 19}},
      {"bool other than 0/1", {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 0x01, 0x02}},
      // Values with 9 bytes or more after them take the decoder's quick path: the same faults there.
      {"bool other than 0/1, more after",
       {0x12, 0x00, 0x02, 0x00, 0x01, 'a', 0x01, 0x02, 0x00, 0x01, 'b', 0x05, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"truncated int", {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 0x04, 0x00, 0x01}},
      {"string beyond 10 bytes of data",
       {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 0x08, 0x00, 0x0B, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}},
      {"string beyond the data", {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 0x08, 0x00, 0x09, 'x'}},
      {"count beyond the data", {0x12, 0xFF, 0xFF, 0x00}},
      {"array count beyond the data", {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 0x0C, 0x7F, 0xFF, 0, 0, 0, 1}},
      {"negative byte-array length", {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 0x0A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"text beyond the data", {0x12, 0x00, 0x01, 0x00, 0x01, 'a', 0x14, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"trailing bytes", {0x12, 0x00, 0x00, 0x00}},
  };
  for (auto& c : cases) EXPECT_THROW(DecodeObject(c.bytes), ProtocolError) << c.name;
  EXPECT_THROW(DecodeArray(deep), ProtocolError) << "nesting beyond the limit";
  // The key length is 01 00, or 256. All 256 bytes and a NULL value follow, so nothing is
  // truncated and the length alone must cause the refusal.
  Bytes long_key = {0x12, 0x00, 0x01, 0x01, 0x00};
  long_key.insert(long_key.end(), 256, 'k');
  long_key.push_back(0x00);
  EXPECT_THROW(DecodeObject(long_key), ProtocolError) << "a key of 256 bytes";
}

TEST(Sfs2xDataObject, EmptyKeyIsAKeyLikeAnyOther) {
  // What the official client writes for putInt("", 1), and a NULL under "".
  const Bytes official = {0x12, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01};
  // The key length is 00 00, so the type code follows it directly.
  auto o = DecodeObject(official);
  EXPECT_EQ(o->GetInt(""), 1);
  EXPECT_EQ(Encode(*o), official);
  EXPECT_TRUE(DecodeObject(Bytes{0x12, 0x00, 0x01, 0x00, 0x00, 0x00})->IsNull(""));
}

TEST(Sfs2xDataObject, RepeatedKeyOnTheWireKeepsTheLastValue) {
  Bytes twice = {0x12, 0x00, 0x02, 0x00, 0x01, 'a', 0x02, 0x01, 0x00, 0x01, 'a', 0x02, 0x02};
  auto o = DecodeObject(twice);
  // The wire announces two entries, but the object ends up with one.
  EXPECT_EQ(o->Size(), 1u);
  EXPECT_EQ(o->GetByte("a"), 2);

  // The same in an object big enough to be looked up through its index.
  auto big = DataObject::Create();
  for (int i = 0; i < 40; ++i) big->PutInt("k" + std::to_string(i), i);
  Bytes bytes = Encode(*big);
  // Byte 2 is the low half of the entry count. Patching it alone works because 41 is below 256 and
  // the high byte stays 0.
  bytes[2] = 41;  // one more entry: "k3" again, as BYTE 7
  Bytes again = {0x00, 0x02, 'k', '3', 0x02, 0x07};
  bytes.insert(bytes.end(), again.begin(), again.end());
  auto back = DecodeObject(bytes);
  EXPECT_EQ(back->Size(), 40u);
  // k3 was an INT, so GetByte would throw had the old value been kept.
  EXPECT_EQ(back->GetByte("k3"), 7);
  EXPECT_EQ(back->Entries()[3].first, "k3") << "a replaced key keeps its place";
  for (int i : {0, 17, 39}) EXPECT_EQ(back->GetInt("k" + std::to_string(i)), i);
  EXPECT_FALSE(back->ContainsKey("k40"));
}

TEST(Sfs2xDataObject, DecodedKeysOfEveryLengthAreFoundAndRepeatsCaught) {
  // The decoder reads and compares short keys as two words, Get hashes them
  // byte by byte: both must agree for every length, in a small object (its
  // filter) and a big one (its index). Keys of one length differ in their
  // last byte only.
  const std::vector<size_t> small_lengths = {0, 3, 8, 9, 12, 20};
  for (bool big : {false, true}) {
    // The big one: lengths 1 to 20 twice over, then 20 more of 12 bytes.
    const int count = big ? 60 : static_cast<int>(small_lengths.size());
    auto o = DataObject::Create();
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
      // In the big object, key 25 has length 1 + 25 % 20 = 6 and ends in 'b', giving "kkkkkb".
      // Keys 40 to 59 all have 12 bytes and add `i` to the last one, which keeps them distinct
      // from each other and from keys 11 and 31.
      std::string key(big ? (i < 40 ? 1 + i % 20 : 12) : small_lengths[i], 'k');
      if (!key.empty()) key.back() = static_cast<char>('a' + (big ? i / 20 : 0) + (i >= 40 ? i : 0));
      keys.push_back(key);
      o->PutInt(key, i);
    }
    // Then a 12-byte key again, as BYTE 7 (it replaces the first value in place), and one more key.
    const std::string again = big ? keys[31] : keys[4];
    const std::string more = "pad-pad-pad-pad";
    Bytes bytes = Encode(*o);
    // Two entries are appended by hand, so the count becomes 8 or 62, which still fits the low
    // byte.
    bytes[2] = static_cast<std::uint8_t>(count + 2);
    Bytes tail = {0x00, static_cast<std::uint8_t>(again.size())};
    tail.insert(tail.end(), again.begin(), again.end());
    tail.insert(tail.end(), {0x02, 0x07, 0x00, static_cast<std::uint8_t>(more.size())});
    tail.insert(tail.end(), more.begin(), more.end());
    tail.insert(tail.end(), {0x04, 0x00, 0x00, 0x00, 0x63});
    bytes.insert(bytes.end(), tail.begin(), tail.end());

    auto back = DecodeObject(bytes);
    // One appended entry replaces an existing key and the other is new, so the size grows by one,
    // not two.
    ASSERT_EQ(back->Size(), static_cast<size_t>(count + 1)) << (big ? "big" : "small");
    for (int i = 0; i < count; ++i) {
      // The repeated key now holds a BYTE, on which GetInt would throw; it is checked after the
      // loop.
      if (keys[i] == again) continue;
      EXPECT_EQ(back->GetInt(keys[i]), i) << "length " << keys[i].size();
      // A key one byte longer than a stored one must not match it.
      EXPECT_FALSE(back->ContainsKey(keys[i] + "x"));
    }
    EXPECT_EQ(back->GetByte(again), 7);
    EXPECT_EQ(back->GetInt(more), 99);
    EXPECT_EQ(back->Entries()[big ? 31 : 4].first, again) << "a replaced key keeps its place";
  }
}

TEST(Sfs2xDataObject, FloatingPointSpecialsRoundTrip) {
  auto o = DataObject::Create();
  o->PutDouble("nan", std::nan("")).PutFloat("inf", INFINITY);
  auto back = DecodeObject(Encode(*o));
  // NaN is not equal to itself, so the values are classified here instead of comparing the two
  // objects.
  EXPECT_TRUE(std::isnan(back->GetDouble("nan")));
  EXPECT_TRUE(std::isinf(back->GetFloat("inf")));
}

}  // namespace
}  // namespace kt::sfs2x
