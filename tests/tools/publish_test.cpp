// kt publish: the store layout the launcher reads, replacing an earlier
// publish, and refusing bad content before anything is written.
#include <gtest/gtest.h>

#include <functional>

#include "content/kt_manifest_info.h"
#include "platform/bundles/bundle_archive.h"
#include "platform/io/crypto.h"
#include "platform/io/json.h"
#include "tools_fixture.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using Kelto::Common::HashMD5::KTManifestInfo;
using tools::Publish;
using tools::PublishError;

// Calls publish as a library function on real folders and inspects the store it leaves on disk.
// Good content is followed from its source files through both manifests down to the scene inside a
// bundle, with MD5 hashes linking the steps. Bad content is made by spoiling a small valid set in
// one way per case, so that each error message has a single cause. The remaining tests cover
// publishing a version again, several scene errors in one message, and component types that come
// from the game module.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  // Lists one level only and keeps bare names. Directory order is unspecified, so the names are
  // sorted below to compare equal on every run.
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Publish, ExampleContentBecomesTheStoreTheLauncherReads) {
  test::TempDir out;
  const fs::path content = fs::path(KT_SOURCE_DIR) / "examples/content";
  auto result = Publish(test::PublishTo(content, out.path()));
  const fs::path platform = out / "v1.0/Android";
  EXPECT_EQ(result.platform_folder, platform);
  EXPECT_EQ(Names(out.path()), std::vector<std::string>{"v1.0"});  // no staging left behind

  auto manifest = json::ReadText<KTManifestInfo>(Files::ReadAllText(platform / "coredatas/system.json"));
  std::map<std::string, std::string> listed;
  for (const auto& i : manifest.Infos) listed[i.Name] = i.Version;
  EXPECT_EQ(listed, (std::map<std::string, std::string>{
                        {"CodeLib.dll.file", crypto::Md5FileHex(KT_EXAMPLE_MODULE)},
                        {"config.json", crypto::Md5FileHex(content / "data/config.json")},
                        {"strings_en.json", crypto::Md5FileHex(content / "data/strings_en.json")}}));
  for (const auto& [name, md5] : listed) EXPECT_EQ(crypto::Md5FileHex(platform / "coredatas" / name), md5) << name;
  // Each entry's "Size", for a progress total known before the first byte.
  const auto written = nlohmann::json::parse(Files::ReadAllText(platform / "coredatas/system.json"));
  for (const auto& entry : written.at("Infos"))
    EXPECT_EQ(entry.at("Size").get<std::uintmax_t>(), fs::file_size(platform / "coredatas" / entry.at("Name").get<std::string>()))
        << entry;
  EXPECT_EQ(manifest.Bundles, (std::vector<std::string>{"common", "scenes/scene_preload", "scenes/scene_lobby"}));
  EXPECT_EQ(manifest.AppInfo.Version, "1.0");

  auto archive = BundleArchive::Open(platform / "Android");
  auto bundles = BundleManifest::Parse(archive->ReadText(kBundleManifestAsset).value());
  ASSERT_EQ(bundles.bundles.size(), 4u);
  for (const auto& [name, info] : bundles.bundles) {
    EXPECT_EQ(info.hash, crypto::Md5FileHex(platform / name)) << name;
    EXPECT_EQ(bundles.sizes[name], fs::file_size(platform / name)) << name << ": its \"size\", for the total up front";
  }
  EXPECT_EQ(bundles.bundles["scenes/scene_preload"].dependencies, std::vector<std::string>{"common"});
  EXPECT_TRUE(bundles.Has("scenes/scene_login"));  // listed, though not preloaded

  auto preload = BundleArchive::Open(platform / "scenes/scene_preload");
  auto scene = nlohmann::json::parse(preload->ReadText("scene_preload.scene").value());
  const auto& loader = scene["objects"][0]["components"][0];
  EXPECT_EQ(loader["type"], "Kelto.KTLoader");
  EXPECT_EQ(loader["fields"]["m_ScriptName"], "Orvik.Example.GameEntry");
  EXPECT_TRUE(BundleArchive::Open(platform / "scenes/scene_lobby")->Contains("scene_lobby.scene"));
}

