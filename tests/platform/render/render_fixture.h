// Headless pictures of small UI trees, compared with reference PNGs.
//
// A reference lives in tests/platform/render/references/<name>.png. A picture
// matches when no more than a few pixels (0.5 %) differ by more than the
// tolerance in some channel; text edges vary a little between font library
// builds, colours and placement must not. On a mismatch the picture drawn is
// written to <build>/render-actual/<name>.png to look at. With
// KT_UPDATE_REFERENCES=1 in the environment the references are (re)written.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/engine/application.h"
#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#include "platform/media/picture.h"
#include "platform/render/renderer.h"
#include "support/engine_fixture.h"

namespace kt::test {

class RenderTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    render::Renderer::Main().ClearCaches();
    render::Renderer::Main().clearColor = Color::black();
  }
  void TearDown() override {
    render::Renderer::Main().ClearCaches();
    EngineTest::TearDown();
  }

  // A stretched root canvas (it measures the screen).
  GameObject* Root(const std::string& name = "canvas") {
    auto* go = GameObject::CreateUI(name);
    go->AddComponent<Canvas>();
    auto* r = go->rectTransform();
    r->anchorMin = {0, 0};
    r->anchorMax = {1, 1};
    r->sizeDelta = {0, 0};
    return go;
  }
  // A rect node: anchors, anchored position, size, pivot.
  static GameObject* Node(const std::string& name, GameObject* parent, Vector2 anchor_min, Vector2 anchor_max,
                          Vector2 pos, Vector2 size, Vector2 pivot = {0.5f, 0.5f}) {
    auto* go = GameObject::CreateUI(name, parent->transform());
    auto* r = go->rectTransform();
    r->anchorMin = anchor_min;
    r->anchorMax = anchor_max;
    r->anchoredPosition = pos;
    r->sizeDelta = size;
    r->pivot = pivot;
    return go;
  }
  // A centred node of `size` at `pos` from the parent's centre.
  static GameObject* Box(const std::string& name, GameObject* parent, Vector2 pos, Vector2 size) {
    return Node(name, parent, {0.5f, 0.5f}, {0.5f, 0.5f}, pos, size);
  }
  static Image* Fill(GameObject* go, Color c) {
    auto* img = go->AddComponent<Image>();
    img->color = c;
    return img;
  }
  static Text* Label(GameObject* go, const std::string& text, int size, TextAnchor a = TextAnchor::MiddleCenter) {
    auto* t = go->AddComponent<Text>();
    t->text = text;
    t->fontSize = size;
    t->alignment = a;
    t->font = "DejaVuSans.ttf";
    return t;
  }
 public:
  // A picture of w x h whose texel (x, y) (rows from the top) is f(x, y).
  template <typename F>
  static std::shared_ptr<Texture2D> Picture(int w, int h, F f) {
    auto t = std::make_shared<Texture2D>();
    t->width = w;
    t->height = h;
    t->rgba.assign(static_cast<size_t>(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) t->SetPixel(x, y, f(x, y));
    return t;
  }

 protected:
  static void ExpectNear(Color got, Color want, float tol = 0.01f) {
    EXPECT_NEAR(got.r, want.r, tol);
    EXPECT_NEAR(got.g, want.g, tol);
    EXPECT_NEAR(got.b, want.b, tol);
  }

  render::Surface Draw(int w, int h) {
    Screen::SetSize(w, h);
    render::Surface s;
    render::Renderer::Main().Render(s, w, h);
    return s;
  }

  static std::filesystem::path ReferencePath(const std::string& name) {
    return std::filesystem::path(KT_SOURCE_DIR) / "tests/platform/render/references" / (name + ".png");
  }

  // Compares with the reference; see the file comment.
  static void ExpectPicture(const render::Surface& s, const std::string& name, int tolerance = 40) {
    const auto ref_path = ReferencePath(name);
    const char* update = std::getenv("KT_UPDATE_REFERENCES");
    if (update && std::string(update) == "1") {
      std::string why;
      ASSERT_TRUE(render::WritePng(s, ref_path, &why)) << why;
      return;
    }
    std::ifstream in(ref_path, std::ios::binary);
    ASSERT_TRUE(in) << "no reference " << ref_path << " (KT_UPDATE_REFERENCES=1 writes it)";
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto ref = DecodePicture(bytes);
    ASSERT_TRUE(ref) << ref_path;
    ASSERT_EQ(ref->width, s.width) << name;
    ASSERT_EQ(ref->height, s.height) << name;
    long bad = 0;
    int worst = 0;
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        const std::uint32_t p = s.pixels[static_cast<size_t>(y) * s.width + x];
        const std::uint8_t* q = &ref->rgba[(static_cast<size_t>(y) * s.width + x) * 4];
        const int d = std::max({std::abs(static_cast<int>((p >> 16) & 255) - q[0]),
                                std::abs(static_cast<int>((p >> 8) & 255) - q[1]), std::abs(static_cast<int>(p & 255) - q[2])});
        worst = std::max(worst, d);
        if (d > tolerance) ++bad;
      }
    const long allowed = static_cast<long>(s.width) * s.height / 200;
    if (bad > allowed) {
      const auto out = std::filesystem::path(KT_BINARY_DIR) / "render-actual";
      std::filesystem::create_directories(out);
      render::WritePng(s, out / (name + ".png"), nullptr);
      ADD_FAILURE() << name << ": " << bad << " pixels differ by more than " << tolerance << " (worst " << worst
                    << "); the picture drawn is in " << (out / (name + ".png"));
    }
  }
};

}  // namespace kt::test
