// The clipboard (the system's through SDL in a window, process memory
// headless) and the vibration stand-in (the log).
#include "platform/device/device.h"

#include <SDL.h>

#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/render/window.h"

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

bool Clipboard::IsSystem() { return render::Window::Current() != nullptr; }

void Clipboard::SetText(std::string_view text) {
  clip().assign(text);
  if (IsSystem() && SDL_SetClipboardText(clip().c_str()) != 0)
    Log::Warning(std::string("Clipboard: the system clipboard refused the text (") + SDL_GetError() + ")");
}

const std::string& Clipboard::GetText() {
  if (IsSystem()) {
    // What another program copied since; SDL hands it over as UTF-8.
    if (char* text = SDL_GetClipboardText()) {
      clip().assign(text);
      SDL_free(text);
    }
  }
  return clip();
}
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
