// The screen's framebuffer as the screenshot task reads it: the renderer's
// picture of the UI (see renderer.h), as RGB bytes.
//
// The buffer is RGB, 8 bits per channel, rows from the top, and takes the
// screen size (Screen::Width() x Screen::Height()) at each render. Reading
// pixels renders the UI as it stands first, so a read at the end of a frame sees
// that frame's picture, texts included. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/engine/math.h"
#include "platform/engine/ui.h"
#include "platform/render/renderer.h"
#pragma GCC visibility push(default)

namespace kt {

class ScreenBuffer {
 public:
  // The engine's one screen.
  static ScreenBuffer& Main();

  // Background of every render (opaque).
  Color clearColor = Color::black();

  // Renders the loaded scenes' UI into the buffer.
  void Render();

  int width() const { return surface_.width; }
  int height() const { return surface_.height; }
  // width * height * 3 bytes, rows from the top.
  const std::vector<std::uint8_t>& pixels() const { return rgb_; }
  // The last render as the renderer drew it.
  const render::Surface& surface() const { return surface_; }
  // The pixel at screen position (x, y), origin bottom-left, as of the last
  // render; clear for positions off the screen.
  Color GetPixel(int x, int y) const;

  // Renders, then copies the screen rectangle (x, y, width, height; origin
  // bottom-left; each value truncated to an integer) into `picture` with its
  // top-left corner at (dest_x, dest_y) of the picture (rows from the top), as
  // opaque pixels. Throws ArgumentError for an empty rectangle, one that
  // reaches off the screen, or one that does not fit the picture there.
  void ReadPixels(Rect rect, Texture2D& picture, int dest_x = 0, int dest_y = 0);

 private:
  render::Surface surface_;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace kt
#pragma GCC visibility pop
