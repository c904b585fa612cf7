// The anchor of the idle benchmark: a plain SDL program that clears, copies a
// whole 1280 x 720 picture and presents it at 60 frames per second (software
// window surface, as a simple SDL game would), for the given seconds.
//
//   bench_sdl_idle [seconds]
#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 12;
  // The window surface straight to the display (shared memory on X11), as the
  // player's software path does; left to SDL's default it goes through a GL
  // texture, which under Mesa's llvmpipe costs about 40 % of a core here.
  if (!std::getenv("SDL_FRAMEBUFFER_ACCELERATION")) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Window* w = SDL_CreateWindow("sdl idle", 0, 0, 1280, 720, SDL_WINDOW_SHOWN);
  SDL_Renderer* r = w ? SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE) : nullptr;
  if (!r) return 1;
  SDL_Texture* pic = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 1280, 720);
  std::vector<Uint32> px(1280 * 720, 0xFF104020u);
  SDL_UpdateTexture(pic, nullptr, px.data(), 1280 * 4);
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = Clock::now();
  while (Clock::now() < end) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_QUIT) return 0;
    }
    SDL_RenderClear(r);
    SDL_RenderCopy(r, pic, nullptr, nullptr);
    SDL_RenderPresent(r);
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  SDL_Quit();
  return 0;
}
