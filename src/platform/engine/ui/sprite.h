// Pictures as widgets use them: pixels, and named regions of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/math.h"
#pragma GCC visibility push(default)

namespace kt {

// How a picture is sampled when drawn larger, smaller or turned: Bilinear
// blends the four nearest texels (smooth), Point takes the nearest (crisp
// pixel art). Drawn at its own size on whole pixels, a picture looks the same
// either way.
enum class FilterMode { Point, Bilinear };

// Pixels of a picture, RGBA 8 bits per channel, rows from the top. After
// changing `rgba` directly, call Apply() so that renderers holding a copy on
// the GPU (and the window, which draws only what changed) see it; SetPixel
// does that itself.
struct Texture2D {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  FilterMode filterMode = FilterMode::Bilinear;
  Color GetPixel(int x, int y) const;
  void SetPixel(int x, int y, Color c);
  void Apply();
  // Unique in the process: a new picture, and every Apply, takes a fresh one
  // (a copy keeps it, as it holds the same pixels).
  std::uint64_t revision() const { return revision_; }

 private:
  static std::uint64_t NextRevision();
  std::uint64_t revision_ = NextRevision();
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