TEST(Publish, RepublishingReplacesThatVersionOnly) {
  test::TempDir content, out;
  test::WriteSmallContent(content.path());
  Publish(test::PublishTo(content.path(), out.path(), "1.0"));
  Publish(test::PublishTo(content.path(), out.path(), "2.0"));
  // Removed only after both versions are out, so 2.0 must keep the file while the new 1.0 must
  // lose it.
  fs::remove(content / "data/words.txt");
  // Hidden files and folders must be skipped, not refused or packed: one lies among the data, the
  // other inside a bundle's source folder.
  test::Put(content / "data/.DS_Store", "finder droppings");
  test::Put(content / "bundles/common/.git/HEAD", "ref: main");
  Publish(test::PublishTo(content.path(), out.path(), "1.0"));
  EXPECT_FALSE(fs::exists(out / "v1.0/Android/coredatas/.DS_Store"));
  // An exact list of the entries, so the file under .git cannot have slipped into the bundle.
  EXPECT_EQ(BundleArchive::Open(out / "v1.0/Android/common")->Entries(), std::vector<std::string>{"theme.json"});
  EXPECT_FALSE(fs::exists(out / "v1.0/Android/coredatas/words.txt"));  // no stale data file
  EXPECT_TRUE(fs::exists(out / "v2.0/Android/coredatas/words.txt"));
  EXPECT_EQ(Names(out.path()), (std::vector<std::string>{"v1.0", "v2.0"}));

  // A publish that fails leaves the one before it in place.
  test::Put(content / "bundles/scenes/scene_preload/scene_preload.scene", "{broken");
  // Uses version 1.0 again, the one already in the store, so the checks below show that a refusal
  // neither removes nor empties the earlier folder.
  EXPECT_THROW(Publish(test::PublishTo(content.path(), out.path(), "1.0")), PublishError);
  EXPECT_TRUE(fs::exists(out / "v1.0/Android/coredatas/system.json"));
  EXPECT_TRUE(fs::exists(out / "v1.0/Android/scenes/scene_preload"));
}

