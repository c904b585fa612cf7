#include "tools/lib/player_display.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/engine/application.h"
#include "platform/engine/engine.h"
#include "platform/engine/scene.h"
#include "platform/render/renderer.h"
#include "platform/render/window.h"
#include "tools/lib/thread_clock.h"

namespace kt::tools {

void AddDisplayOptions(CLI::App& app, DisplayOptions& o) {
  app.add_flag("--window", o.window, "show the game in a desktop window (needs a display; without it the player runs headless)");
  app.add_option("--size", o.size, "screen size WxH of the window, or of the headless screen (default 1280x720)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            int w = 0, h = 0;
            if (ParseSize(text, w, h)) return {};
            return "'" + text + "' is not WIDTHxHEIGHT (for example 1280x720, each from 1 to 16384)";
          },
          "WxH"));
  app.add_option("--renderer", o.renderer,
                 "with --window: draw on the GPU (OpenGL / OpenGL ES 2; software when no GPU context can be made) "
                 "or in software")
      ->check(CLI::IsMember({"gpu", "software"}))
      ->capture_default_str();
  app.add_option("--safe-area", o.safe_area,
                 "insets TOP,RIGHT,BOTTOM,LEFT in pixels that the content keeps its controls out of, as a phone's "
                 "notch or rounded corners (for example 0,0,0,90)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            Screen::Insets insets;
            std::string why;
            return ParseSafeArea(text, insets, &why) ? std::string() : why;
          },
          "T,R,B,L"));
  app.add_option("--screenshot", o.screenshot, "write the last frame as a PNG file when the run ends (works headless)");
}

// The outputs are written only on success, so a caller's defaults survive a bad text.
bool ParseSize(const std::string& text, int& width, int& height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  try {
    size_t a = 0, b = 0;
    const int w = std::stoi(text.substr(0, x), &a), h = std::stoi(text.substr(x + 1), &b);
    // Both numbers must use up their whole part: in "1280x720p" the second stops after 3 of 4
    // characters and is refused. Each side must lie in 1 to 16384.
    if (a != x || b != text.size() - x - 1 || w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
    width = w;
    height = h;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ParseSafeArea(const std::string& text, Screen::Insets& insets, std::string* error) {
  std::vector<std::string> words;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    words.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (words.size() != 4) {
    *error = "'" + text + "' is not TOP,RIGHT,BOTTOM,LEFT (four numbers of pixels, for example 0,0,0,90)";
    return false;
  }
  int values[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    const std::string& w = words[i];
    const bool digits = !w.empty() && w.size() <= 5 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      *error = "'" + w + "' is not a number of pixels (TOP,RIGHT,BOTTOM,LEFT, for example 0,0,0,90)";
      return false;
    }
    values[i] = std::stoi(w);
  }
  insets = {values[0], values[1], values[2], values[3]};
  return true;
}

std::string DisplayUsageProblem(const DisplayOptions& o) {
  int w = Screen::Width(), h = Screen::Height();
  if (!o.size.empty() && !ParseSize(o.size, w, h))
    return "--size \"" + o.size + "\" is not WIDTHxHEIGHT (for example 1280x720)";
  if (o.safe_area.empty()) return {};
  Screen::Insets in;
  std::string error;
  if (!ParseSafeArea(o.safe_area, in, &error)) return "--safe-area: " + error;
  if (in.left + in.right >= w || in.top + in.bottom >= h)
    return "--safe-area \"" + o.safe_area + "\" leaves nothing of a " + std::to_string(w) + "x" + std::to_string(h) + " screen";
  return {};
}

PlayerDisplay::PlayerDisplay() = default;
PlayerDisplay::~PlayerDisplay() = default;

bool PlayerDisplay::Start(const DisplayOptions& options, std::string* error) {
  options_ = options;
  int w = Screen::Width(), h = Screen::Height();
  if (!options.size.empty() && !ParseSize(options.size, w, h)) {
    *error = "--size \"" + options.size + "\" is not WIDTHxHEIGHT (for example 1280x720)";
    return false;
  }
  Screen::SetSize(w, h);
  Screen::Insets insets;
  if (!options.safe_area.empty() && !ParseSafeArea(options.safe_area, insets, error)) {
    *error = "--safe-area: " + *error;
    return false;
  }
  Screen::SetSafeAreaInsets(insets);
  if (!options.window) return true;
  // Where no display answers, SDL falls back to its offscreen driver and the run
  // would "draw" into nothing and end well; only a real display counts, unless
  // SDL_VIDEODRIVER names a driver on purpose.
  const bool driver_chosen = std::getenv("SDL_VIDEODRIVER") != nullptr;
  if (!driver_chosen) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
      *error = "--window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); without a display run headless: leave "
               "out --window (--screenshot FILE.png still writes the last frame)";
      return false;
    }
    ::setenv("SDL_VIDEODRIVER", "x11,wayland", 1);
  }
  std::string why;
  window_ = render::Window::Open(w, h, "ktshell", &why,
                                 options.renderer == "software" ? render::RendererKind::Software : render::RendererKind::Gpu);
  if (!driver_chosen) ::unsetenv("SDL_VIDEODRIVER");
  if (!window_) {
    *error = "--window: " + why + "; without a display run headless: leave out --window (--screenshot FILE.png still "
             "writes the last frame)";
    return false;
  }
  if (const char* folder = std::getenv("KTSHELL_FRAME_TIMES"); folder && *folder) {
    frame_times_ = folder;
    frames_.reserve(1 << 16);
  }
  return true;
}

