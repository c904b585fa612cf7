// The window's mapping of SDL events onto the input module, on SDL's off-screen
// video driver (no display needed): clicks only when released over the press,
// drags with drop, hover, typing into the selected field, Escape, resizing and
// closing.
#include <SDL.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/engine/input.h"
#include "platform/render/window.h"
#include "render_fixture.h"

// SDL starts the system's message bus client with its video, which keeps a
// block to the end of the process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace kt {
namespace {

struct Recorder : Component, IPointerClickHandler, IBeginDragHandler, IDragHandler, IEndDragHandler, IDropHandler,
                  IPointerEnterHandler, IPointerExitHandler {
  int clicks = 0, begins = 0, ends = 0, drops = 0, enters = 0, exits = 0;
  Vector2 dragged{};
  void OnPointerClick(PointerEventData&) override { ++clicks; }
  void OnBeginDrag(PointerEventData&) override { ++begins; }
  void OnDrag(PointerEventData& e) override { dragged += e.delta; }
  void OnEndDrag(PointerEventData&) override { ++ends; }
  void OnDrop(PointerEventData&) override { ++drops; }
  void OnPointerEnter(PointerEventData&) override { ++enters; }
  void OnPointerExit(PointerEventData&) override { ++exits; }
};

class WindowInput : public test::RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    std::string why;
    window_ = render::Window::Open(320, 180, "test", &why, render::RendererKind::Software);
    if (!window_) GTEST_SKIP() << "no off-screen video driver: " << why;
    root_ = Root();
  }
  void TearDown() override {
    window_.reset();
    ::unsetenv("SDL_VIDEODRIVER");
    RenderTest::TearDown();
  }
  // Window coordinates: pixels from the top-left corner.
  void Mouse(Uint32 type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
      e.motion.x = x;
      e.motion.y = y;
    } else {
      e.button.x = x;
      e.button.y = y;
      e.button.button = SDL_BUTTON_LEFT;
    }
    window_->Handle(e);
  }
  void Key(SDL_Keycode k, bool down = true) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.sym = k;
    window_->Handle(e);
  }
  void Typed(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
    window_->Handle(e);
  }
  Recorder* Target(const char* name, Vector2 pos) {
    GameObject* go = Box(name, root_, pos, {60, 40});
    Fill(go, Color::white());
    return go->AddComponent<Recorder>();
  }
  std::unique_ptr<render::Window> window_;
  GameObject* root_ = nullptr;
};

TEST_F(WindowInput, ClicksDragsAndHover) {
  Recorder* a = Target("a", {-80, 0});  // window x 50..110, y 70..110
  Recorder* b = Target("b", {80, 0});   // window x 210..270
  Step();

  Mouse(SDL_MOUSEMOTION, 80, 90);
  EXPECT_EQ(a->enters, 1);
  Mouse(SDL_MOUSEBUTTONDOWN, 80, 90);
  Mouse(SDL_MOUSEBUTTONUP, 82, 91);
  EXPECT_EQ(a->clicks, 1);

  // Pressed on a, released off it after a short move: no click, no drag.
  Mouse(SDL_MOUSEBUTTONDOWN, 105, 90);
  Mouse(SDL_MOUSEMOTION, 112, 90);
  Mouse(SDL_MOUSEBUTTONUP, 112, 90);
  EXPECT_EQ(a->clicks, 1);
  EXPECT_EQ(a->begins, 0);
  EXPECT_EQ(a->exits, 1);

  // A drag from a onto b: begin, the deltas (y turned upwards), drop, end; no click.
  Mouse(SDL_MOUSEBUTTONDOWN, 80, 90);
  Mouse(SDL_MOUSEMOTION, 100, 95);
  Mouse(SDL_MOUSEMOTION, 240, 80);
  Mouse(SDL_MOUSEBUTTONUP, 240, 80);
  EXPECT_EQ(a->begins, 1);
  EXPECT_EQ(a->dragged, Vector2(160, 10));
  EXPECT_EQ(b->drops, 1);
  EXPECT_EQ(a->ends, 1);
  EXPECT_EQ(a->clicks, 1);
  EXPECT_EQ(b->clicks, 0);
  EXPECT_EQ(b->enters, 1);
}

TEST_F(WindowInput, TypingGoesToTheSelectedFieldAndEscapeIsAKey) {
  GameObject* go = Box("field", root_, {0, 0}, {200, 40});
  Fill(go, Color::white());
  auto* field = go->AddComponent<InputField>();
  std::string submitted;
  field->onSubmit.Add([&](const std::string& s) { submitted = s; });
  Step();
  Typed("x");  // nothing selected yet
  EXPECT_EQ(field->text(), "");
  Mouse(SDL_MOUSEBUTTONDOWN, 160, 90);
  Mouse(SDL_MOUSEBUTTONUP, 160, 90);
  ASSERT_TRUE(field->isFocused());
  Typed("h");
  Typed("\xC3\xA9");  // é, two bytes
  Typed("!");
  Key(SDLK_BACKSPACE);
  Key(SDLK_BACKSPACE);
  EXPECT_EQ(field->text(), "h");
  Typed("i");
  Key(SDLK_RETURN);
  EXPECT_EQ(submitted, "hi");
  EXPECT_FALSE(field->isFocused());

  Key(SDLK_ESCAPE);
  Step();
  EXPECT_TRUE(Input::GetKeyDown(KeyCode::Escape));
  Key(SDLK_ESCAPE, false);
  Step();
  EXPECT_FALSE(Input::GetKey(KeyCode::Escape));
}

TEST_F(WindowInput, ResizingSetsTheScreenAndClosingEndsTheLoop) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
  e.window.data1 = 180;
  e.window.data2 = 320;
  window_->Handle(e);
  EXPECT_EQ(Screen::Width(), 180);
  EXPECT_EQ(Screen::Height(), 320);
  EXPECT_EQ(Screen::Orientation(), ScreenOrientation::Portrait);
  EXPECT_EQ(root_->rectTransform()->rect().size(), Vector2(180, 320));
  window_->Present();
  EXPECT_EQ(window_->frame().width, 180);

  // A scene forcing landscape turns the screen, and the window follows it.
  Screen::SetOrientation(ScreenOrientation::LandscapeLeft);
  EXPECT_EQ(Screen::Width(), 320);
  EXPECT_EQ(Screen::Height(), 180);
  window_->Present();
  EXPECT_EQ(window_->frame().width, 320);
  EXPECT_EQ(window_->frame().height, 180);

  EXPECT_TRUE(window_->PumpEvents());
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  EXPECT_FALSE(window_->PumpEvents());
  EXPECT_TRUE(window_->closed());
}

TEST(WindowWithoutDisplay, SaysSoInsteadOfFailingLater) {
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":254", 1);  // nobody there
  std::string why;
  auto w = render::Window::Open(320, 180, "test", &why);
  EXPECT_EQ(w, nullptr);
  EXPECT_NE(why.find("no display"), std::string::npos) << why;
  if (display) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ::unsetenv("SDL_VIDEODRIVER");
}

}  // namespace
}  // namespace kt
