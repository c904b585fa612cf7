// The desktop window (SDL2): shows the renderer's picture every frame and feeds
// the input module.
//
// Input: the mouse (and touches, which SDL turns into mouse events) becomes
// pointer events at the position under the pointer: down, up and click (the
// click only when released over what was pressed), enter and exit as the pointer
// moves between objects, begin drag / drag / end drag and drop once a pressed
// pointer moves 10 pixels, scroll for the wheel (20 units a notch). Keys become
// key presses (Escape, Return, Backspace, arrows, letters, digits...); typed
// text goes to the selected input field when it is focused, Backspace takes the
// last character off it and Return submits it. Resizing sets the screen's size
// (and its orientation follows the aspect); a screen size changed by the shell
// (an orientation forced by a scene) resizes the window. Closing the window is
// reported by PumpEvents, never by ending the process.
//
// Drawing: on the GPU (gpu.h) when asked for and a GPU context can be made,
// else in software (software.h) through the window's framebuffer; Open logs
// one line saying which and why. A frame is drawn and shown only when its draw
// list differs from the one shown last, or the window was exposed, resized or
// lost its GPU textures: at rest Present walks the tree and draws nothing.
//
// Present() never waits for the display; the frame loop paces the frames.
// Main thread only; at most one window at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/input.h"
#include "platform/engine/object.h"
#include "platform/render/draw_list.h"
#include "platform/render/renderer.h"
#pragma GCC visibility push(default)

struct SDL_Window;
union SDL_Event;

namespace kt::render {

class GpuRenderer;

enum class RendererKind { Gpu, Software };

class Window {
 public:
  // Opens a window of width x height pixels titled `title` and makes its size
  // the screen's; null with the reason in `error` when there is no display.
  // `want` Gpu falls back to software when no GPU context can be made.
  static std::unique_ptr<Window> Open(int width, int height, const std::string& title, std::string* error,
                                      RendererKind want = RendererKind::Gpu);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Hands the pending window events to the input module; false once the window
  // was closed.
  bool PumpEvents();
  // Renders the UI at the screen's size and shows it, when it changed.
  void Present();

  bool closed() const { return closed_; }
  RendererKind renderer() const { return gpu_ ? RendererKind::Gpu : RendererKind::Software; }
  GpuRenderer* gpu() const { return gpu_.get(); }
  // The last frame drawn in software (empty when drawing on the GPU).
  const Surface& frame() const { return frame_; }
  // The UI as it stands drawn by the window's renderer: read back from the
  // GPU, or the last software frame.
  bool ReadFrame(Surface& out);
  // Durations of the last frames drawn (walk, draw and copy to the window),
  // newest last; frames at rest are not drawn and not counted.
  const std::vector<double>& presentMillis() const { return present_ms_; }
  // Where the last Present's time went, in milliseconds: the walk into the
  // draw list, drawing it (on the GPU: submitting its batches; in software:
  // the fill) and showing it (the swap, or the copy to the window).
  struct Phases {
    double walk = 0, draw = 0, show = 0;
    bool drawn = false;
  };
  const Phases& lastPhases() const { return phases_; }
  long long framesDrawn() const { return drawn_; }
  long long framesAtRest() const { return rested_; }
  // The next Present draws even when nothing changed.
  void Invalidate() { dirty_ = true; }

  // One SDL event as the window handles it (tests feed synthetic ones).
  void Handle(const SDL_Event& e);

  // Hooks for native views that lie over the window (the web view).
  // The window open now, or null.
  static Window* Current();
  // Its X11 window id; 0 under another video driver.
  unsigned long X11Id() const;
  // Where its contents' top-left corner is on the screen, in pixels.
  void ScreenPosition(int* x, int* y) const;

 private:
  Window() = default;
  Vector2 ToScreen(int x, int y) const;

  SDL_Window* window_ = nullptr;
  std::unique_ptr<GpuRenderer> gpu_;
  Surface frame_;
  DrawList list_, shown_;
  bool dirty_ = true;
  long long drawn_ = 0, rested_ = 0;
  bool closed_ = false;
  bool pressed_ = false;
  bool dragging_ = false;
  PointerButton pressed_button_ = PointerButton::Left;
  Vector2 press_position_{};
  Vector2 last_position_{};
  Ref<GameObject> press_target_;
  Ref<GameObject> hover_;
  std::vector<double> present_ms_;
  Phases phases_;
};

// Turns SDL's window size into the screen's, with the orientation following
// the aspect (landscape when wider than high).
void SetScreenFromWindow(int width, int height);

}  // namespace kt::render
#pragma GCC visibility pop
