// Application identity and process-wide settings: platform, data folder, build
// version, frame rate, background running, opening URLs and quitting.
//
// All of these are settings of the player (or of a test), never read from the
// environment by the shell's own code. Quit() only asks the frame loop to end
// after the current frame; nothing is torn down here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#pragma GCC visibility push(default)

#include "platform/engine/math.h"

namespace kt {

enum class RuntimePlatform { Android, IPhonePlayer, WindowsPlayer, OSXPlayer, Editor, Other };

std::string_view ToString(RuntimePlatform platform);

// Values as scene data writes them.
enum class ScreenOrientation { Unknown = 0, Portrait = 1, PortraitUpsideDown = 2, LandscapeLeft = 3, LandscapeRight = 4, AutoRotation = 5 };

class Application {
 public:
  // Android unless set: the shell's main target.
  static RuntimePlatform Platform();
  static void SetPlatform(RuntimePlatform platform);
  static bool IsEditor() { return Platform() == RuntimePlatform::Editor; }

  // Persistent data folder; defaults to $XDG_DATA_HOME/ktshell (or ~/.local/share/ktshell).
  static const std::filesystem::path& PersistentDataPath();
  static void SetPersistentDataPath(std::filesystem::path path);

  // The running build's application version ("1.0.0" unless set) and identifier.
  static const std::string& Version();
  static void SetVersion(std::string version);
  static const std::string& Identifier();
  static void SetIdentifier(std::string identifier);

  static int TargetFrameRate();  // -1: as fast as the driver goes
  static void SetTargetFrameRate(int fps);
  static bool RunInBackground();
  static void SetRunInBackground(bool run);
  static bool IsFocused();
  // Raises the focus event when the value changes.
  static void SetFocused(bool focused);

  // Hands the URL to the handler; the default passes it to the desktop's opener
  // (xdg-open, run directly with the URL as its one argument, never through a
  // shell, and reaped by the frame loop: see child_processes.h).
  static void OpenURL(const std::string& url);
  static void SetOpenUrlHandler(std::function<void(const std::string&)> handler);  // empty: default

  static void Quit();
  static bool QuitRequested();
  static void ClearQuitRequest();

  // Listeners for focus changes (true: gained). Returns a token for RemoveFocusListener.
  static int AddFocusListener(std::function<void(bool)> listener);
  static void RemoveFocusListener(int token);

  // Restores every setting above to its default (tests).
  static void ResetForTests();
};

class Screen {
 public:
  static ScreenOrientation Orientation();
  // A portrait orientation on a landscape screen (or the reverse) swaps the
  // screen's width and height, as turning a phone does.
  static void SetOrientation(ScreenOrientation orientation);
  static bool autorotateToPortrait;
  static bool autorotateToPortraitUpsideDown;
  static bool autorotateToLandscapeLeft;
  static bool autorotateToLandscapeRight;
  // Pixel size of the screen; a setting (1280 x 720 unless set).
  static int Width();
  static int Height();
  static void SetSize(int width, int height);
  // Edges of the screen that content keeps its controls away from (a notch, a
  // camera hole, rounded corners), in pixels. They belong to the screen as it
  // stands: a turn does not move them.
  struct Insets {
    int top = 0, right = 0, bottom = 0, left = 0;
    constexpr bool operator==(const Insets&) const = default;
  };
  static Insets SafeAreaInsets();
  static void SetSafeAreaInsets(Insets insets);
  // The screen inside the insets, in pixels with the origin bottom-left; never
  // smaller than nothing.
  static Rect safeArea();
  static void ResetForTests();
};

}  // namespace kt
#pragma GCC visibility pop
