// Pictures as widgets use them: pixels, and named regions of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/math.h"
#pragma GCC visibility push(default)

namespace kt {

// Pixels of a picture, RGBA 8 bits per channel, rows from the top.
struct Texture2D {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  Color GetPixel(int x, int y) const;
  void SetPixel(int x, int y, Color c);
};

struct Sprite {
  std::string name;
  std::shared_ptr<Texture2D> texture;  // may be empty: a renderer finds the picture by name
  Rect rect{};                         // region of the texture, in pixels (empty: all of it)
  // 9-slice borders in texels: left, bottom, right, top.
  float border[4] = {0, 0, 0, 0};
  static std::shared_ptr<Sprite> Named(const std::string& name);
  static std::shared_ptr<Sprite> FromTexture(std::shared_ptr<Texture2D> texture);
};

}  // namespace kt
#pragma GCC visibility pop
