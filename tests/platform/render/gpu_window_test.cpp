// The GPU renderer in a real window (Xvfb, Mesa's GL) when things go wrong: a
// GL that cannot be loaded, a lost device or reset targets, a picture larger
// than the GPU takes, a corrupt picture. Never a crash or a black window.
#include <SDL.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/engine/log.h"
#include "platform/render/gpu.h"
#include "platform/render/window.h"
#include "render_fixture.h"

namespace kt {
namespace {

class GpuWindow : public test::RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    static test::Xvfb server(1024, 768);
    if (!server.available()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
    const char* d = std::getenv("DISPLAY");
    saved_display_ = d ? d : "";
    had_display_ = d != nullptr;
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    root_ = Root();
    Fill(root_, {0.1f, 0.3f, 0.2f, 1});
#if defined(__SANITIZE_ADDRESS__)
    // Mesa and the X client keep blocks to the end of the process, made as
    // they draw (shaders are built on first use); the player's own leaks are
    // checked by the headless tests.
    __lsan_disable();
    lsan_off_ = true;
#endif
  }
  void TearDown() override {
    window_.reset();
#if defined(__SANITIZE_ADDRESS__)
    if (lsan_off_) __lsan_enable();
#endif
    ::unsetenv("SDL_VIDEODRIVER");
    ::unsetenv("SDL_OPENGL_LIBRARY");
    if (had_display_) {
      ::setenv("DISPLAY", saved_display_.c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    RenderTest::TearDown();
  }
  void Open(render::RendererKind want = render::RendererKind::Gpu) {
    Screen::SetSize(320, 180);
    std::string why;
    window_ = render::Window::Open(320, 180, "test", &why, want);
    ASSERT_TRUE(window_) << why;
  }
  // The window's picture against the software renderer's of the same UI.
  void ExpectShownAsSoftware(const char* what) {
    render::Surface shown;
    ASSERT_TRUE(window_->ReadFrame(shown)) << what;
    render::Surface soft;
    render::Renderer::Main().Render(soft, 320, 180);
    ASSERT_EQ(shown.pixels.size(), soft.pixels.size()) << what;
    long bad = 0;
    for (size_t i = 0; i < soft.pixels.size(); ++i)
      for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((shown.pixels[i] >> shift) & 255) - static_cast<int>((soft.pixels[i] >> shift) & 255)) > 8) {
          ++bad;
          break;
        }
    EXPECT_LE(bad * 100, static_cast<long>(soft.pixels.size())) << what << ": " << bad << " pixels off";
  }
  std::unique_ptr<render::Window> window_;
  GameObject* root_ = nullptr;
  std::string saved_display_;
  bool had_display_ = false;
  bool lsan_off_ = false;
};

// A GL library that cannot be loaded: the window draws in software, says so
// once, and shows the UI (not a black window).
TEST_F(GpuWindow, NoGlDrawsInSoftwareWithOneLine) {
  ::setenv("SDL_OPENGL_LIBRARY", "/nonexistent/libGL.so.1", 1);
  LogCapture log;
  Open();
  EXPECT_EQ(window_->renderer(), render::RendererKind::Software);
  int lines = 0;
  for (const std::string& l : log.Lines())
    if (l.find("render: drawing") != std::string::npos) {
      ++lines;
      EXPECT_NE(l.find("render: drawing in software: no OpenGL window"), std::string::npos) << l;
    }
  EXPECT_EQ(lines, 1) << ::testing::PrintToString(log.Lines());
  window_->Present();
  ASSERT_EQ(window_->framesDrawn(), 1);
  ExpectNear(window_->frame().At(160, 90), {0.1f, 0.3f, 0.2f, 1});
}

// A lost device and reset targets drop every texture and layer target; the
// next frame uploads again and is drawn right, opacity layer included.
TEST_F(GpuWindow, AfterALostDeviceTheNextFrameUploadsAgainAndIsRight) {
  auto picture = Picture(16, 16, [](int x, int y) { return (x / 4 + y / 4) % 2 ? Color::red() : Color::white(); });
  Image* img = Fill(Box("picture", root_, {-60, 0}, {64, 64}), Color::white());
  img->sprite = Sprite::FromTexture(picture);
  GameObject* group = Box("group", root_, {60, 0}, {60, 60});
  group->AddComponent<CanvasGroup>()->alpha = 0.5f;
  Fill(group, Color::white());
  Fill(Box("inner", group, {0, 0}, {30, 30}), Color::blue());
  Open();
  ASSERT_EQ(window_->renderer(), render::RendererKind::Gpu);
  window_->Present();
  EXPECT_GT(window_->gpu()->uploads(), 0);
  window_->Present();
  EXPECT_EQ(window_->framesDrawn(), 1) << "nothing changed: the second frame rests";
  for (Uint32 type : {SDL_RENDER_DEVICE_RESET, SDL_RENDER_TARGETS_RESET}) {
    SCOPED_TRACE(type);
    LogCapture log;
    const long long drawn = window_->framesDrawn();
    SDL_Event e{};
    e.type = type;
    window_->Handle(e);
    window_->Present();
    EXPECT_EQ(window_->framesDrawn(), drawn + 1);
    EXPECT_GT(window_->gpu()->uploads(), 0);
    EXPECT_TRUE(log.ContainsSubstring("textures are uploaded again"));
    ExpectShownAsSoftware("after the reset");
  }
}

// A picture wider than the GPU's largest texture is drawn scaled down to fit,
// with exactly one warning however often it is drawn; a corrupt picture (its
// bytes do not match its size) is the checker placeholder, as in software.
TEST_F(GpuWindow, OversizedPicturesShrinkWithOneWarningAndCorruptOnesAreTheChecker) {
  Open();
  ASSERT_EQ(window_->renderer(), render::RendererKind::Gpu);
  const int limit = window_->gpu()->maxTextureSize();
  auto wide = Picture(limit + 64, 2, [&](int x, int) { return x < (limit + 64) / 2 ? Color::red() : Color::green(); });
  wide->name = "wide";
  Fill(Box("wide", root_, {0, 40}, {300, 40}), Color::white())->sprite = Sprite::FromTexture(wide);
  auto corrupt = std::make_shared<Texture2D>();
  corrupt->width = 32;
  corrupt->height = 32;
  corrupt->rgba.assign(100, 255);  // far fewer bytes than 32 x 32 texels
  Fill(Box("corrupt", root_, {0, -40}, {64, 64}), Color::white())->sprite = Sprite::FromTexture(corrupt);
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    window_->Invalidate();
    window_->Present();
  }
  const auto warnings = log.Lines(LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_NE(warnings[0].find("render: \"wide\" of " + std::to_string(limit + 64) + "x2 is larger than the GPU's largest "
                             "texture (" + std::to_string(limit) + "); drawn scaled down to fit"),
            std::string::npos)
      << warnings[0];
  render::Surface shown;
  ASSERT_TRUE(window_->ReadFrame(shown));
  ExpectNear(shown.At(60, 130), Color::red());
  ExpectNear(shown.At(260, 130), Color::green());
  ExpectShownAsSoftware("the shrunk and the corrupt picture");
}

}  // namespace
}  // namespace kt
