// Stand-ins for the device's clipboard and vibration motor.
//
// What they do: the clipboard holds one text for the life of the process (no
// system clipboard is touched); a vibration is counted, logged as "Device:
// vibrate" and its unscaled time kept among the latest kHistoryLimit. What they do not
// do: talk to any desktop or phone service.
// Main thread only; ResetForTests clears both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

class Clipboard {
 public:
  static void SetText(std::string_view text);
  // "" until something was copied.
  static const std::string& GetText();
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
