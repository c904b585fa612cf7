// The window's native handle, apart: SDL's window-manager header brings in
// Xlib, whose macros clash with the engine's names.
#include "platform/render/window.h"

#include <SDL.h>
#include <SDL_syswm.h>

namespace kt::render {

unsigned long Window::X11Id() const {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window_ || !SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return static_cast<unsigned long>(info.info.x11.window);
}

}  // namespace kt::render
