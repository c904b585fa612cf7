// Headless pictures of small UI trees, compared with reference PNGs.
//
// A reference lives in tests/platform/render/references/<name>.png. A picture
// matches when no more than a few pixels (0.5 %) differ by more than the
// tolerance in some channel; text edges vary a little between font library
// builds, colours and placement must not. On a mismatch the picture drawn is
// written to <build>/render-actual/<name>.png to look at. With
// KT_UPDATE_REFERENCES=1 in the environment the references are (re)written.
//
// Every picture compared with a reference is drawn on the GPU as well, in a
// real window under Xvfb with Mesa's GL, and the two renderers must agree:
// at least 99 % of the pixels within 8 levels in every channel (the rest is
// the odd rounding of blends and the fringes of turned edges). On a mismatch
// the GPU's picture is written beside the other as <name>.gpu.png.
#pragma once

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/engine/application.h"
#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#include "platform/media/picture.h"
#include "platform/render/renderer.h"
#include "platform/render/window.h"
#include "support/engine_fixture.h"
#include "support/xvfb.h"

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
    ExpectGpuAgrees(s, name);
  }

  // Draws the UI as it stands on the GPU at the surface's size and compares.
  static void ExpectGpuAgrees(const render::Surface& s, const std::string& name) {
    std::string why;
    const char* old_display = std::getenv("DISPLAY");
    const std::string saved = old_display ? old_display : "";
    // One X server for the test process, up to its end (it sets DISPLAY when
    // it starts; this process keeps its own until a window opens).
    static Xvfb server(2560, 1440);
    const std::string display = server.display();
    if (!server.available()) {
      std::cerr << name << ": not drawn on the GPU: Xvfb is not installed or did not start\n";
      return;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    render::Surface g;
    {
#if defined(__SANITIZE_ADDRESS__)
      // Mesa and the X client keep a few blocks to the end and are unloaded
      // before the leak check can name them; what they allocate here is not
      // checked (the player's own leaks are, by the headless tests).
      __lsan::ScopedDisabler not_checked;
#endif
      auto window = render::Window::Open(s.width, s.height, name, &why, render::RendererKind::Gpu);
      ASSERT_TRUE(window) << why;
      ASSERT_EQ(window->renderer(), render::RendererKind::Gpu) << "no GPU context under Xvfb (see the log)";
      ASSERT_TRUE(window->ReadFrame(g));
    }
    ::unsetenv("SDL_VIDEODRIVER");
    if (old_display) {
      ::setenv("DISPLAY", saved.c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    ASSERT_EQ(g.width, s.width) << name;
    ASSERT_EQ(g.height, s.height) << name;
    long bad = 0;
    int worst = 0;
    for (size_t i = 0; i < s.pixels.size(); ++i) {
      const std::uint32_t a = s.pixels[i], b = g.pixels[i];
      int d = 0;
      for (int shift : {0, 8, 16}) d = std::max(d, std::abs(static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255)));
      worst = std::max(worst, d);
      if (d > 8) ++bad;
    }
    if (bad * 100 > static_cast<long>(s.pixels.size())) {
      const auto out = std::filesystem::path(KT_BINARY_DIR) / "render-actual";
      std::filesystem::create_directories(out);
      render::WritePng(s, out / (name + ".png"), nullptr);
      render::WritePng(g, out / (name + ".gpu.png"), nullptr);
      ADD_FAILURE() << name << ": the GPU's picture has " << bad << " of " << s.pixels.size()
                    << " pixels more than 8 levels off the software's (worst " << worst << "); both are in " << out;
    }
  }
};

}  // namespace kt::test
