// Clipboard and vibration stand-ins: process memory and the log.
#include "platform/device/device.h"

#include "platform/engine/log.h"
#include "platform/engine/time.h"

namespace kt {
namespace {
// The text is created at the first call and lives until the process ends.
std::string& clip() {
  static std::string text;
  return text;
}
std::vector<double>& vibrations() {
  static std::vector<double> history;
  return history;
}
int& vibration_count() {
  static int count = 0;
  return count;
}
}  // namespace

void Clipboard::SetText(std::string_view text) { clip().assign(text); }
// Returns the live text, not a copy: a later SetText or reset changes what the reference shows.
const std::string& Clipboard::GetText() { return clip(); }
void Clipboard::ResetForTests() { clip().clear(); }

void Vibration::Vibrate() {
  auto& history = vibrations();
  // The oldest time goes first, so the list stays within its limit. With 256 stored, the next call
  // drops index 0, while the separate counter reaches 257.
  if (history.size() >= kHistoryLimit) history.erase(history.begin());
  history.push_back(Time::unscaledTime());
  ++vibration_count();
  Log::Info("Device: vibrate");
}
int Vibration::Count() { return vibration_count(); }
const std::vector<double>& Vibration::History() { return vibrations(); }
void Vibration::ResetForTests() {
  vibrations().clear();
  vibration_count() = 0;
}

}  // namespace kt
