/*
 * Draws the UI through the shared renderer into surface_ and rebuilds rgb_ from it, so both hold
 * the same picture once Render() returns. ReadPixels starts with a render of its own and copies
 * from surface_, while GetPixel shows whatever the last render left.
 */
#include "platform/render/screen_buffer.h"

#include <string>

#include "platform/engine/errors.h"

namespace kt {

ScreenBuffer& ScreenBuffer::Main() {
  static ScreenBuffer buffer;
  return buffer;
}

Color ScreenBuffer::GetPixel(int x, int y) const { return surface_.At(x, y); }

void ScreenBuffer::Render() {
  auto& r = render::Renderer::Main();
  // The renderer is shared with other callers, so its background is borrowed for this one draw and
  // put back.
  const Color saved = r.clearColor;
  r.clearColor = clearColor;
  r.Render(surface_);
  r.clearColor = saved;
  rgb_.resize(surface_.pixels.size() * 3);
  for (size_t i = 0; i < surface_.pixels.size(); ++i) {
    const std::uint32_t p = surface_.pixels[i];
    rgb_[i * 3 + 0] = static_cast<std::uint8_t>(p >> 16);
    rgb_[i * 3 + 1] = static_cast<std::uint8_t>(p >> 8);
    rgb_[i * 3 + 2] = static_cast<std::uint8_t>(p);
  }
}

void ScreenBuffer::ReadPixels(Rect rect, Texture2D& picture, int dest_x, int dest_y) {
  const int x = static_cast<int>(rect.x), y = static_cast<int>(rect.y);
  const int w = static_cast<int>(rect.width), h = static_cast<int>(rect.height);
  // Comes before the checks because the bounds are the surface's size, which the render sets; a
  // call that throws has still refreshed the buffer.
  Render();
  const int width_ = surface_.width, height_ = surface_.height;
  auto where = [&] {
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + " x " + std::to_string(h) +
           ")";
  };
  if (w <= 0 || h <= 0) throw ArgumentError("ReadPixels: the rectangle " + where() + " is empty");
  if (x < 0 || y < 0 || x + w > width_ || y + h > height_)
    throw ArgumentError("ReadPixels: the rectangle " + where() + " reaches off the screen of " +
                        std::to_string(width_) + " x " + std::to_string(height_));
  // The byte count is checked too, since the copy below writes through a raw pointer.
  if (dest_x < 0 || dest_y < 0 || dest_x + w > picture.width || dest_y + h > picture.height ||
      picture.rgba.size() != static_cast<size_t>(picture.width) * picture.height * 4)
    throw ArgumentError("ReadPixels: the rectangle " + where() + " does not fit the picture of " +
                        std::to_string(picture.width) + " x " + std::to_string(picture.height));
  for (int row = 0; row < h; ++row) {
    // Picture row 0 is the rectangle's top row.
    const int screen_row_from_top = height_ - (y + h) + row;
    // On a screen 100 high, y = 10 and h = 20 read surface rows 70 to 89, row 89 being screen y
    // 10.
    const std::uint32_t* src = &surface_.pixels[static_cast<size_t>(screen_row_from_top) * width_ + x];
    std::uint8_t* dst = &picture.rgba[(static_cast<size_t>(dest_y + row) * picture.width + dest_x) * 4];
    for (int i = 0; i < w; ++i) {
      dst[i * 4 + 0] = static_cast<std::uint8_t>(src[i] >> 16);
      dst[i * 4 + 1] = static_cast<std::uint8_t>(src[i] >> 8);
      dst[i * 4 + 2] = static_cast<std::uint8_t>(src[i]);
      dst[i * 4 + 3] = 255;
    }
  }
}

}  // namespace kt
