// The device's clipboard and a stand-in for its vibration motor.
//
// What they do: while a game window is open the clipboard is the desktop's
// (SDL's, which on X11 owns the CLIPBOARD selection and answers other programs
// as the window pumps its events); headless it holds one text for the life of
// the process. A vibration is counted, logged as "Device: vibrate" and its
// unscaled time kept among the latest kHistoryLimit (a desktop has no motor).
// Main thread only; ResetForTests clears both (not the desktop's clipboard).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

class Clipboard {
 public:
  static void SetText(std::string_view text);
  // "" until something was copied; in a window, what the desktop's clipboard
  // holds (the last text seen when it holds none).
  static const std::string& GetText();
  // Whether the desktop's clipboard is used (a game window is open).
  static bool IsSystem();
  static void ResetForTests();
};

class Vibration {
 public:
  static constexpr size_t kHistoryLimit = 256;
  // One short vibration.
  static void Vibrate();
  // Every vibration since the start (or the last reset).
  static int Count();
  // Time::unscaledTime() of the latest vibrations, oldest first: at most kHistoryLimit.
  static const std::vector<double>& History();
  static void ResetForTests();
};

}  // namespace kt
