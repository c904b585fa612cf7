// SDL's window, renderer and text side for the shell (platform/plugins/sdl_api.h):
// the plugin links SDL and SDL_ttf and hands out their functions.
#include "platform/plugins/sdl_api.h"

extern "C" __attribute__((visibility("default"))) void* kt_plugin_sdl(int version) {
#define KT_SDL_ADDRESS(f) &::f,
  static const kt::SdlApi api = {KT_SDL_FUNCTIONS(KT_SDL_ADDRESS)};
#undef KT_SDL_ADDRESS
  return version == kt::kSdlApiVersion ? const_cast<kt::SdlApi*>(&api) : nullptr;
}
