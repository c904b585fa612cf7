#include "platform/bundles/bundle_archive.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/engine/errors.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

TEST(BundleArchive, WritesAndReadsScenesAndAssets) {
  test::TempDir dir;
  BundleWriter w;
  w.AddText("scene_preload.scene", R"({"objects": []})");
  w.AddText("ui/logo.txt", "logo");
  w.Add("bin/blob", {0, 1, 2, 255});
  w.Write(dir / "b.bundle");
  auto a = BundleArchive::Open(dir / "b.bundle");
  // A scene is listed by its entry name without the .scene ending; the other two entries are plain
  // assets and must not show up here.
  EXPECT_EQ(a->SceneNames(), (std::vector<std::string>{"scene_preload"}));
  EXPECT_EQ(a->ReadText("ui/logo.txt"), "logo");
  EXPECT_EQ(a->Read("bin/blob"), (std::vector<std::uint8_t>{0, 1, 2, 255}));
  EXPECT_FALSE(a->Read("missing"));
  EXPECT_EQ(a->Entries().size(), 3u);
}

TEST(BundleArchive, EmptyBundleAndBadFiles) {
  test::TempDir dir;
  // A bundle without entries is still a valid archive, so it opens to an empty list, while junk
  // and an absent file both give IoError.
  BundleWriter().Write(dir / "empty.bundle");
  EXPECT_TRUE(BundleArchive::Open(dir / "empty.bundle")->Entries().empty());
  Files::WriteAllText(dir / "junk.bundle", "not a zip");
  EXPECT_THROW(BundleArchive::Open(dir / "junk.bundle"), IoError);
  EXPECT_THROW(BundleArchive::Open(dir / "none.bundle"), IoError);
  BundleWriter w;
  // The name is checked when the entry is added, so the error comes before Write could create a
  // file.
  EXPECT_THROW(w.AddText("../escape", "x"), ArgumentError);
}

TEST(BundleArchive, ManifestRoundTripAndDependencies) {
  BundleManifest m;
  m.bundles["scenes/scene_preload"] = {"aa", {"common", "ui"}};
  m.bundles["ui"] = {"bb", {"common", "fonts"}};
  m.bundles["common"] = {"cc", {}};
  m.bundles["fonts"] = {"dd", {}};
  m.sizes["ui"] = 5000000000;  // over 32 bits
  auto back = BundleManifest::Parse(m.ToJson());
  EXPECT_EQ(back.bundles.at("ui").hash, "bb");
  EXPECT_EQ(back.sizes, m.sizes) << "a bundle without a size has none";
  // A size that is no byte count is left out, like a member a reader does not know.
  auto odd = BundleManifest::Parse(R"({"bundles": {"a": {"hash": "x", "size": -4}, "b": {"hash": "y", "size": "12"}}})");
  EXPECT_TRUE(odd.sizes.empty());
  EXPECT_EQ(odd.bundles.size(), 2u);
  EXPECT_EQ(back.AllDependencies("scenes/scene_preload"), (std::vector<std::string>{"common", "fonts", "ui"}));
  EXPECT_THROW(BundleManifest::Parse("[]"), FormatError);
  EXPECT_THROW(BundleManifest::Parse("{"), FormatError);
}

// Overwrites the uncompressed size of every entry, in the local headers and the
// central directory alike, with `claim`: what a hostile bundle says about itself.
void ClaimSize(const std::filesystem::path& file, std::uint32_t claim) {
  auto b = Files::ReadAllBytes(file);
  // Stores the claim lowest byte first, as zip headers do: 0xFFFFFFF0 becomes F0 FF FF FF.
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(claim >> (8 * i));
  };
  // A central directory record has 46 fixed bytes, so this bound keeps both the signature test and
  // the four bytes written by put inside the buffer.
  for (size_t i = 0; i + 46 <= b.size(); ++i) {
    // The uncompressed size sits 22 bytes into a local header and 24 bytes into a central
    // directory record, hence the two offsets.
    if (b[i] == 'P' && b[i + 1] == 'K' && b[i + 2] == 3 && b[i + 3] == 4) put(i + 22);
    if (b[i] == 'P' && b[i + 1] == 'K' && b[i + 2] == 1 && b[i + 3] == 2) put(i + 24);
  }
  Files::WriteAllBytes(file, b);
}

