// The renderer's pictures of small UI trees against reference PNGs, and the
// layout and hit tests the pictures depend on.
#include <gtest/gtest.h>

#include "platform/engine/input.h"
#include "platform/engine/log.h"
#include "render_fixture.h"

namespace kt {
namespace {

class RendererTest : public test::RenderTest {};

// A stretched root under a canvas scaler, as phone games lay out: corner boxes
// stay in the corners, a header keeps to the top, and the picture and the hit
// test agree on where the button is.
TEST_F(RendererTest, StretchedRootTakesTheScreenAtEverySize) {
  struct Case {
    int w, h;
    const char* reference;
    float scale;
  };
  for (const Case& c : {Case{320, 180, "stretched_320x180", 1.0f}, Case{480, 270, "stretched_480x270", 1.5f},
                        Case{180, 320, "stretched_180x320", 0.5625f}}) {
    SCOPED_TRACE(c.reference);
    Engine::Reset();
    GameObject* root = Root();
    auto* scaler = root->AddComponent<CanvasScaler>();
    scaler->uiScaleMode = CanvasScaler::ScaleMode::ScaleWithScreenSize;
    scaler->referenceResolution = {320, 180};
    scaler->screenMatchMode = CanvasScaler::ScreenMatchMode::Expand;
    Fill(root, {0.1f, 0.12f, 0.2f, 1});
    GameObject* header = Node("header", root, {0, 1}, {1, 1}, {0, 0}, {0, 40}, {0.5f, 1});
    Fill(header, {0.3f, 0.1f, 0.1f, 1});
    Label(Node("title", header, {0, 0}, {1, 1}, {0, 0}, {-20, 0}), "Title", 24)->color = {1, 0.85f, 0.3f, 1};
    Fill(Node("bl", root, {0, 0}, {0, 0}, {0, 0}, {20, 20}, {0, 0}), Color::red());
    Fill(Node("br", root, {1, 0}, {1, 0}, {0, 0}, {20, 20}, {1, 0}), Color::green());
    GameObject* button = Box("button", root, {0, -20}, {100, 40});
    Fill(button, {0.2f, 0.5f, 0.9f, 1});
    button->AddComponent<Button>();

    Screen::SetSize(c.w, c.h);
    EXPECT_FLOAT_EQ(root->rectTransform()->rect().width * c.scale, static_cast<float>(c.w));
    EXPECT_FLOAT_EQ(root->rectTransform()->rect().height * c.scale, static_cast<float>(c.h));
    const render::Surface s = Draw(c.w, c.h);
    ExpectPicture(s, c.reference);
    // The button's centre, in pixels, is where a click lands on it.
    const Vector2 centre{c.w / 2.0f, c.h / 2.0f - 20 * c.scale};
    EXPECT_EQ(Input::Raycast(centre), button);
    ExpectNear(s.At(static_cast<int>(centre.x), static_cast<int>(centre.y)), {0.2f, 0.5f, 0.9f, 1});
    ExpectNear(s.At(1, 1), Color::red());
    ExpectNear(s.At(c.w - 2, 1), Color::green());
  }
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// A 24 x 24 frame picture: a 6-texel dark border round a light middle, with a
// red mark in its top-left corner, so stretched borders and flips show.
std::shared_ptr<Sprite> FramedSprite() {
  auto tex = test::RenderTest::Picture(24, 24, [](int x, int y) {
    if (x < 3 && y < 3) return Color::red();
    const bool border = x < 6 || y < 6 || x >= 18 || y >= 18;
    return border ? Color(0.15f, 0.2f, 0.5f, 1) : Color(0.9f, 0.9f, 0.8f, 1);
  });
  auto s = Sprite::FromTexture(tex);
  for (float& b : s->border) b = 6;
  return s;
}

// Sliced keeps the borders at their size while the middle stretches; simple
// stretches everything; tiled repeats; the fills cut by amount and origin.
TEST_F(RendererTest, SlicedTiledAndFilledImages) {
  GameObject* root = Root();
  Fill(root, {0.05f, 0.05f, 0.05f, 1});
  auto sprite = FramedSprite();
  auto image = [&](const char* name, Vector2 pos, Vector2 size, Image::Type type) {
    Image* img = Fill(Box(name, root, pos, size), Color::white());
    img->sprite = sprite;
    img->type = type;
    return img;
  };
  image("simple", {-110, 45}, {80, 40}, Image::Type::Simple);
  image("sliced", {-20, 45}, {80, 40}, Image::Type::Sliced);
  image("tiled", {70, 45}, {80, 40}, Image::Type::Tiled);
  image("sliced-small", {135, 45}, {10, 40}, Image::Type::Sliced)->fillCenter = false;  // borders shrink to fit
  struct FillCase {
    Image::FillMethod method;
    int origin;
    float amount;
    bool clockwise;
  };
  const FillCase fills[] = {{Image::FillMethod::Horizontal, 0, 0.25f, true}, {Image::FillMethod::Horizontal, 1, 0.5f, true},
                            {Image::FillMethod::Vertical, 0, 0.75f, true},   {Image::FillMethod::Radial90, 0, 0.5f, true},
                            {Image::FillMethod::Radial180, 0, 0.5f, false},   {Image::FillMethod::Radial360, 0, 0.75f, true},
                            {Image::FillMethod::Radial360, 2, 0.3f, false}};
  float x = -135;
  for (const FillCase& f : fills) {
    Image* img = Fill(Box("fill", root, {x, -40}, {36, 36}), {0.3f, 0.9f, 0.4f, 1});
    img->type = Image::Type::Filled;
    img->fillMethod = f.method;
    img->fillOrigin = f.origin;
    img->fillAmount = f.amount;
    img->fillClockwise = f.clockwise;
    x += 45;
  }
  const render::Surface s = Draw(320, 180);
  ExpectPicture(s, "sliced_filled");
  // The sliced image's border stays 6 pixels wide; the simple one's is stretched.
  ExpectNear(s.At(-20 + 160 - 40 + 3, 45 + 90), {0.15f, 0.2f, 0.5f, 1});
  ExpectNear(s.At(-20 + 160 - 40 + 8, 45 + 90), {0.9f, 0.9f, 0.8f, 1});
  ExpectNear(s.At(-110 + 160 - 40 + 8, 45 + 90), {0.15f, 0.2f, 0.5f, 1});
}

// The nine alignments, wrapping, truncation, overflow and best fit.
TEST_F(RendererTest, TextAlignmentAndWrapping) {
  GameObject* root = Root();
  Fill(root, {0.1f, 0.1f, 0.15f, 1});
  const TextAnchor anchors[] = {TextAnchor::UpperLeft,  TextAnchor::UpperCenter,  TextAnchor::UpperRight,
                                TextAnchor::MiddleLeft, TextAnchor::MiddleCenter, TextAnchor::MiddleRight,
                                TextAnchor::LowerLeft,  TextAnchor::LowerCenter,  TextAnchor::LowerRight};
  for (int i = 0; i < 9; ++i) {
    GameObject* cell = Node("cell", root, {0, 1}, {0, 1}, {8.0f + (i % 3) * 72, -8.0f - (i / 3) * 44}, {66, 38}, {0, 1});
    Fill(cell, {0.25f, 0.25f, 0.35f, 1});
    Label(Node("label", cell, {0, 0}, {1, 1}, {0, 0}, {0, 0}), "Ag", 14, anchors[i]);
  }
  // Wrapped into the box, the lines that do not fit are dropped...
  GameObject* para = Node("para", root, {1, 1}, {1, 1}, {-8, -8}, {96, 60}, {1, 1});
  Fill(para, {0.2f, 0.3f, 0.2f, 1});
  Label(Node("text", para, {0, 0}, {1, 1}, {0, 0}, {0, 0}), "The quick brown fox jumps over the lazy dog again", 14,
        TextAnchor::UpperLeft);
  // ...overflowing, they go on below it...
  GameObject* over = Node("over", root, {1, 1}, {1, 1}, {-8, -80}, {96, 20}, {1, 1});
  Fill(over, {0.3f, 0.2f, 0.2f, 1});
  Text* t = Label(Node("text", over, {0, 0}, {1, 1}, {0, 0}, {0, 0}), "one two three four", 12, TextAnchor::UpperLeft);
  t->verticalOverflow = VerticalWrapMode::Overflow;
  // ...and best fit picks the largest size that fits.
  GameObject* fit = Node("fit", root, {0, 0}, {0, 0}, {8, 8}, {200, 24}, {0, 0});
  Fill(fit, {0.2f, 0.2f, 0.3f, 1});
  Text* f = Label(Node("text", fit, {0, 0}, {1, 1}, {0, 0}, {0, 0}), "Best fit: <b>shrinks</b> to fit", 40);
  f->resizeTextForBestFit = true;
  f->resizeTextMinSize = 6;
  f->resizeTextMaxSize = 40;
  ExpectPicture(Draw(320, 180), "text_layout");
  const auto& layout = render::Renderer::Main().text().Layout(
      {"Best fit: shrinks to fit", "DejaVuSans.ttf", FontStyle::Normal, 40, 1, 200, 24, TextAnchor::MiddleCenter, 1,
       HorizontalWrapMode::Wrap, VerticalWrapMode::Truncate, true, 6, 40, true});
  EXPECT_LT(layout.fontPixelSize, 24);
  EXPECT_GE(layout.fontPixelSize, 14);
  EXPECT_EQ(layout.lines, 1);
}

// An opacity group fades its subtree as one picture: the red box over the
// white one inside a half group is half red over black, not red showing the
// white through. A group that ignores its parents is drawn at its own alpha
// between the two parts of the group around it, in tree order.
TEST_F(RendererTest, OpacityGroupsFadeAsOneLayer) {
  GameObject* root = Root();
  Fill(root, Color::black());
  GameObject* group = Box("group", root, {-60, 0}, {120, 120});
  group->AddComponent<CanvasGroup>()->alpha = 0.5f;
  Fill(group, Color::white());
  Fill(Box("inner", group, {0, 0}, {60, 60}), Color::red());
  GameObject* solo = Box("solo", group, {90, 0}, {40, 40});
  auto* g = solo->AddComponent<CanvasGroup>();
  g->alpha = 1;
  g->ignoreParentGroups = true;
  Fill(solo, Color::green());
  Fill(Box("after", group, {40, -40}, {40, 40}), Color::blue());
  // Turned, the group's layer still holds its parts as one.
  GameObject* turned = Box("turned", root, {100, 30}, {50, 50});
  turned->transform()->SetLocalEulerAngles({0, 0, 30});
  turned->AddComponent<CanvasGroup>()->alpha = 0.5f;
  Fill(turned, Color::white());
  Fill(Box("turned-inner", turned, {0, 0}, {30, 30}), Color::red());
  const render::Surface s = Draw(320, 180);
  ExpectPicture(s, "opacity_group");
  ExpectNear(s.At(100 - 50, 90 + 50), {0.5f, 0.5f, 0.5f, 1}, 0.02f);  // white at half over black
  ExpectNear(s.At(100, 90), {0.5f, 0, 0, 1}, 0.02f);                  // red at half, no white through it
  ExpectNear(s.At(190, 90), Color::green());
  ExpectNear(s.At(100 + 50, 90 - 50), {0.25f, 0.25f, 0.75f, 1}, 0.02f);  // blue at half over the grey
  ExpectNear(s.At(260, 120), {0.5f, 0, 0, 1}, 0.02f);
}

// A mask clips its children to its rectangle (drawing itself or not), a
// RectMask2D likewise, and a scroll rect clips its content to its view; the
// hit test agrees with what is seen.
TEST_F(RendererTest, MasksClipTheirChildren) {
  GameObject* root = Root();
  Fill(root, {0.1f, 0.1f, 0.1f, 1});
  GameObject* m = Box("mask", root, {-100, 0}, {60, 60});
  Fill(m, {0.3f, 0.3f, 0.6f, 1});
  m->AddComponent<Mask>();
  GameObject* big = Box("big", m, {20, 20}, {60, 60});
  Fill(big, Color::red());
  GameObject* hidden_mask = Box("rectmask", root, {0, 0}, {60, 60});
  hidden_mask->AddComponent<RectMask2D>();
  Fill(Box("big2", hidden_mask, {-20, -20}, {60, 60}), Color::green());
  GameObject* view = Box("view", root, {100, 0}, {60, 80});
  Fill(view, {0.2f, 0.2f, 0.2f, 1});
  auto* scroll = view->AddComponent<ScrollRect>();
  GameObject* content = Node("content", view, {0, 1}, {1, 1}, {0, 0}, {0, 200}, {0.5f, 1});
  scroll->content = content->rectTransform();
  for (int i = 0; i < 6; ++i)
    Fill(Node("row", content, {0, 1}, {1, 1}, {0, -5.0f - 34 * i}, {-10, 30}, {0.5f, 1}), Color(0.9f, 0.6f - i * 0.1f, 0.2f, 1));
  const render::Surface s = Draw(320, 180);
  ExpectPicture(s, "masks");
  ExpectNear(s.At(160 - 100 + 25, 90 + 25), Color::red());             // inside the mask
  ExpectNear(s.At(160 - 100 + 45, 90 + 45), {0.1f, 0.1f, 0.1f, 1});    // outside it: clipped
  EXPECT_NE(Input::Raycast({160 - 100 + 45, 90 + 45}), big);
  EXPECT_EQ(Input::Raycast({160 - 100 + 25, 90 + 25}), big);
  ExpectNear(s.At(260, 90 - 45), {0.1f, 0.1f, 0.1f, 1});  // rows below the view are clipped
}

// Masks turned on the screen clip to their turned rectangle, not to its
// bounds: a mask and a RectMask2D at 45 degrees show their oversized child as
// a diamond with smoothed edges (the engine's masks are rectangles).
TEST_F(RendererTest, TurnedMasksClipToTheirRectangle) {
  GameObject* root = Root();
  Fill(root, {0.1f, 0.1f, 0.1f, 1});
  GameObject* m = Box("mask", root, {-70, 0}, {80, 80});
  m->transform()->SetLocalEulerAngles({0, 0, 45});
  m->AddComponent<Mask>()->showMaskGraphic = false;
  Fill(m, Color::white());
  Fill(Box("big", m, {0, 0}, {200, 200}), Color::red());
  GameObject* rm = Box("rectmask", root, {70, 0}, {80, 80});
  rm->transform()->SetLocalEulerAngles({0, 0, 45});
  rm->AddComponent<RectMask2D>();
  // A child turned back: square to the screen, clipped by the diamond.
  GameObject* child = Box("square", rm, {0, 0}, {200, 200});
  child->transform()->SetLocalEulerAngles({0, 0, -45});
  Fill(child, Color::green());
  const render::Surface s = Draw(320, 180);
  ExpectPicture(s, "masks_turned");
  const float h = 40 * 1.41421356f;  // the diamond's half diagonal
  for (float cx : {160.0f - 70, 160.0f + 70}) {
    const Color inside = cx < 160 ? Color::red() : Color::green();
    ExpectNear(s.At(static_cast<int>(cx), 90), inside);
    ExpectNear(s.At(static_cast<int>(cx + h - 4), 90), inside);
    ExpectNear(s.At(static_cast<int>(cx), static_cast<int>(90 + h - 4)), inside);
    // Corners of the bounds, outside the diamond: what lies under the mask.
    ExpectNear(s.At(static_cast<int>(cx + h - 8), static_cast<int>(90 + h - 8)), {0.1f, 0.1f, 0.1f, 1});
    ExpectNear(s.At(static_cast<int>(cx - h + 8), static_cast<int>(90 - h + 8)), {0.1f, 0.1f, 0.1f, 1});
  }
}

// A picture stretched square to the screen blends its texels (four pixels a
// step, the row's tail one at a time): black to white across ten pixels rises
// steadily and evenly from both ends, without a step where the two meet.
TEST_F(RendererTest, StretchedPictureBlendsItsTexelsEvenly) {
  GameObject* root = Root();
  Fill(root, Color::black());
  Image* img = Fill(Node("ramp", root, {0, 0}, {0, 0}, {3, 3}, {10, 4}, {0, 0}), Color::white());
  img->sprite = Sprite::FromTexture(Picture(2, 2, [](int x, int) { return x ? Color::white() : Color::black(); }));
  const render::Surface s = Draw(16, 10);
  int prev = -1;
  for (int x = 3; x < 13; ++x) {
    const int v = static_cast<int>(std::lround(s.At(x, 4).r * 255));
    EXPECT_GE(v, prev) << "x " << x;
    EXPECT_NEAR(v + std::lround(s.At(15 - x, 4).r * 255), 255, 1) << "x " << x;
    prev = v;
  }
  EXPECT_LT(s.At(3, 4).r, 0.06f);
  EXPECT_GT(s.At(12, 4).r, 0.94f);
}

// A card turning about the vertical axis: at 45 degrees narrowed, at 90 edge-on
// (nothing drawn), past 90 seen from behind (mirrored).
TEST_F(RendererTest, CardMidFlip) {
  GameObject* root = Root();
  Fill(root, {0.05f, 0.3f, 0.15f, 1});
  const float angles[] = {0, -45, -90, -135};
  for (int i = 0; i < 4; ++i) {
    GameObject* card = Box("card", root, {-120.0f + 80 * i, 0}, {48, 68});
    Image* img = Fill(card, Color::white());
    img->sprite = FramedSprite();
    card->transform()->SetLocalEulerAngles({0, angles[i], 0});
  }
  const render::Surface s = Draw(320, 180);
  ExpectPicture(s, "card_flip");
  // Mid-flip the card is cos 45 as wide: 34 pixels instead of 48.
  auto width_at = [&](int cx) {
    int n = 0;
    for (int x = cx - 40; x < cx + 40; ++x) {
      const Color c = s.At(x, 90);
      if (std::fabs(c.g - 0.3f) > 0.05f || std::fabs(c.r - 0.05f) > 0.05f) ++n;
    }
    return n;
  };
  EXPECT_EQ(width_at(40), 48);
  EXPECT_NEAR(width_at(120), 34, 1);
  EXPECT_EQ(width_at(200), 0);
  EXPECT_NEAR(width_at(280), 34, 1);
}


// The control-state tint reaches the pixels: a pressed button is drawn darker
// by the pressed tint.
TEST_F(RendererTest, PressedButtonIsDrawnWithItsTint) {
  GameObject* root = Root();
  GameObject* button = Box("button", root, {0, 0}, {100, 40});
  Fill(button, {0.2f, 0.6f, 1.0f, 1});
  auto* b = button->AddComponent<Button>();
  b->colors.fadeDuration = 0;
  Step();
  const Color rest = Draw(160, 90).At(80, 45);
  Input::Enter(button);
  Input::Down(button);
  Step();
  const Color pressed = Draw(160, 90).At(80, 45);
  ExpectNear(rest, {0.2f, 0.6f, 1.0f, 1}, 0.02f);
  ExpectNear(pressed, Color{0.2f, 0.6f, 1.0f, 1} * b->colors.pressedColor, 0.02f);
}

}  // namespace
}  // namespace kt
