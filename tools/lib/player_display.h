// What the player shows: a desktop window (--window [--size WxH] [--renderer
// gpu|software]) presenting every frame that changed, or nothing, and in either case a picture of the last frame when
// the run ends (--screenshot FILE.png), drawn headless when there is no window.
#pragma once

#include <memory>
#include <string>

#include "platform/engine/application.h"

namespace CLI {
class App;
}

namespace kt::render {
class Window;
}

namespace kt::tools {

struct DisplayOptions {
  bool window = false;
  std::string size;        // "WxH"; empty: 1280x720
  std::string screenshot;  // PNG file written when the run ends
  std::string renderer = "gpu";  // in a window: "gpu" (software when no GPU context) or "software"
  std::string safe_area;   // "TOP,RIGHT,BOTTOM,LEFT" insets in pixels; empty: none
};

void AddDisplayOptions(CLI::App& app, DisplayOptions& options);

class PlayerDisplay {
 public:
  PlayerDisplay();
  ~PlayerDisplay();
  // Sets the screen's size and opens the window when asked; false with the
  // reason (a bad size, no display) in `error`.
  bool Start(const DisplayOptions& options, std::string* error);
  // After every frame: window events in, the frame out. False once the window
  // has been closed.
  bool AfterFrame();
  bool windowClosed() const;
  bool hasWindow() const { return window_ != nullptr; }
  // Writes the screenshot when one was asked for (the window's last frame, or a
  // headless render of the screen as it stands); false with the reason.
  bool Finish(std::string* error);
  // Present times of the window in milliseconds: median and worst (0 without).
  double MedianPresentMs() const;
  double WorstPresentMs() const;
  // Frames the window drew, and frames it left standing as nothing changed.
  long long FramesDrawn() const;
  long long FramesAtRest() const;
  // "gpu", "software" or "headless".
  const char* RendererName() const;

 private:
  // With KTSHELL_FRAME_TIMES=<folder> in the environment, a window's frames
  // are timed (the step, the events, the walk, the drawing, the present; the
  // main thread's CPU time and the times the system took it away) and
  // written to <folder>/frames-<pid>.csv when the player ends: what the
  // pacing bench reads.
  struct FrameTime {
    double at, step, events, walk, draw, show, cpu;
    long preempted;
    int scene;
  };
  void WriteFrameTimes();
  DisplayOptions options_;
  std::unique_ptr<render::Window> window_;
  std::string frame_times_;  // the folder, or empty
  std::vector<FrameTime> frames_;
  std::vector<std::string> scenes_;
};

// "1280x720" -> 1280, 720; false for anything else.
bool ParseSize(const std::string& text, int& width, int& height);
// "0,90,0,0" -> top 0, right 90, bottom 0, left 0; the error names the word
// that is not a number of pixels.
bool ParseSafeArea(const std::string& text, Screen::Insets& insets, std::string* error);
// What is wrong with --size or --safe-area (a usage error), or empty.
std::string DisplayUsageProblem(const DisplayOptions& options);

}  // namespace kt::tools
