#include "platform/bundles/bundle_archive.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(a->SceneNames(), (std::vector<std::string>{"scene_preload"}));
  EXPECT_EQ(a->ReadText("ui/logo.txt"), "logo");
  EXPECT_EQ(a->Read("bin/blob"), (std::vector<std::uint8_t>{0, 1, 2, 255}));
  EXPECT_FALSE(a->Read("missing"));
  EXPECT_EQ(a->Entries().size(), 3u);
}

TEST(BundleArchive, EmptyBundleAndBadFiles) {
  test::TempDir dir;
  BundleWriter().Write(dir / "empty.bundle");
  EXPECT_TRUE(BundleArchive::Open(dir / "empty.bundle")->Entries().empty());
  Files::WriteAllText(dir / "junk.bundle", "not a zip");
  EXPECT_THROW(BundleArchive::Open(dir / "junk.bundle"), IoError);
  EXPECT_THROW(BundleArchive::Open(dir / "none.bundle"), IoError);
  BundleWriter w;
  EXPECT_THROW(w.AddText("../escape", "x"), ArgumentError);
}

TEST(BundleArchive, ManifestRoundTripAndDependencies) {
  BundleManifest m;
  m.bundles["scenes/scene_preload"] = {"aa", {"common", "ui"}};
  m.bundles["ui"] = {"bb", {"common", "fonts"}};
  m.bundles["common"] = {"cc", {}};
  m.bundles["fonts"] = {"dd", {}};
  auto back = BundleManifest::Parse(m.ToJson());
  EXPECT_EQ(back.bundles.at("ui").hash, "bb");
  EXPECT_EQ(back.AllDependencies("scenes/scene_preload"), (std::vector<std::string>{"common", "fonts", "ui"}));
  EXPECT_THROW(BundleManifest::Parse("[]"), FormatError);
  EXPECT_THROW(BundleManifest::Parse("{"), FormatError);
}

TEST(BundleArchive, SafeNames) {
  for (const char* good : {"common", "scenes/scene_preload", "audio/sound"}) EXPECT_TRUE(IsSafeRelativeName(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a/", ".", "a\\b"})
    EXPECT_FALSE(IsSafeRelativeName(bad)) << bad;
  EXPECT_FALSE(IsSafeRelativeName(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace kt
