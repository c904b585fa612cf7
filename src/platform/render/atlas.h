// Texture atlases for the GPU renderer: pages of one size, filled shelf by
// shelf (rows of rectangles as tall as their tallest), so that pictures and
// text runs of a frame share a few textures and their quads batch into a few
// draw calls. A page only grows; when every page is full the renderer starts
// the atlas over with what the frame needs. No GPU calls here.
#pragma once

#include <optional>
#include <vector>

namespace kt::render {

struct AtlasSpot {
  int x = 0, y = 0;
};

class ShelfPacker {
 public:
  ShelfPacker(int width, int height, int gap = 1) : width_(width), height_(height), gap_(gap) {}
  // Where a w x h rectangle goes (with `gap` free pixels right of and below
  // it), or nothing when the page has no room left for it.
  std::optional<AtlasSpot> Insert(int w, int h);
  void Reset();
  int width() const { return width_; }
  int height() const { return height_; }
  // Rows of the page in use, top to bottom.
  int usedHeight() const;

 private:
  struct Shelf {
    int y = 0, height = 0, x = 0;
  };
  int width_, height_, gap_;
  std::vector<Shelf> shelves_;
};

}  // namespace kt::render
