// The shell's SDL functions (sdl_api.h): each a call through the SDL plugin's
// table, which the first call opens. Without the plugin each one fails as SDL
// does when it has no display (an error code, a null, SDL_GetError saying
// why), so the window, the text and the clipboard degrade as they already do.
//
// Hidden from the library's exports: SDL's headers mark their functions
// exported unless DECLSPEC is set first.
#define DECLSPEC
#include "platform/plugins/sdl_api.h"

#include <dlfcn.h>

#include <string>

#include "platform/plugins/plugin.h"

namespace kt {
namespace {

std::string& failure() {
  static std::string why;
  return why;
}

// A program that links SDL itself (a bench, a studio's tool over the modules)
// has it already, without the plugin: its own copy of what it links, found by
// name (ours are hidden).
const SdlApi* Linked() {
  static SdlApi api;
  bool any = false;
#define KT_SDL_FIND(f) any = (api.f = reinterpret_cast<decltype(api.f)>(::dlsym(RTLD_DEFAULT, #f))) != nullptr || any;
  KT_SDL_FUNCTIONS(KT_SDL_FIND)
#undef KT_SDL_FIND
  return any ? &api : nullptr;
}

const SdlApi* Api() {
  static const SdlApi* const api = [] {
    std::string why;
    auto* a = static_cast<const SdlApi*>(Plugin::Open("sdl", kSdlApiVersion, &why));
    if (!a) a = Linked();
    if (!a) failure() = "the SDL plugin did not load: " + why;
    return a;
  }();
  return api;
}

}  // namespace
}  // namespace kt

using kt::Api;

// Returns f(args) through the plugin, or `fail` without it.
#define KT_SDL_CALL(f, fail, ...)               \
  {                                             \
    const kt::SdlApi* a = Api();                \
    return a && a->f ? a->f(__VA_ARGS__) : fail; \
  }
#define KT_SDL_DO(f, ...)                      \
  {                                            \
    const kt::SdlApi* a = Api();               \
    if (a && a->f) a->f(__VA_ARGS__);          \
  }