TEST(BundleArchive, EntriesAreCappedAndBombsRefused) {
  test::TempDir dir;
  const BundleLimits saved = BundleArchive::Limits();
  // Each limit is small enough to be hit by one entry below: 1048576 bytes for an entry, 65536 for
  // a document, and 50 times for inflation.
  BundleLimits small;
  small.max_entry_size = 1 << 20;
  small.max_document_size = 64 << 10;
  small.ratio_floor = 64 << 10;
  small.max_ratio = 50;
  BundleArchive::SetLimits(small);
  // A fixed seed gives the same 307200 characters on every run. Random text barely compresses, so
  // ok.bin passes the ratio check although it is larger than ratio_floor.
  std::mt19937 rng(15);
  std::string noise;
  for (int i = 0; i < (300 << 10); ++i) noise += static_cast<char>('!' + rng() % 90);
  BundleWriter w;
  w.AddText("big.bin", noise + noise + noise + noise);      // 1.2 MB, honest
  w.AddText("zeros.bin", std::string(512 << 10, '\0'));     // inflates ~1000 times
  w.AddText("scene_a.scene", noise.substr(0, 100 << 10));  // over the document limit
  w.AddText("ok.bin", noise);
  w.Write(dir / "b.bundle");
  auto a = BundleArchive::Open(dir / "b.bundle");
  struct Case {
    const char* entry;
    const char* fragment;  // empty: reads
  } cases[] = {{"big.bin", "larger than the limit of 1048576 bytes"},
               {"zeros.bin", "inflates more than 50 times"},
               {"ok.bin", ""},
               {"missing", "is missing"}};
  for (auto& c : cases) {
    std::string why;
    auto bytes = a->Read(c.entry, &why);
    // An empty fragment means the read must succeed. The search below then passes trivially, since
    // an empty string is found at position 0.
    EXPECT_EQ(bytes.has_value(), !*c.fragment) << c.entry << ": " << why;
    EXPECT_NE(why.find(c.fragment), std::string::npos) << c.entry << ": " << why;
  }
  EXPECT_EQ(a->ReadText("ok.bin"), noise);
  std::string why;
  EXPECT_FALSE(a->ReadDocument("scene_a.scene", &why));
  EXPECT_NE(why.find("larger than the limit of 65536"), std::string::npos) << why;
  EXPECT_TRUE(a->ReadText("scene_a.scene")) << "an asset of that size is fine";
  a.reset();

  // Sizes in the archive are claims: a header saying 4 GB is refused without
  // reading, one saying 4 bytes is caught when the stream says otherwise.
  BundleArchive::SetLimits(saved);
  BundleWriter tiny;
  tiny.AddText("a.txt", noise);
  for (std::uint32_t claim : {0xFFFFFFF0u, 4u}) {
    // Written anew in each round, because ClaimSize patches the file in place.
    tiny.Write(dir / "lie.bundle");
    ClaimSize(dir / "lie.bundle", claim);
    auto lie = BundleArchive::Open(dir / "lie.bundle");
    std::string reason;
    EXPECT_FALSE(lie->Read("a.txt", &reason)) << claim;
    EXPECT_FALSE(reason.empty());
  }
}

TEST(BundleArchive, DependencyCyclesAreFoundAndDeepChainsWalked) {
  BundleManifest m;
  m.bundles["a"] = {"h", {"b"}};
  m.bundles["b"] = {"h", {"c", "d"}};
  m.bundles["c"] = {"h", {"a"}};
  m.bundles["d"] = {"h", {}};
  m.bundles["self"] = {"h", {"self"}};
  m.bundles["diamond"] = {"h", {"left", "right"}};
  m.bundles["left"] = {"h", {"d"}};
  m.bundles["right"] = {"h", {"d"}};
  m.bundles["into"] = {"h", {"d", "b"}};  // reaches the cycle without being on it
  EXPECT_EQ(m.FindCycle("a"), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(m.FindCycle("self"), (std::vector<std::string>{"self", "self"}));
  // The result holds the loop alone, closed by repeating its first name: the way in from "into" is
  // dropped, and d is a dead end.
  EXPECT_EQ(m.FindCycle("into"), (std::vector<std::string>{"b", "c", "a", "b"}));
  // Reaching d through both left and right is no cycle; only meeting a bundle again on the current
  // path counts.
  EXPECT_TRUE(m.FindCycle("diamond").empty());
  EXPECT_TRUE(m.FindCycle("d").empty());
  EXPECT_TRUE(m.FindCycle("unknown").empty());
  EXPECT_EQ(m.AllDependencies("diamond"), (std::vector<std::string>{"d", "left", "right"}));

  BundleManifest chain;  // deeper than any stack would hold by recursion
  const int n = 100000;
  for (int i = 0; i < n; ++i) chain.bundles["b" + std::to_string(i)] = {"h", {"b" + std::to_string(i + 1)}};
  EXPECT_TRUE(chain.FindCycle("b0").empty());
  auto deps = chain.AllDependencies("b0");
  ASSERT_EQ(deps.size(), static_cast<size_t>(n));
  EXPECT_EQ(deps.front(), "b" + std::to_string(n));  // the deepest first
  chain.bundles["b" + std::to_string(n)] = {"h", {"b0"}};
  // Closing the chain makes a ring of n + 1 bundles, b0 to b100000. Starting at b7 lists them all
  // and then b7 again, which gives n + 2.
  EXPECT_EQ(chain.FindCycle("b7").size(), static_cast<size_t>(n + 2));
}

TEST(BundleArchive, SafeNames) {
  for (const char* good : {"common", "scenes/scene_preload", "audio/sound"}) EXPECT_TRUE(IsSafeRelativeName(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a/", ".", "a\\b"})
    EXPECT_FALSE(IsSafeRelativeName(bad)) << bad;
  // The explicit length keeps the embedded zero byte; built from the literal alone, the string
  // would end at "a" and be a good name.
  EXPECT_FALSE(IsSafeRelativeName(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace kt
