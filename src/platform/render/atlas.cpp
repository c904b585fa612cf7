#include "platform/render/atlas.h"

namespace kt::render {

std::optional<AtlasSpot> ShelfPacker::Insert(int w, int h) {
  if (w <= 0 || h <= 0 || w > width_ || h > height_) return std::nullopt;
  const int gw = w + gap_, gh = h + gap_;
  // The shelf that wastes the least height, among those it fits on.
  Shelf* best = nullptr;
  for (Shelf& s : shelves_)
    if (s.height >= gh && s.x + w <= width_ && (!best || s.height < best->height)) best = &s;
  // A shelf much taller than the rectangle is kept for taller ones.
  if (best && best->height > gh * 2 + 8) best = nullptr;
  if (!best) {
    const int y = usedHeight();
    if (y + h > height_) {
      // No new shelf: any shelf it fits on at all.
      for (Shelf& s : shelves_)
        if (s.height >= gh && s.x + w <= width_) best = &s;
      if (!best) return std::nullopt;
    } else {
      shelves_.push_back({y, gh, 0});
      best = &shelves_.back();
    }
  }
  const AtlasSpot spot{best->x, best->y};
  best->x += gw;
  return spot;
}

void ShelfPacker::Reset() { shelves_.clear(); }

int ShelfPacker::usedHeight() const { return shelves_.empty() ? 0 : shelves_.back().y + shelves_.back().height; }

}  // namespace kt::render