TEST(Publish, BadContentIsRefusedWithTheReasonAndNothingWritten) {
  struct Case {
    const char* what;
    // Gets the options by reference, so a case can spoil the content on disk, the options, or
    // both, as the module case does when it writes a text file and points the module option at it.
    std::function<void(const fs::path& content, tools::PublishOptions&)> spoil;
    const char* message;
  };
  // Each case expects its own message, so a spoiled set must pass the checks that come before the
  // one it is meant for.
  const Case cases[] = {
      {"no description", [](auto& c, auto&) { fs::remove(c / "content.json"); }, "content.json not found"},
      {"description not JSON", [](auto& c, auto&) { test::Put(c / "content.json", "{"); }, "is not valid JSON"},
      {"bundles missing", [](auto& c, auto&) { test::Put(c / "content.json", "{}"); }, "\"bundles\" must be an array"},
      {"unknown dependency",
       [](auto& c, auto&) { test::Put(c / "content.json", R"({"bundles": [{"name": "common", "dependencies": ["ui"]}]})"); },
       "depends on \"ui\", which is not described"},
      {"dependency loop",
       [](auto& c, auto&) {
         // Each bundle depends on the other. The message spells out the round trip, starting and
         // ending with the bundle described first.
         test::Put(c / "content.json", R"({"bundles": [{"name": "common", "dependencies": ["scenes/scene_preload"]},
                                          {"name": "scenes/scene_preload", "dependencies": ["common"]}]})");
       },
       "loop: common -> scenes/scene_preload -> common"},
      {"name leaving the store",
       [](auto& c, auto&) { test::Put(c / "content.json", R"({"bundles": [{"name": "../common", "source": "bundles/common"}]})"); },
       "must be a relative path"},
      {"bundle named like the manifest bundle",
       [](auto& c, auto&) { test::Put(c / "content.json", R"({"bundles": [{"name": "Android", "source": "bundles/common"}]})"); },
       "taken by the platform's bundle manifest"},
      {"scene not JSON", [](auto& c, auto&) { test::Put(c / "bundles/scenes/scene_preload/scene_preload.scene", "<scene/>"); },
       "scene scene_preload.scene of bundle scenes/scene_preload"},
      {"scene without objects", [](auto& c, auto&) { test::Put(c / "bundles/common/menu.scene", R"({"items": []})"); },
       "is not a scene document"},
      {"bundle without files", [](auto& c, auto&) { fs::remove(c / "bundles/common/theme.json"); }, "holds no files"},
      {"data sub-folder", [](auto& c, auto&) { test::Put(c / "data/more/x.txt", "x"); }, "without sub-folders"},
      {"module copy among the data", [](auto& c, auto&) { test::Put(c / "data/CodeLib.dll.file", "x"); },
       "the game module comes from --module"},
      {"module not a library",
       [](auto& c, auto& o) {
         // The file exists, so this gets past the check for a missing module and fails on its
         // contents.
         test::Put(c / "module.bin", "text");
         o.module = c / "module.bin";
       },
       "is not a shared library"},
      {"module missing", [](auto& c, auto& o) { o.module = c / "none.so"; }, "not found: build it first"},
      // content.json keys are checked, not defaulted
      {"misspelt top-level key",
       [](auto& c, auto&) { test::Put(c / "content.json", R"({"bundle": [], "bundles": []})"); },
       "content.json: \"bundle\": unknown key"},
      {"misspelt bundle key",
       [](auto& c, auto&) {
         // Two letters are swapped. Were the key ignored, the bundle would silently get the
         // default instead of false.
         test::Put(c / "content.json", R"({"bundles": [{"name": "common", "prelaod": false}]})");
       },
       "bundle \"common\": \"prelaod\": unknown key"},
      {"misspelt app key", [](auto& c, auto&) { test::Put(c / "content.json", R"({"bundles": [], "app": {"Url": "x"}})"); },
       "content.json: app.Url: unknown key"},
      // what the launcher loads must be there
      {"no preload bundle",
       [](auto& c, auto&) { test::Put(c / "content.json", R"({"bundles": [{"name": "common"}, {"name": "scenes/scene_login"}]})"); },
       "no bundle \"scenes/scene_preload\""},
      {"no login bundle",
       [](auto& c, auto&) {
         // The preload bundle is present, so the missing login bundle is the first thing to
         // complain about.
         test::Put(c / "content.json", R"({"bundles": [{"name": "common"}, {"name": "scenes/scene_preload"}]})");
       },
       "no bundle \"scenes/scene_login\""},
      {"login bundle of the application key",
       [](auto&, auto& o) { o.app = "kelto"; }, "no bundle \"scenes/scene_login_kelto\""},
      {"preload scene missing",
       [](auto& c, auto&) {
         // Renamed, not deleted: the bundle still holds a file, so the error is about the scene's
         // name and not about an empty bundle.
         fs::rename(c / "bundles/scenes/scene_preload/scene_preload.scene", c / "bundles/scenes/scene_preload/other.scene");
       },
       "holds no scene_preload.scene"},
      {"preload scene without a KTLoader",
       [](auto& c, auto&) { test::Put(c / "bundles/scenes/scene_preload/scene_preload.scene", R"({"objects": [{"name": "P"}]})"); },
       "no component \"Kelto.KTLoader\""},
      // scenes as the player reads them, named by file and place
      {"unregistered component type",
       [](auto& c, auto&) {
         // Indexes count from 0. The valid Image is components[0], so the misspelt type is
         // reported at components[1] of the first child of the first object.
         test::Put(c / "bundles/common/menu.scene", R"({"objects": [{"name": "M", "children": [
                     {"name": "B", "components": [{"type": "Image"}, {"type": "Buton"}]}]}]})");
       },
       "menu.scene: objects[0].children[0].components[1].type: \"Buton\" is not a component type registered"},
      {"unknown field",
       [](auto& c, auto&) {
         // The type is known and only the field name is wrong; the message goes on to list the
         // fields Image does have.
         test::Put(c / "bundles/common/menu.scene",
                   R"({"objects": [{"name": "M", "components": [{"type": "Image", "fields": {"colour": [1, 1, 1, 1]}}]}]})");
       },
       "objects[0].components[0].fields.colour: not a field of Image (fields: "},
      {"reference to no object",
       [](auto& c, auto&) {
         // The scene has an object with the id "m", so the reference fails because of its target,
         // not because ids are absent.
         test::Put(c / "bundles/common/menu.scene", R"({"objects": [{"id": "m", "name": "M", "components": [
                     {"type": "Button", "fields": {"targetGraphic": {"ref": "nowhere"}}}]}]})");
       },
       "fields.targetGraphic: {\"ref\": \"nowhere\"} names no object of this scene"},
      {"entry class not in the module",
       [](auto& c, auto&) {
         // Component type and field are both right; only the class name is off by one letter. The
         // module has to be consulted to notice it.
         test::Put(c / "bundles/scenes/scene_preload/scene_preload.scene", R"({"objects": [{"name": "P", "components": [
                     {"type": "Kelto.KTLoader", "fields": {"m_ScriptName": "Orvik.Example.GameEntri"}}]}]})");
       },
       "fields.m_ScriptName: class \"Orvik.Example.GameEntri\" is not in the game module (classes: "},
      {"unknown key of a scene object",
       [](auto& c, auto&) { test::Put(c / "bundles/common/menu.scene", R"({"objects": [{"name": "M", "component": []}]})"); },
       "menu.scene: objects[0].component: unknown key"},
      // the store folder: clear messages, never an uncaught exception
      {"store folder is a file", [](auto& c, auto& o) { o.out = c / "content.json"; }, "as the store folder: "},
      {"store folder under a file", [](auto& c, auto& o) { o.out = c / "content.json" / "store"; }, "as the store folder: "},
      {"unknown platform", [](auto&, auto& o) { o.platform = "Linux"; }, "unknown platform \"Linux\""},
      {"version with a slash", [](auto&, auto& o) { o.version = "1/0"; }, "must be a plain version text"},
  };
  // Every case builds its own content and output folders, so the order of the table does not
  // matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir content, out;
    test::WriteSmallContent(content.path());
    // The store folder does not exist beforehand, so whatever is found there later was made by
    // publish.
    auto options = test::PublishTo(content.path(), out / "store");
    // Has to come after the options are built, because some cases overwrite fields in them.
    c.spoil(content.path(), options);
    try {
      Publish(options);
      // Reached only when nothing was thrown; without it such a case could pass on the strength of
      // the folder check alone.
      ADD_FAILURE() << "published";
    } catch (const PublishError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Outside the try block, so it is checked whether or not the publish was refused.
    EXPECT_FALSE(fs::exists(out / "store/v1.0")) << "something was written";
  }
}

