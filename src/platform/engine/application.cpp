#include "platform/engine/application.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "platform/engine/child_processes.h"
#include "platform/engine/log.h"

namespace kt {
namespace {

// An empty variable counts as unset. With XDG_DATA_HOME=/data the result is /data/ktshell; with
// only HOME=/home/u it is /home/u/.local/share/ktshell; with neither, it lies under the system's
// temporary directory. The path is only composed here; no folder is created.
std::filesystem::path DefaultDataPath() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "ktshell";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "ktshell";
  return std::filesystem::temp_directory_path() / "ktshell";
}

// Failure shows up in two places: a pid of 0 at once when the program could not be started, or a
// bad exit later, when the child is reaped. The callback holds its own copy of the URL because it
// runs after this function has returned.
void DesktopOpen(const std::string& url) {
  // Spawned without a shell: the URL is one argv entry and cannot become a command.
  int pid = ChildProcesses::Spawn({"xdg-open", url}, [url](const ChildExit& e) {
    if (!e.Succeeded()) Log::Warning("OpenURL: the desktop opener (xdg-open) failed for " + url + " (" + e.Describe() + ")");
  });
  if (!pid) Log::Warning("OpenURL: no desktop opener (xdg-open) for " + url);
}

struct State {
  RuntimePlatform platform = RuntimePlatform::Android;
  std::filesystem::path data_path;
  bool data_path_set = false;
  std::string version = "1.0.0";
  std::string identifier = "com.kt.shell";
  int target_frame_rate = -1;
  bool run_in_background = false;
  bool focused = true;
  std::function<void(const std::string&)> open_url;
  bool quit = false;
  std::map<int, std::function<void(bool)>> focus_listeners;
  int next_token = 1;
};

State& state() {
  static State s;
  return s;
}

struct ScreenState {
  ScreenOrientation orientation = ScreenOrientation::Portrait;
  int width = 1280;
  int height = 720;
  Screen::Insets insets;
  int held_width = 1280, held_height = 720;  // as set: the shape the device is held in
};

ScreenState& screen() {
  static ScreenState s;
  return s;
}

}  // namespace

std::string_view ToString(RuntimePlatform p) {
  switch (p) {
    case RuntimePlatform::Android: return "Android";
    case RuntimePlatform::IPhonePlayer: return "IPhonePlayer";
    case RuntimePlatform::WindowsPlayer: return "WindowsPlayer";
    case RuntimePlatform::OSXPlayer: return "OSXPlayer";
    case RuntimePlatform::Editor: return "Editor";
    case RuntimePlatform::Other: return "Other";
  }
  // Reached only by a value that matches no enumerator. Without a default case, compilers can warn
  // when a new enumerator is not handled above.
  return "Other";
}

RuntimePlatform Application::Platform() { return state().platform; }
void Application::SetPlatform(RuntimePlatform platform) { state().platform = platform; }

const std::filesystem::path& Application::PersistentDataPath() {
  auto& s = state();
  // The flag, not an empty path, tells whether a path is there, so even an empty path set by the
  // caller is kept and the environment is not read again.
  if (!s.data_path_set) {
    s.data_path = DefaultDataPath();
    s.data_path_set = true;
  }
  return s.data_path;
}

void Application::SetPersistentDataPath(std::filesystem::path path) {
  state().data_path = std::move(path);
  state().data_path_set = true;
}

const std::string& Application::Version() { return state().version; }
void Application::SetVersion(std::string version) { state().version = std::move(version); }
const std::string& Application::Identifier() { return state().identifier; }
void Application::SetIdentifier(std::string identifier) { state().identifier = std::move(identifier); }

int Application::TargetFrameRate() { return state().target_frame_rate; }
void Application::SetTargetFrameRate(int fps) { state().target_frame_rate = fps; }
bool Application::RunInBackground() { return state().run_in_background; }
void Application::SetRunInBackground(bool run) { state().run_in_background = run; }
bool Application::IsFocused() { return state().focused; }

