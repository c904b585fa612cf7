// Stand-ins for the device's clipboard and vibration motor.
//
// What they do: the clipboard holds one text for the life of the process (no
// system clipboard is touched); a vibration is recorded with the unscaled time
// at which it was asked for and logged as "Device: vibrate". What they do not
// do: talk to any desktop or phone service.
// Main thread only; ResetForTests clears both.
#pragma once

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
  // One short vibration.
  static void Vibrate();
  static int Count();
  // Time::unscaledTime() of each vibration, oldest first.
  static const std::vector<double>& History();
  static void ResetForTests();
};

}  // namespace kt