TEST(Publish, EveryProblemOfTheScenesIsListedAtOnce) {
  test::TempDir content, out;
  test::WriteSmallContent(content.path());
  // Two different faults in two files of one bundle: a type nobody registered here, and below it a
  // component with no type at all.
  test::Put(content / "bundles/common/a.scene", R"({"objects": [{"components": [{"type": "Nope"}]}]})");
  test::Put(content / "bundles/common/b.scene", R"({"objects": [{"components": [{"fields": {}}]}]})");
  try {
    Publish(test::PublishTo(content.path(), out.path()));
    ADD_FAILURE() << "published";
  } catch (const PublishError& e) {
    std::string text = e.what();
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the message begins with the count.
    EXPECT_EQ(text.rfind("2 problems in the scenes:", 0), 0u) << text;
    // Each problem carries its own file name and place, so both can be found from the one message.
    EXPECT_NE(text.find("a.scene: objects[0].components[0].type: \"Nope\""), std::string::npos) << text;
    EXPECT_NE(text.find("b.scene: objects[0].components[0].type: missing"), std::string::npos) << text;
  }
}

TEST(Publish, ComponentTypesOfTheModuleCount) {
  test::TempDir content, out;
  test::WriteSmallContent(content.path());
  // Uses a type that only the component module registers, with a field that module declares for
  // it.
  test::Put(content / "bundles/common/spin.scene",
            R"({"objects": [{"name": "S", "components": [{"type": "Studio.Spinner", "fields": {"speed": 2}}]}]})");
  // Replaces the entry class as well, so this content asks two things of the module: a component
  // type and a class.
  test::Put(content / "bundles/scenes/scene_preload/scene_preload.scene",
            R"({"objects": [{"name": "P", "components": [{"type": "Kelto.KTLoader", "fields": {"m_ScriptName": "Studio.Entry"}}]}]})");
  auto options = test::PublishTo(content.path(), out.path());
  // The example module neither registers the type nor has the class.
  try {
    Publish(options);
    ADD_FAILURE() << "published";
  } catch (const PublishError& e) {
    // Both complaints must be in the same message, one from each scene.
    EXPECT_NE(std::string(e.what()).find("\"Studio.Spinner\" is not a component type"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("class \"Studio.Entry\" is not in the game module"), std::string::npos) << e.what();
  }
  // Nothing but the module changes between the two attempts. The same content and output folder
  // now pass, so types and classes are looked up in the module being published.
  options.module = KT_COMPONENT_MODULE;
  EXPECT_NO_THROW(Publish(options));
}

}  // namespace
}  // namespace kt