void Application::SetFocused(bool focused) {
  auto& s = state();
  if (s.focused == focused) return;
  s.focused = focused;
  // The loop runs over a copy, so a listener may add or remove listeners without breaking the
  // iteration. One added now waits for the next change; one removed now is still called in this
  // round, so what it captured must live that long.
  auto listeners = s.focus_listeners;
  for (auto& listener : listeners) CallLogged([&] { listener.second(focused); }, "in a focus listener");
}

void Application::OpenURL(const std::string& url) {
  auto& s = state();
  if (s.open_url) {
    s.open_url(url);
  } else {
    DesktopOpen(url);
  }
}

void Application::SetOpenUrlHandler(std::function<void(const std::string&)> handler) {
  state().open_url = std::move(handler);
}

void Application::Quit() { state().quit = true; }
bool Application::QuitRequested() { return state().quit; }
void Application::ClearQuitRequest() { state().quit = false; }

int Application::AddFocusListener(std::function<void(bool)> listener) {
  auto& s = state();
  // Tokens start at 1 and grow, and the map is ordered by token, so listeners run in the order
  // they were added.
  s.focus_listeners.emplace(s.next_token, std::move(listener));
  return s.next_token++;
}

void Application::RemoveFocusListener(int token) { state().focus_listeners.erase(token); }

// Replaces the whole state: listeners and the URL handler go too, and tokens start at 1 again, so
// tokens from before the reset must not be used afterwards.
void Application::ResetForTests() { state() = State{}; }

bool Screen::autorotateToPortrait = true;
bool Screen::autorotateToPortraitUpsideDown = true;
bool Screen::autorotateToLandscapeLeft = true;
bool Screen::autorotateToLandscapeRight = true;

ScreenOrientation Screen::Orientation() { return screen().orientation; }
void Screen::SetOrientation(ScreenOrientation o) {
  auto& s = screen();
  s.orientation = o;
  // Turning the device: a landscape orientation on a screen higher than wide
  // (or the other way round) swaps the screen's sides; a window follows.
  const bool landscape = o == ScreenOrientation::LandscapeLeft || o == ScreenOrientation::LandscapeRight;
  const bool portrait = o == ScreenOrientation::Portrait || o == ScreenOrientation::PortraitUpsideDown;
  if ((landscape && s.height > s.width) || (portrait && s.width > s.height)) std::swap(s.width, s.height);
  // Free to turn: the screen takes the shape the device is held in, where allowed.
  if (o == ScreenOrientation::AutoRotation) {
    const bool held_portrait = s.held_height > s.held_width;
    const bool allowed = held_portrait ? (autorotateToPortrait || autorotateToPortraitUpsideDown)
                                       : (autorotateToLandscapeLeft || autorotateToLandscapeRight);
    if (allowed && (s.width > s.height) == held_portrait) std::swap(s.width, s.height);
  }
}
int Screen::Width() { return screen().width; }
int Screen::Height() { return screen().height; }
void Screen::SetSize(int width, int height) {
  screen().width = screen().held_width = width;
  screen().height = screen().held_height = height;
}
Screen::Insets Screen::SafeAreaInsets() { return screen().insets; }
void Screen::SetSafeAreaInsets(Insets insets) { screen().insets = insets; }
Rect Screen::safeArea() {
  const auto& s = screen();
  const float w = static_cast<float>(std::max(0, s.width - s.insets.left - s.insets.right));
  const float h = static_cast<float>(std::max(0, s.height - s.insets.top - s.insets.bottom));
  return {static_cast<float>(std::min(s.insets.left, s.width)), static_cast<float>(std::min(s.insets.bottom, s.height)), w, h};
}
void Screen::ResetForTests() {
  screen() = ScreenState{};
  autorotateToPortrait = autorotateToPortraitUpsideDown = autorotateToLandscapeLeft = autorotateToLandscapeRight = true;
}

}  // namespace kt