extern "C" {

SDL_BlendMode SDL_ComposeCustomBlendMode(SDL_BlendFactor srcColorFactor, SDL_BlendFactor dstColorFactor,
                                         SDL_BlendOperation colorOperation, SDL_BlendFactor srcAlphaFactor,
                                         SDL_BlendFactor dstAlphaFactor, SDL_BlendOperation alphaOperation)
    KT_SDL_CALL(SDL_ComposeCustomBlendMode, SDL_BLENDMODE_INVALID, srcColorFactor, dstColorFactor, colorOperation,
                srcAlphaFactor, dstAlphaFactor, alphaOperation)
SDL_Surface* SDL_ConvertSurfaceFormat(SDL_Surface* src, Uint32 format, Uint32 flags)
    KT_SDL_CALL(SDL_ConvertSurfaceFormat, nullptr, src, format, flags)
SDL_Surface* SDL_CreateRGBSurfaceWithFormatFrom(void* pixels, int width, int height, int depth, int pitch, Uint32 format)
    KT_SDL_CALL(SDL_CreateRGBSurfaceWithFormatFrom, nullptr, pixels, width, height, depth, pitch, format)
SDL_Renderer* SDL_CreateRenderer(SDL_Window* window, int index, Uint32 flags)
    KT_SDL_CALL(SDL_CreateRenderer, nullptr, window, index, flags)
SDL_Texture* SDL_CreateTexture(SDL_Renderer* renderer, Uint32 format, int access, int w, int h)
    KT_SDL_CALL(SDL_CreateTexture, nullptr, renderer, format, access, w, h)
SDL_Window* SDL_CreateWindow(const char* title, int x, int y, int w, int h, Uint32 flags)
    KT_SDL_CALL(SDL_CreateWindow, nullptr, title, x, y, w, h, flags)
void SDL_DestroyRenderer(SDL_Renderer* renderer) KT_SDL_DO(SDL_DestroyRenderer, renderer)
void SDL_DestroyTexture(SDL_Texture* texture) KT_SDL_DO(SDL_DestroyTexture, texture)
void SDL_DestroyWindow(SDL_Window* window) KT_SDL_DO(SDL_DestroyWindow, window)
void SDL_FreeSurface(SDL_Surface* surface) KT_SDL_DO(SDL_FreeSurface, surface)
char* SDL_GetClipboardText(void) KT_SDL_CALL(SDL_GetClipboardText, nullptr)
const char* SDL_GetError(void) KT_SDL_CALL(SDL_GetError, kt::failure().c_str())
Uint32 SDL_GetMouseState(int* x, int* y) {
  if (const kt::SdlApi* a = Api(); a && a->SDL_GetMouseState) return a->SDL_GetMouseState(x, y);
  if (x) *x = 0;
  if (y) *y = 0;
  return 0;
}
int SDL_GetNumRenderDrivers(void) KT_SDL_CALL(SDL_GetNumRenderDrivers, 0)
int SDL_GetRenderDriverInfo(int index, SDL_RendererInfo* info) KT_SDL_CALL(SDL_GetRenderDriverInfo, -1, index, info)
int SDL_GetRendererInfo(SDL_Renderer* renderer, SDL_RendererInfo* info)
    KT_SDL_CALL(SDL_GetRendererInfo, -1, renderer, info)
int SDL_GetRendererOutputSize(SDL_Renderer* renderer, int* w, int* h)
    KT_SDL_CALL(SDL_GetRendererOutputSize, -1, renderer, w, h)
void SDL_GetWindowPosition(SDL_Window* window, int* x, int* y) KT_SDL_DO(SDL_GetWindowPosition, window, x, y)
void SDL_GetWindowSize(SDL_Window* window, int* w, int* h) KT_SDL_DO(SDL_GetWindowSize, window, w, h)
SDL_Surface* SDL_GetWindowSurface(SDL_Window* window) KT_SDL_CALL(SDL_GetWindowSurface, nullptr, window)
SDL_bool SDL_GetWindowWMInfo(SDL_Window* window, SDL_SysWMinfo* info)
    KT_SDL_CALL(SDL_GetWindowWMInfo, SDL_FALSE, window, info)
int SDL_InitSubSystem(Uint32 flags) KT_SDL_CALL(SDL_InitSubSystem, -1, flags)
int SDL_LockSurface(SDL_Surface* surface) KT_SDL_CALL(SDL_LockSurface, -1, surface)
int SDL_PollEvent(SDL_Event* event) KT_SDL_CALL(SDL_PollEvent, 0, event)
void SDL_Quit(void) KT_SDL_DO(SDL_Quit)
void SDL_QuitSubSystem(Uint32 flags) KT_SDL_DO(SDL_QuitSubSystem, flags)
SDL_RWops* SDL_RWFromConstMem(const void* mem, int size) KT_SDL_CALL(SDL_RWFromConstMem, nullptr, mem, size)
int SDL_RenderClear(SDL_Renderer* renderer) KT_SDL_CALL(SDL_RenderClear, -1, renderer)
int SDL_RenderFillRect(SDL_Renderer* renderer, const SDL_Rect* rect) KT_SDL_CALL(SDL_RenderFillRect, -1, renderer, rect)
int SDL_RenderGeometry(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Vertex* vertices, int num_vertices,
                       const int* indices, int num_indices)
    KT_SDL_CALL(SDL_RenderGeometry, -1, renderer, texture, vertices, num_vertices, indices, num_indices)
void SDL_RenderPresent(SDL_Renderer* renderer) KT_SDL_DO(SDL_RenderPresent, renderer)
int SDL_RenderReadPixels(SDL_Renderer* renderer, const SDL_Rect* rect, Uint32 format, void* pixels, int pitch)
    KT_SDL_CALL(SDL_RenderReadPixels, -1, renderer, rect, format, pixels, pitch)
int SDL_RenderSetClipRect(SDL_Renderer* renderer, const SDL_Rect* rect)
    KT_SDL_CALL(SDL_RenderSetClipRect, -1, renderer, rect)
int SDL_SetClipboardText(const char* text) KT_SDL_CALL(SDL_SetClipboardText, -1, text)
SDL_bool SDL_SetHint(const char* name, const char* value) KT_SDL_CALL(SDL_SetHint, SDL_FALSE, name, value)
int SDL_SetRenderDrawBlendMode(SDL_Renderer* renderer, SDL_BlendMode blendMode)
    KT_SDL_CALL(SDL_SetRenderDrawBlendMode, -1, renderer, blendMode)
int SDL_SetRenderDrawColor(SDL_Renderer* renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a_)
    KT_SDL_CALL(SDL_SetRenderDrawColor, -1, renderer, r, g, b, a_)
int SDL_SetRenderTarget(SDL_Renderer* renderer, SDL_Texture* texture)
    KT_SDL_CALL(SDL_SetRenderTarget, -1, renderer, texture)
int SDL_SetTextureBlendMode(SDL_Texture* texture, SDL_BlendMode blendMode)
    KT_SDL_CALL(SDL_SetTextureBlendMode, -1, texture, blendMode)
int SDL_SetTextureScaleMode(SDL_Texture* texture, SDL_ScaleMode scaleMode)
    KT_SDL_CALL(SDL_SetTextureScaleMode, -1, texture, scaleMode)
void SDL_SetWindowSize(SDL_Window* window, int w, int h) KT_SDL_DO(SDL_SetWindowSize, window, w, h)
void SDL_StartTextInput(void) KT_SDL_DO(SDL_StartTextInput)
void SDL_StopTextInput(void) KT_SDL_DO(SDL_StopTextInput)
void SDL_UnlockSurface(SDL_Surface* surface) KT_SDL_DO(SDL_UnlockSurface, surface)
int SDL_UpdateTexture(SDL_Texture* texture, const SDL_Rect* rect, const void* pixels, int pitch)
    KT_SDL_CALL(SDL_UpdateTexture, -1, texture, rect, pixels, pitch)
int SDL_UpdateWindowSurface(SDL_Window* window) KT_SDL_CALL(SDL_UpdateWindowSurface, -1, window)
int SDL_UpperBlit(SDL_Surface* src, const SDL_Rect* srcrect, SDL_Surface* dst, SDL_Rect* dstrect)
    KT_SDL_CALL(SDL_UpperBlit, -1, src, srcrect, dst, dstrect)
Uint32 SDL_WasInit(Uint32 flags) KT_SDL_CALL(SDL_WasInit, 0, flags)
void SDL_free(void* mem) KT_SDL_DO(SDL_free, mem)
void TTF_CloseFont(TTF_Font* font) KT_SDL_DO(TTF_CloseFont, font)
int TTF_FontHeight(const TTF_Font* font) KT_SDL_CALL(TTF_FontHeight, 0, font)
int TTF_FontLineSkip(const TTF_Font* font) KT_SDL_CALL(TTF_FontLineSkip, 0, font)
int TTF_Init(void) KT_SDL_CALL(TTF_Init, -1)
TTF_Font* TTF_OpenFont(const char* file, int ptsize) KT_SDL_CALL(TTF_OpenFont, nullptr, file, ptsize)
TTF_Font* TTF_OpenFontRW(SDL_RWops* src, int freesrc, int ptsize) KT_SDL_CALL(TTF_OpenFontRW, nullptr, src, freesrc, ptsize)
SDL_Surface* TTF_RenderUTF8_Blended(TTF_Font* font, const char* text, SDL_Color fg)
    KT_SDL_CALL(TTF_RenderUTF8_Blended, nullptr, font, text, fg)
void TTF_SetFontStyle(TTF_Font* font, int style) KT_SDL_DO(TTF_SetFontStyle, font, style)
int TTF_SizeUTF8(TTF_Font* font, const char* text, int* w, int* h) KT_SDL_CALL(TTF_SizeUTF8, -1, font, text, w, h)
int TTF_WasInit(void) KT_SDL_CALL(TTF_WasInit, 0)

}  // extern "C"
