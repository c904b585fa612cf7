// The GPU renderer: draws a draw list through SDL2's renderer over OpenGL or
// OpenGL ES 2 (the path a phone takes too), with SDL_RenderGeometry.
//
// Pictures and text runs go into atlas pages (atlas.h): pictures that are
// sampled smoothly share linear pages, Point pictures nearest pages; solids
// draw from a white patch of a page, so most quads of a frame share a texture.
// Consecutive quads with the same texture and clip become one draw call. Clips
// are scissor rectangles; tints are vertex colours; 3-D rotation is already in
// the quads' corners; radial fills are fans; turned quads get a one-pixel
// fringe whose alpha falls to nothing, as the software renderer's coverage
// does. Layers (opacity groups, turned masks) are render targets of the
// screen's size, one a level of nesting, put down through their rectangle.
// A picture over half a page gets a texture of its own; one larger than
// the GPU's limit is scaled down to fit, with one warning.
//
// A lost device or reset render targets (SDL's events) drop every texture; the
// next frame uploads again. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/render/draw_list.h"

#pragma GCC visibility push(default)

struct SDL_Renderer;
struct SDL_Window;

namespace kt::render {

struct Surface;

class GpuRenderer {
 public:
  // A renderer for the window over OpenGL (ES); null with the reason when no
  // GPU context can be made.
  static std::unique_ptr<GpuRenderer> Create(SDL_Window* window, std::string* error);
  ~GpuRenderer();
  GpuRenderer(const GpuRenderer&) = delete;
  GpuRenderer& operator=(const GpuRenderer&) = delete;

  // Draws the list into the back buffer; Present shows it.
  void Draw(const DrawList& list);
  void Present();
  // The back buffer as drawn (before Present), for tests and screenshots.
  bool ReadPixels(Surface& out);
  // Forgets every texture (the device was lost or the targets reset).
  void DropTextures();

  // SDL's name of the driver ("opengl", "opengles2").
  const std::string& driver() const { return driver_; }
  // Draw calls and textures uploaded by the last Draw.
  int drawCalls() const { return draw_calls_; }
  int uploads() const { return uploads_; }
  int maxTextureSize() const { return max_texture_; }

 private:
  struct Impl;
  GpuRenderer() = default;
  std::unique_ptr<Impl> impl_;
  std::string driver_;
  int draw_calls_ = 0;
  int uploads_ = 0;
  int max_texture_ = 0;
};

}  // namespace kt::render

#pragma GCC visibility pop