bool PlayerDisplay::AfterFrame() {
  if (!window_) return true;
  if (frame_times_.empty()) {
    if (!window_->PumpEvents()) return false;
    window_->Present();
    return true;
  }
  // The frame's CPU and preemptions are counted from the last frame's end, so
  // they cover the step too (the sleep between frames costs no CPU).
  static double cpu_mark = ThreadCpuMs();
  static long switch_mark = Preempted();
  using Clock = std::chrono::steady_clock;
  static const auto start = Clock::now();
  const auto t0 = Clock::now();
  const bool open = window_->PumpEvents();
  const auto t1 = Clock::now();
  if (open) window_->Present();
  const double cpu = ThreadCpuMs(), at = std::chrono::duration<double, std::milli>(t0 - start).count();
  const long switches = Preempted();
  const std::string scene = SceneManager::GetActiveScene().name();
  if (scenes_.empty() || scenes_.back() != scene) scenes_.push_back(scene);
  const render::Window::Phases& ph = window_->lastPhases();
  frames_.push_back({at, Engine::LastStepMillis(), std::chrono::duration<double, std::milli>(t1 - t0).count(),
                     ph.walk, ph.drawn ? ph.draw : 0, ph.drawn ? ph.show : 0, cpu - cpu_mark, switches - switch_mark,
                     static_cast<int>(scenes_.size()) - 1});
  cpu_mark = cpu;
  switch_mark = switches;
  return open;
}

void PlayerDisplay::WriteFrameTimes() {
  if (frame_times_.empty() || frames_.empty()) return;
  const std::string path = frame_times_ + "/frames-" + std::to_string(::getpid()) + ".csv";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "at_ms,scene,step_ms,events_ms,walk_ms,draw_ms,present_ms,cpu_ms,preempted\n");
  for (const FrameTime& t : frames_)
    std::fprintf(f, "%.3f,%s,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%ld\n", t.at, scenes_[t.scene].c_str(), t.step, t.events,
                 t.walk, t.draw, t.show, t.cpu, t.preempted);
  std::fclose(f);
  frames_.clear();
}

bool PlayerDisplay::windowClosed() const { return window_ && window_->closed(); }

bool PlayerDisplay::Finish(std::string* error) {
  WriteFrameTimes();
  if (options_.screenshot.empty()) return true;
  render::Surface headless;
  const render::Surface* frame = &headless;
  if (window_ && window_->frame().width > 0) {
    frame = &window_->frame();
  } else {
    render::Renderer::Main().Render(headless);
  }
  std::string why;
  if (!render::WritePng(*frame, options_.screenshot, &why)) {
    *error = "--screenshot: " + why;
    return false;
  }
  return true;
}

namespace {
std::vector<double> Sorted(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s;
}
}  // namespace

double PlayerDisplay::MedianPresentMs() const {
  if (!window_ || window_->presentMillis().empty()) return 0;
  auto s = Sorted(window_->presentMillis());
  // With an even count this takes the upper of the middle two: 8, 9, 16, 17 gives 16.
  return s[s.size() / 2];
}

double PlayerDisplay::WorstPresentMs() const {
  if (!window_ || window_->presentMillis().empty()) return 0;
  return *std::max_element(window_->presentMillis().begin(), window_->presentMillis().end());
}

long long PlayerDisplay::FramesDrawn() const { return window_ ? window_->framesDrawn() : 0; }
long long PlayerDisplay::FramesAtRest() const { return window_ ? window_->framesAtRest() : 0; }
const char* PlayerDisplay::RendererName() const {
  if (!window_) return "headless";
  return window_->renderer() == render::RendererKind::Gpu ? "gpu" : "software";
}

}  // namespace kt::tools
