// Pictures and fonts found by name in loaded bundles: drawn, placeholders for
// the missing and the corrupt (logged once, not every frame), and released
// when their bundle is unloaded.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/bundles/asset_bundles.h"
#include "platform/bundles/bundle_store.h"
#include "platform/engine/log.h"
#include "platform/render/text.h"
#include "platform/web/web_request.h"
#include "render_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

class BundleAssets : public test::RenderTest {
 protected:
  // The first folder is what the server offers, the second is where the bundle cache lives.
  // Separate folders make the bundle travel over HTTP.
  test::TempDir store, cache;
  test::HttpServer server;

  void SetUp() override {
    // A static setting that outlives the test, so TearDown puts it back to 0.
    Web::SetPollPatience(std::chrono::milliseconds(2));
    RenderTest::SetUp();
    AssetBundles::ResetForTests();
    AssetBundles::SetCacheFolder(cache.path());
    // The platform name must be the one LoadArt passes to Initialize.
    BundleStoreWriter w(store.path(), "Android");
    BundleWriter art;
    auto red = Picture(4, 4, [](int, int) { return Color::red(); });
    art.Add("pictures/red.png", EncodePng(*red));
    // A correct PNG signature followed by junk: the entry is found in the bundle but cannot be
    // decoded, which is a different case from a missing name.
    art.AddText("pictures/broken.png", "\x89PNG\r\n\x1a\nnot really");
    std::ifstream font(TextEngine_DefaultFont(), std::ios::binary);
    art.Add("fonts/game.ttf", std::vector<std::uint8_t>((std::istreambuf_iterator<char>(font)), std::istreambuf_iterator<char>()));
    w.Add("art", art);
    // The store is completed before the server begins to offer it.
    w.Finish();
    server.ServeFolder(store.path());
    server.Start();
    AssetBundles::SetSourceRoot(server.Url());
  }
  void TearDown() override {
    Web::SetPollPatience(std::chrono::milliseconds(0));
    AssetBundles::ResetForTests();
    RenderTest::TearDown();
  }
  static std::string TextEngine_DefaultFont() { return render::TextEngine::DefaultSystemFont(); }
  // Runs frames until the set-up has finished and then until the bundle is in, since both take
  // several steps. Each wait ends after 2000 steps, so a failed load cannot hang the test.
  void LoadArt() {
    auto op = AssetBundles::Initialize("Android");
    ASSERT_TRUE(op);
    ASSERT_TRUE(Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005));
    AssetBundles::LoadBundle("art");
    ASSERT_TRUE(Engine::StepUntil([] { return AssetBundles::GetLoaded("art") != nullptr; }, 2000, 0.005));
  }
  // The name serves both as the node's name and as the picture to look up. White leaves the
  // picture's own colours unchanged. root_ must be set before the call.
  Image* Named(const char* name, Vector2 pos) {
    Image* img = Fill(Box(name, root_, pos, {40, 40}), Color::white());
    img->sprite = Sprite::Named(name);
    return img;
  }
  GameObject* root_ = nullptr;
};

TEST_F(BundleAssets, DrawnMissingCorruptAndReleased) {
  LoadArt();
  root_ = Root();
  Fill(root_, Color::black());
  Named("pictures/red", {-60, 0});  // the extension is optional
  Named("pictures/broken.png", {0, 0});
  Named("pictures/nowhere.png", {60, 0});
  Text* t = Label(Box("label", root_, {0, 60}, {200, 40}), "Bundle font", 20);
  t->font = "fonts/game";

  // Starts after loading, so the warnings counted below come from drawing alone.
  LogCapture log;
  render::Surface s;
  // Three frames with two bad pictures: a warning in every frame would give six lines, not two.
  for (int i = 0; i < 3; ++i) s = Draw(320, 180);
  // The screen's centre is (160, 90), so the box at -60 is centred on x = 100.
  ExpectNear(s.At(100, 90), Color::red());
  // The placeholders are magenta and grey squares.
  auto is_placeholder = [&](int x0) {
    // Looks along one row for both colours, as a single one could come from something else. The
    // boxes are 40 wide: the middle one covers 140 to 180, so starting at 145 keeps the 30 pixels
    // inside it.
    bool magenta = false, grey = false;
    for (int x = x0; x < x0 + 30; ++x) {
      const Color c = s.At(x, 90);
      magenta = magenta || (c.r > 0.9f && c.g < 0.1f && c.b > 0.9f);
      grey = grey || (c.r > 0.2f && c.r < 0.3f && c.g > 0.2f && c.g < 0.3f);
    }
    return magenta && grey;
  };
  EXPECT_TRUE(is_placeholder(145));
  EXPECT_TRUE(is_placeholder(205));
  EXPECT_EQ(log.Lines(LogLevel::Warning).size(), 2u) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.ContainsSubstring("\"pictures/broken.png\" in bundle art cannot be decoded"));
  EXPECT_TRUE(log.ContainsSubstring("no picture \"pictures/nowhere.png\" in the loaded bundles"));
  EXPECT_FALSE(log.ContainsSubstring("font"));  // the bundle's font was found
  // The label is centred at y = 90 + 60 = 150. A whole stretch is searched, because a single pixel
  // could fall between letters.
  bool text_drawn = false;
  for (int x = 110; x < 210; ++x) text_drawn = text_drawn || s.At(x, 150).r > 0.5f;
  EXPECT_TRUE(text_drawn);
  // Only the red picture counts; placeholders are not kept as bundle pictures.
  EXPECT_EQ(render::Renderer::Main().assets().pictureCount(), 1u);

  // Unloaded, the bundle's pictures go with it; the picture is missing now.
  AssetBundles::Unload("art");
  s = Draw(320, 180);
  EXPECT_EQ(render::Renderer::Main().assets().pictureCount(), 0u);
  // The red box covers 80 to 120 and now shows the placeholder, so the renderer did not go on
  // using the old picture.
  EXPECT_TRUE(is_placeholder(85));
}

}  // namespace
}  // namespace kt
