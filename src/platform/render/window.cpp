#include "platform/render/window.h"

#include <SDL.h>

#include <cstring>

#include "platform/engine/application.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/ui.h"
#include "platform/render/gpu.h"
#include "platform/render/software.h"

namespace kt::render {
namespace {

constexpr float kDragThreshold = 10;   // pixels a pressed pointer moves before a drag begins
constexpr float kScrollPerNotch = 20;  // units a wheel notch scrolls
// Upper bound on present_ms_, which Present keeps by dropping the older half.
constexpr size_t kTimesKept = 4096;

// Letters and digits map by offset (SDLK_c is KeyCode::A + 2), so those KeyCode values must stay
// consecutive and in order. Keys not listed give None, which Handle does not pass on.
KeyCode ToKey(SDL_Keycode k) {
  if (k >= SDLK_a && k <= SDLK_z) return static_cast<KeyCode>(static_cast<int>(KeyCode::A) + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return static_cast<KeyCode>(static_cast<int>(KeyCode::Alpha0) + (k - SDLK_0));
  switch (k) {
    case SDLK_ESCAPE: return KeyCode::Escape;
    case SDLK_AC_BACK: return KeyCode::Escape;  // the back key of phones
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return KeyCode::Return;
    case SDLK_SPACE: return KeyCode::Space;
    case SDLK_BACKSPACE: return KeyCode::Backspace;
    case SDLK_TAB: return KeyCode::Tab;
    case SDLK_UP: return KeyCode::UpArrow;
    case SDLK_DOWN: return KeyCode::DownArrow;
    case SDLK_LEFT: return KeyCode::LeftArrow;
    case SDLK_RIGHT: return KeyCode::RightArrow;
    default: return KeyCode::None;
  }
}

PointerButton ToButton(Uint8 b) {
  if (b == SDL_BUTTON_RIGHT) return PointerButton::Right;
  if (b == SDL_BUTTON_MIDDLE) return PointerButton::Middle;
  return PointerButton::Left;
}

// The input field that typing goes to, if any.
InputField* FocusedField() {
  GameObject* go = Input::Selected();
  if (!go) return nullptr;
  auto* field = go->GetComponent<InputField>();
  return field && field->isActiveAndEnabled() && field->isFocused() ? field : nullptr;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a multi-byte character
// goes whole. For the bytes 61 C3 A9, i moves from 2 to 1 and 61 remains.
std::string DropLastCharacter(const std::string& s) {
  if (s.empty()) return s;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return s.substr(0, i);
}

Window*& current() {
  static Window* w = nullptr;
  return w;
}

}  // namespace

Window* Window::Current() { return current(); }

void Window::ScreenPosition(int* x, int* y) const {
  *x = *y = 0;
  if (window_) SDL_GetWindowPosition(window_, x, y);
}

void SetScreenFromWindow(int width, int height) {
  Screen::SetSize(width, height);
  const ScreenOrientation o = Screen::Orientation();
  const bool landscape = o == ScreenOrientation::LandscapeLeft || o == ScreenOrientation::LandscapeRight;
  const bool portrait = o == ScreenOrientation::Portrait || o == ScreenOrientation::PortraitUpsideDown;
  // The orientation changes only when it contradicts the aspect: 800x600 in Portrait becomes
  // LandscapeLeft, while LandscapeRight stays. A square window keeps what it had.
  if (width > height && !landscape) Screen::SetOrientation(ScreenOrientation::LandscapeLeft);
  if (height > width && !portrait) Screen::SetOrientation(ScreenOrientation::Portrait);
}

std::unique_ptr<Window> Window::Open(int width, int height, const std::string& title, std::string* error,
                                     RendererKind want) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  if (width <= 0 || height <= 0) return fail("the window size must be positive");
  // Touches arrive as mouse events, which is what the pointer mapping reads.
  SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // Drawn in software, the picture goes to the display's own framebuffer
  // (shared memory on X11), without a GPU (or emulated GPU) in between.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(std::string("no display (") + SDL_GetError() + ")");
  std::unique_ptr<Window> w(new Window());
  const Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
  if (want == RendererKind::Gpu)
    w->window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                                  flags | SDL_WINDOW_OPENGL);
  std::string gpu_why = "--renderer software";
  if (w->window_) {
    w->gpu_ = GpuRenderer::Create(w->window_, &gpu_why);
    if (!w->gpu_) {
      // A window made for GL keeps what a failed context left; start afresh.
      SDL_DestroyWindow(w->window_);
      w->window_ = nullptr;
      gpu_why = "no GPU context (" + gpu_why + ")";
    }
  } else if (want == RendererKind::Gpu) {
    gpu_why = std::string("no OpenGL window (") + SDL_GetError() + ")";
  }
  if (!w->window_)
    w->window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
  if (!w->window_) {
    std::string why = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return fail("cannot open a window (" + why + ")");
  }
  if (w->gpu_) {
    Log::Info("render: drawing on the GPU (" + w->gpu_->driver() + ", textures up to " +
              std::to_string(w->gpu_->maxTextureSize()) + " pixels)" +
              (want == RendererKind::Gpu ? ": the default in a window" : ""));
  } else {
    Log::Info("render: drawing in software: " + gpu_why);
  }
  int ww = width, wh = height;
  SDL_GetWindowSize(w->window_, &ww, &wh);
  Screen::SetSize(ww, wh);
  SDL_StartTextInput();
  current() = w.get();
  return w;
}

Window::~Window() {
  if (current() == this) current() = nullptr;
  gpu_.reset();
  if (window_) {
    SDL_StopTextInput();
    SDL_DestroyWindow(window_);
    // All of SDL, so that its display connection and message bus go too; only
    // the video when the sound still plays.
    if (SDL_WasInit(SDL_INIT_AUDIO))
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
    else
      SDL_Quit();
  }
}

// The half pixel aims at the pixel's centre: with a height of 600, row 0 gives 599.5 and row 599
// gives 0.5.
Vector2 Window::ToScreen(int x, int y) const {
  // Window rows run downwards; the screen's y runs up from the bottom edge.
  return {x + 0.5f, Screen::Height() - y - 0.5f};
}

bool Window::PumpEvents() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) Handle(e);
  return !closed_;
}

