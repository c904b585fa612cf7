// The screen's framebuffer and the small software renderer that fills it from
// the UI tree, so that a screenshot shows what the screen holds.
//
// What the renderer draws: for every root canvas of the loaded scenes, in
// sorting order, the Image and RawImage widgets that are enabled on objects
// active in the hierarchy, back to front in tree order (parent before children,
// children in sibling order), each as its node's rectangle (rotation and scale
// included) filled with its picture (nearest texel) tinted by its colour, or
// with its colour alone when it has no picture; alpha is the colour's times the
// opacity groups' and blends over what is below. Filled images honour the
// horizontal and vertical fill amount. Screen coordinates are pixels with the
// origin at the bottom-left corner, the root canvas's rectangle placed at that
// origin, as the input module hit-tests them.
// What it does not draw: texts (no font), sliced or tiled borders (drawn as
// simple), radial fills (drawn whole), anything outside a canvas.
//
// The buffer is RGB, 8 bits per channel, rows from the top, and takes the
// screen size (Screen::Width() x Screen::Height(), a setting) at each render.
// Reading pixels renders the UI as it stands first, so a read at the end of a
// frame sees that frame's picture. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/engine/math.h"
#include "platform/engine/ui.h"

namespace kt {

class ScreenBuffer {
 public:
  // The engine's one screen.
  static ScreenBuffer& Main();

  // Background of every render (opaque).
  Color clearColor = Color::black();

  // Renders the loaded scenes' UI into the buffer.
  void Render();

  int width() const { return width_; }
  int height() const { return height_; }
  // width * height * 3 bytes, rows from the top.
  const std::vector<std::uint8_t>& pixels() const { return rgb_; }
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
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace kt
