#include "tools/lib/player_display.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/engine/application.h"
#include "platform/render/renderer.h"
#include "platform/render/window.h"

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
  app.add_option("--screenshot", o.screenshot, "write the last frame as a PNG file when the run ends (works headless)");
}

bool ParseSize(const std::string& text, int& width, int& height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  try {
    size_t a = 0, b = 0;
    const int w = std::stoi(text.substr(0, x), &a), h = std::stoi(text.substr(x + 1), &b);
    if (a != x || b != text.size() - x - 1 || w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
    width = w;
    height = h;
    return true;
  } catch (const std::exception&) {
    return false;
  }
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
  window_ = render::Window::Open(w, h, "ktshell", &why);
  if (!driver_chosen) ::unsetenv("SDL_VIDEODRIVER");
  if (!window_) {
    *error = "--window: " + why + "; without a display run headless: leave out --window (--screenshot FILE.png still "
             "writes the last frame)";
    return false;
  }
  return true;
}

bool PlayerDisplay::AfterFrame() {
  if (!window_) return true;
  if (!window_->PumpEvents()) return false;
  window_->Present();
  return true;
}

bool PlayerDisplay::windowClosed() const { return window_ && window_->closed(); }

bool PlayerDisplay::Finish(std::string* error) {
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
  return s[s.size() / 2];
}

double PlayerDisplay::WorstPresentMs() const {
  if (!window_ || window_->presentMillis().empty()) return 0;
  return *std::max_element(window_->presentMillis().begin(), window_->presentMillis().end());
}

}  // namespace kt::tools