void Window::Handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      closed_ = true;
      return;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
      if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) SetScreenFromWindow(e.window.data1, e.window.data2);
      if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
          e.window.event == SDL_WINDOWEVENT_SHOWN || e.window.event == SDL_WINDOWEVENT_RESTORED)
        dirty_ = true;
      if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) Application::SetFocused(true);
      if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) Application::SetFocused(false);
      return;
    case SDL_MOUSEMOTION: {
      const Vector2 p = ToScreen(e.motion.x, e.motion.y);
      GameObject* over = Input::Raycast(p);
      if (over != hover_.get()) {
        if (GameObject* old = hover_.get()) Input::Exit(old);
        hover_ = over;
        if (over) Input::Enter(over);
      }
      if (pressed_ && !dragging_ && (p - press_position_).Magnitude() >= kDragThreshold) {
        dragging_ = true;
        Input::BeginDrag(press_target_.get(), press_position_);
        last_position_ = press_position_;
      }
      if (dragging_) {
        Input::Drag(p - last_position_);
      } else {
        Input::SetMousePosition(p);
      }
      last_position_ = p;
      return;
    }
    case SDL_MOUSEBUTTONDOWN: {
      if (pressed_) return;  // one pointer at a time
      const Vector2 p = ToScreen(e.button.x, e.button.y);
      pressed_ = true;
      dragging_ = false;
      pressed_button_ = ToButton(e.button.button);
      press_position_ = last_position_ = p;
      press_target_ = Input::Raycast(p);
      Input::DownAt(p, pressed_button_);
      return;
    }
    case SDL_MOUSEBUTTONUP: {
      if (!pressed_ || ToButton(e.button.button) != pressed_button_) return;
      const Vector2 p = ToScreen(e.button.x, e.button.y);
      Input::UpAt(p);
      if (dragging_) Input::EndDrag(Input::Raycast(p));
      pressed_ = dragging_ = false;
      press_target_ = nullptr;
      return;
    }
    case SDL_MOUSEWHEEL: {
      int mx = 0, my = 0;
      SDL_GetMouseState(&mx, &my);
      const Vector2 p = ToScreen(mx, my);
      float dy = static_cast<float>(e.wheel.y), dx = static_cast<float>(e.wheel.x);
      if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
        dx = -dx;
        dy = -dy;
      }
      if (GameObject* over = Input::Raycast(p)) Input::Scroll(over, {dx * kScrollPerNotch, dy * kScrollPerNotch});
      return;
    }
    case SDL_RENDER_TARGETS_RESET:
    case SDL_RENDER_DEVICE_RESET:
      // The GPU's copies are gone (a lost context, a minimised phone app):
      // the next frame uploads everything again.
      if (gpu_) {
        Log::Info(std::string("render: ") +
                  (e.type == SDL_RENDER_DEVICE_RESET ? "the GPU device was reset" : "the GPU's targets were reset") +
                  "; textures are uploaded again");
        gpu_->DropTextures();
      }
      dirty_ = true;
      return;
    case SDL_TEXTINPUT:
      if (InputField* f = FocusedField()) f->Type(e.text.text);
      return;
    case SDL_KEYDOWN: {
      const KeyCode k = ToKey(e.key.keysym.sym);
      if (k != KeyCode::None && !e.key.repeat) Input::PressKey(k);
      if (InputField* f = FocusedField()) {
        if (k == KeyCode::Backspace && !f->readOnly) f->SetText(DropLastCharacter(f->text()));
        if (k == KeyCode::Return) f->Submit();
      }
      return;
    }
    case SDL_KEYUP: {
      const KeyCode k = ToKey(e.key.keysym.sym);
      if (k != KeyCode::None) Input::ReleaseKey(k);
      return;
    }
    default:
      return;
  }
}

