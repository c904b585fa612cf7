// The software renderer against UI trees: what the screen holds, back to front,
// and screenshots read the right rows.
#include <gtest/gtest.h>

#include "platform/engine/application.h"
#include "platform/engine/errors.h"
#include "platform/engine/game_object.h"
#include "platform/render/screen_buffer.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class ScreenBufferTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Screen::SetSize(200, 100);
    canvas_ = GameObject::CreateUI("canvas");
    canvas_->AddComponent<Canvas>();
    canvas_->rectTransform()->sizeDelta = {200, 100};
  }
  // An image of `size` whose bottom-left corner sits at screen position `at`.
  Image* Box(const std::string& name, Vector2 at, Vector2 size, Color color, Transform* parent = nullptr) {
    auto* go = GameObject::CreateUI(name, parent ? parent : canvas_->transform());
    auto* r = go->rectTransform();
    r->anchorMin = r->anchorMax = {0, 0};
    r->pivot = {0, 0};
    r->sizeDelta = size;
    r->anchoredPosition = at;
    auto* img = go->AddComponent<Image>();
    img->color = color;
    return img;
  }
  static void ExpectColor(Vector2 p, Color want) {
    Color c = ScreenBuffer::Main().GetPixel(static_cast<int>(p.x), static_cast<int>(p.y));
    EXPECT_NEAR(c.r, want.r, 0.01) << "at " << p;
    EXPECT_NEAR(c.g, want.g, 0.01) << "at " << p;
    EXPECT_NEAR(c.b, want.b, 0.01) << "at " << p;
  }
  GameObject* canvas_ = nullptr;
};

TEST_F(ScreenBufferTest, DrawsVisibleImagesBackToFront) {
  Box("back", {0, 0}, {200, 100}, Color::blue());
  Image* front = Box("front", {10, 20}, {30, 40}, Color::red());
  Box("hidden", {100, 0}, {50, 50}, Color::green())->gameObject()->SetActive(false);
  Box("disabled", {150, 50}, {50, 50}, Color::green())->SetEnabled(false);
  Box("half", {100, 60}, {20, 20}, Color(1, 1, 1, 0.5f));
  auto* faded = Box("faded", {160, 0}, {20, 20}, Color::red());
  faded->gameObject()->AddComponent<CanvasGroup>()->alpha = 0;

  ScreenBuffer::Main().Render();
  EXPECT_EQ(ScreenBuffer::Main().width(), 200);
  EXPECT_EQ(ScreenBuffer::Main().height(), 100);
  ExpectColor({10, 20}, Color::red());    // inside, first pixel
  ExpectColor({39, 59}, Color::red());    // inside, last pixel
  ExpectColor({40, 20}, Color::blue());   // just right of it
  ExpectColor({10, 60}, Color::blue());   // just above it
  ExpectColor({120, 10}, Color::blue());  // inactive object
  ExpectColor({170, 70}, Color::blue());  // disabled image
  ExpectColor({110, 70}, Color(0.5f, 0.5f, 1));
  ExpectColor({165, 5}, Color::blue());  // opacity group at 0

  // Children draw over parents; a later sibling over an earlier one.
  Box("child", {0, 0}, {5, 5}, Color::green(), front->transform());
  ScreenBuffer::Main().Render();
  ExpectColor({12, 22}, Color::green());
}

TEST_F(ScreenBufferTest, PicturesAreSampledAndCanvasesSorted) {
  auto tex = std::make_shared<Texture2D>();
  tex->width = 2;
  tex->height = 2;  // rows from the top: red green / blue white
  tex->rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  tex->filterMode = FilterMode::Point;  // four flat quarters, to find the corners by
  Image* img = Box("pic", {0, 0}, {20, 20}, Color::white());
  img->sprite = Sprite::FromTexture(tex);
  ScreenBuffer::Main().Render();
  ExpectColor({2, 18}, Color::red());   // top-left
  ExpectColor({18, 18}, Color::green());
  ExpectColor({2, 2}, Color::blue());   // bottom-left
  ExpectColor({18, 2}, Color::white());

  // A second root canvas with a higher sorting order draws on top.
  auto* over = GameObject::CreateUI("over");
  over->AddComponent<Canvas>()->sortingOrder = 5;
  over->rectTransform()->sizeDelta = {200, 100};
  Box("cover", {0, 0}, {10, 10}, Color::black(), over->transform());
  canvas_->GetComponent<Canvas>()->sortingOrder = 1;
  ScreenBuffer::Main().Render();
  ExpectColor({2, 2}, Color::black());
}

TEST_F(ScreenBufferTest, ReadPixelsPutsTheTopRowFirst) {
  Box("bottom", {0, 0}, {200, 50}, Color::green());
  Box("top", {0, 50}, {200, 50}, Color::red());
  Texture2D shot;
  shot.width = 4;
  shot.height = 4;
  shot.rgba.assign(64, 0);
  ScreenBuffer::Main().ReadPixels(Rect{10, 48, 4.9f, 4.2f}, shot);  // rows 48..51: two red above two green
  EXPECT_EQ(shot.GetPixel(0, 0), Color::red());
  EXPECT_EQ(shot.GetPixel(3, 1), Color::red());
  EXPECT_EQ(shot.GetPixel(0, 2), Color::green());
  EXPECT_EQ(shot.GetPixel(3, 3), Color::green());

  EXPECT_THROW(ScreenBuffer::Main().ReadPixels(Rect{198, 0, 4, 4}, shot), ArgumentError);  // off the screen
  EXPECT_THROW(ScreenBuffer::Main().ReadPixels(Rect{0, 0, 0, 4}, shot), ArgumentError);
  EXPECT_THROW(ScreenBuffer::Main().ReadPixels(Rect{0, 0, 8, 8}, shot), ArgumentError);    // too big for it
}

}  // namespace
}  // namespace kt
