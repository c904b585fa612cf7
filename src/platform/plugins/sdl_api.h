// The SDL and SDL_ttf functions the renderer, the window and the clipboard
// call, as one table that the SDL plugin (src/plugins/sdl.cpp) fills from the
// libraries it links. The shell itself defines each of them (sdl_shim.cpp) as
// a call through the table, so the code that draws keeps calling SDL by name
// and the shell maps SDL's hundred-odd libraries only on the first call.
//
// A new SDL function in the shell is one line here (one a line, so that two
// changes merge) and one definition in sdl_shim.cpp; without them the library
// fails to link, naming the function.
#pragma once

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_ttf.h>

#include <cstdint>

#define KT_SDL_FUNCTIONS(X) \
  X(SDL_ComposeCustomBlendMode) \
  X(SDL_ConvertSurfaceFormat) \
  X(SDL_CreateRenderer) \
  X(SDL_CreateRGBSurfaceWithFormatFrom) \
  X(SDL_CreateTexture) \
  X(SDL_CreateWindow) \
  X(SDL_DestroyRenderer) \
  X(SDL_DestroyTexture) \
  X(SDL_DestroyWindow) \
  X(SDL_free) \
  X(SDL_FreeSurface) \
  X(SDL_GetClipboardText) \
  X(SDL_GetError) \
  X(SDL_GetMouseState) \
  X(SDL_GetNumRenderDrivers) \
  X(SDL_GetRenderDriverInfo) \
  X(SDL_GetRendererInfo) \
  X(SDL_GetRendererOutputSize) \
  X(SDL_GetWindowPosition) \
  X(SDL_GetWindowSize) \
  X(SDL_GetWindowSurface) \
  X(SDL_GetWindowWMInfo) \
  X(SDL_InitSubSystem) \
  X(SDL_LockSurface) \
  X(SDL_PollEvent) \
  X(SDL_Quit) \
  X(SDL_QuitSubSystem) \
  X(SDL_RenderClear) \
  X(SDL_RenderFillRect) \
  X(SDL_RenderGeometry) \
  X(SDL_RenderPresent) \
  X(SDL_RenderReadPixels) \
  X(SDL_RenderSetClipRect) \
  X(SDL_RWFromConstMem) \
  X(SDL_SetClipboardText) \
  X(SDL_SetHint) \
  X(SDL_SetRenderDrawBlendMode) \
  X(SDL_SetRenderDrawColor) \
  X(SDL_SetRenderTarget) \
  X(SDL_SetTextureBlendMode) \
  X(SDL_SetTextureScaleMode) \
  X(SDL_SetWindowSize) \
  X(SDL_StartTextInput) \
  X(SDL_StopTextInput) \
  X(SDL_UnlockSurface) \
  X(SDL_UpdateTexture) \
  X(SDL_UpdateWindowSurface) \
  X(SDL_UpperBlit) \
  X(SDL_WasInit) \
  X(TTF_CloseFont) \
  X(TTF_FontHeight) \
  X(TTF_FontLineSkip) \
  X(TTF_Init) \
  X(TTF_OpenFont) \
  X(TTF_OpenFontRW) \
  X(TTF_RenderUTF8_Blended) \
  X(TTF_SetFontStyle) \
  X(TTF_SizeUTF8) \
  X(TTF_WasInit)

namespace kt {

struct SdlApi {
#define KT_SDL_MEMBER(f) decltype(&::f) f;
  KT_SDL_FUNCTIONS(KT_SDL_MEMBER)
#undef KT_SDL_MEMBER
};

// The plugin's interface version: a hash of the list, so a plugin of another
// list is refused rather than called through the wrong slots.
constexpr int SdlApiVersion() {
#define KT_SDL_NAME(f) #f ","
  const char* names = KT_SDL_FUNCTIONS(KT_SDL_NAME);
#undef KT_SDL_NAME
  std::uint32_t h = 2166136261u;
  for (const char* p = names; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  return static_cast<int>(h & 0x7fffffff);
}

inline constexpr int kSdlApiVersion = SdlApiVersion();

}  // namespace kt