void Window::Present() {
  if (!window_) return;
  const auto start = std::chrono::steady_clock::now();
  int ww = 0, wh = 0;
  SDL_GetWindowSize(window_, &ww, &wh);
  // The shell changed the screen (a forced orientation): the window follows.
  if (ww != Screen::Width() || wh != Screen::Height()) {
    SDL_SetWindowSize(window_, Screen::Width(), Screen::Height());
    SDL_GetWindowSize(window_, &ww, &wh);
    if (ww != Screen::Width() || wh != Screen::Height()) SetScreenFromWindow(ww, wh);
  }
  Renderer& renderer = Renderer::Main();
  renderer.Build(list_, Screen::Width(), Screen::Height());
  using Ms = std::chrono::duration<double, std::milli>;
  const auto built = std::chrono::steady_clock::now();
  phases_ = {Ms(built - start).count(), 0, 0, false};
  if (!dirty_ && list_ == shown_) {
    // Nothing that shows changed: the frame on the screen stands.
    renderer.EndFrame();
    ++rested_;
    return;
  }
  std::chrono::steady_clock::time_point drawn;
  if (gpu_) {
    gpu_->Draw(list_);
    drawn = std::chrono::steady_clock::now();
    gpu_->Present();
  } else {
    renderer.software().Draw(list_, frame_);
    drawn = std::chrono::steady_clock::now();
    SDL_Surface* target = SDL_GetWindowSurface(window_);
    if (target) {
      SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(frame_.pixels.data(), frame_.width, frame_.height, 32,
                                                            frame_.width * 4, SDL_PIXELFORMAT_ARGB8888);
      if (src) {
        SDL_BlitSurface(src, nullptr, target, nullptr);
        SDL_FreeSurface(src);
      }
      SDL_UpdateWindowSurface(window_);
    }
  }
  renderer.EndFrame();
  std::swap(shown_, list_);
  dirty_ = false;
  ++drawn_;
  const auto end = std::chrono::steady_clock::now();
  phases_.draw = Ms(drawn - built).count();
  phases_.show = Ms(end - drawn).count();
  phases_.drawn = true;
  const double ms = Ms(end - start).count();
  if (present_ms_.size() >= kTimesKept) present_ms_.erase(present_ms_.begin(), present_ms_.begin() + kTimesKept / 2);
  present_ms_.push_back(ms);
}

bool Window::ReadFrame(Surface& out) {
  if (gpu_) {
    // The back buffer's contents after a present are undefined: draw the UI as
    // it stands again and read that.
    Renderer& renderer = Renderer::Main();
    renderer.Build(list_, Screen::Width(), Screen::Height());
    gpu_->Draw(list_);
    const bool ok = gpu_->ReadPixels(out);
    renderer.EndFrame();
    dirty_ = true;
    return ok;
  }
  if (frame_.width <= 0) return false;
  out = frame_;
  return true;
}

}  // namespace kt::render
