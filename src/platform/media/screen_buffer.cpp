// The software renderer behind ScreenBuffer: an affine fill of each widget's
// rectangle, sampled per pixel centre.
#include "platform/media/screen_buffer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/engine/application.h"
#include "platform/engine/errors.h"
#include "platform/engine/game_object.h"

namespace kt {
namespace {

// A point of the rectangle is origin + s * u + t * v with s and t in 0..1, which also covers
// rotated and scaled nodes.
struct Quad {
  Vector2 origin;  // bottom-left corner on the screen
  Vector2 u;       // bottom-left to bottom-right
  Vector2 v;       // bottom-left to top-left
};

// The node's rectangle on the screen, the root canvas's rectangle placed at the
// origin, as the input module hit-tests it.
Quad ScreenQuad(RectTransform* r) {
  Vector3 c[4];
  // Corners are used as 0 bottom-left, 1 top-left and 3 bottom-right.
  r->GetWorldCorners(c);
  Vector2 offset{0, 0};
  if (auto* rr = r->root()->AsRect()) {
    Rect rc = rr->rect();
    // A root rectangle starting at (-960, -540) gives an offset of (960, 540), which moves its
    // bottom-left corner to the screen's origin.
    offset = {-rc.x, -rc.y};
  }
  Vector2 bl = Vector2(c[0]) + offset;
  return {bl, Vector2(c[3]) + offset - bl, Vector2(c[1]) + offset - bl};
}

// Appends a node's own graphics before those of its children. The renderer paints in list order,
// so children cover their parents. An inactive node ends the walk for its whole subtree.
void CollectGraphics(Transform* t, std::vector<Graphic*>& out) {
  GameObject* go = t->gameObject();
  if (!go->activeInHierarchy()) return;
  for (Graphic* g : go->GetComponents<Graphic>())
    if (g->isActiveAndEnabled() && (dynamic_cast<Image*>(g) || dynamic_cast<RawImage*>(g))) out.push_back(g);
  for (Transform* c : t->children()) CollectGraphics(c, out);
}

struct Source {
  const Texture2D* texture = nullptr;  // null: solid colour
  Rect region{};                       // texel region, rows from the top
  float fill_x = 1, fill_y = 1;        // visible part of the rectangle
};

// Gathers what to sample and how much of the rectangle to show. Without a usable texture the
// pointer stays null and the caller paints the plain colour.
Source SourceOf(Graphic* g) {
  Source s;
  const Texture2D* tex = nullptr;
  if (auto* img = dynamic_cast<Image*>(g)) {
    if (img->sprite && img->sprite->texture) {
      tex = img->sprite->texture.get();
      s.region = img->sprite->rect;
    }
    if (img->type == Image::Type::Filled) {
      float f = std::clamp(img->fillAmount, 0.0f, 1.0f);
      // Other fill methods leave both fractions at 1, so the widget is drawn whole.
      if (img->fillMethod == Image::FillMethod::Horizontal) s.fill_x = f;
      if (img->fillMethod == Image::FillMethod::Vertical) s.fill_y = f;
    }
  } else if (auto* raw = dynamic_cast<RawImage*>(g)) {
    if (raw->texture) {
      tex = raw->texture.get();
      s.region = Rect{0, 0, static_cast<float>(tex->width), static_cast<float>(tex->height)};
    }
  }
  // A picture whose pixels do not match its size is drawn as its colour.
  if (tex && tex->width > 0 && tex->height > 0 &&
      tex->rgba.size() == static_cast<size_t>(tex->width) * tex->height * 4) {
    s.texture = tex;
    // An empty region stands for the whole texture.
    if (s.region.width <= 0 || s.region.height <= 0)
      s.region = Rect{0, 0, static_cast<float>(tex->width), static_cast<float>(tex->height)};
  }
  return s;
}

// Clamps and then rounds to the nearest step: 0.5 becomes 127.5 and is stored as 128.
std::uint8_t ToByte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

ScreenBuffer& ScreenBuffer::Main() {
  static ScreenBuffer buffer;
  return buffer;
}

Color ScreenBuffer::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color::clear();
  // Screen y runs upwards while rows are stored from the top: on a screen 100 high, y = 0 is row
  // 99.
  const std::uint8_t* p = &rgb_[(static_cast<size_t>(height_ - 1 - y) * width_ + x) * 3];
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, 1};
}

// Repaints everything from the clear colour on each call; nothing of the previous picture is kept.
// Canvases, and the graphics inside them, are painted back to front, each blending over what is
// already in the buffer.
void ScreenBuffer::Render() {
  width_ = std::max(0, Screen::Width());
  height_ = std::max(0, Screen::Height());
  rgb_.assign(static_cast<size_t>(width_) * height_ * 3, 0);
  const std::uint8_t clear[3] = {ToByte(clearColor.r), ToByte(clearColor.g), ToByte(clearColor.b)};
  for (size_t i = 0; i < rgb_.size(); i += 3) std::copy(clear, clear + 3, &rgb_[i]);

  std::vector<Canvas*> roots;
  // Only root canvases are listed, because the tree walk reaches nested ones through their root
  // and would otherwise draw them twice.
  for (Canvas* c : FindObjectsOfType<Canvas>())
    if (c->rootCanvas() == c) roots.push_back(c);
  // The stable sort keeps canvases of equal order in the sequence in which they were found.
  std::stable_sort(roots.begin(), roots.end(), [](Canvas* a, Canvas* b) { return a->sortingOrder < b->sortingOrder; });

  for (Canvas* canvas : roots) {
    std::vector<Graphic*> graphics;
    CollectGraphics(canvas->transform(), graphics);
    for (Graphic* g : graphics) {
      RectTransform* r = g->transform()->AsRect();
      if (!r) continue;
      const float alpha = g->color.a * GroupAlpha(g->gameObject());
      if (alpha <= 0) continue;
      const Quad q = ScreenQuad(r);
      // The signed area spanned by the two edges. It is close to zero for a rectangle collapsed to
      // a line or point, which covers no pixels and would make the divisions below blow up.
      const float det = q.u.x * q.v.y - q.u.y * q.v.x;
      if (std::fabs(det) < 1e-6f) continue;
      const Source src = SourceOf(g);

      // Pixel bounds of the quad, clipped to the screen.
      const Vector2 pts[4] = {q.origin, q.origin + q.u, q.origin + q.v, q.origin + q.u + q.v};
      // All four corners count, since in a rotated rectangle any of them can be the outermost.
      float minx = pts[0].x, maxx = pts[0].x, miny = pts[0].y, maxy = pts[0].y;
      for (const Vector2& p : pts) {
        minx = std::min(minx, p.x);
        maxx = std::max(maxx, p.x);
        miny = std::min(miny, p.y);
        maxy = std::max(maxy, p.y);
      }
      const int x0 = std::max(0, static_cast<int>(std::floor(minx)));
      // The upper bounds are exclusive: a quad from 10.2 to 13.5 visits x = 10 to 13.
      const int x1 = std::min(width_, static_cast<int>(std::ceil(maxx)));
      const int y0 = std::max(0, static_cast<int>(std::floor(miny)));
      const int y1 = std::min(height_, static_cast<int>(std::ceil(maxy)));

      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const float dx = x + 0.5f - q.origin.x, dy = y + 0.5f - q.origin.y;
          // Solves (dx, dy) = s * u + t * v for the pixel's centre. With origin (10, 20), u =
          // (100, 0) and v = (0, 50), det is 5000; pixel (35, 30) has dx = 25.5 and dy = 10.5,
          // giving s = 0.255 and t = 0.21.
          const float s = (dx * q.v.y - dy * q.v.x) / det;
          const float t = (q.u.x * dy - q.u.y * dx) / det;
          // The upper limits are exclusive, so s = 1 already lies outside. A partial fill cuts the
          // picture off here and does not squeeze it, because sampling still uses the full s and
          // t.
          if (s < 0 || s >= src.fill_x || t < 0 || t >= src.fill_y) continue;
          Color c = g->color;
          c.a = alpha;
          if (src.texture) {
            // The clamp keeps the texel inside the texture even where the sprite's region reaches
            // past its edge.
            const int tx = std::clamp(static_cast<int>(src.region.x + s * src.region.width), 0, src.texture->width - 1);
            // t runs upwards, texture rows downwards.
            const int ty = std::clamp(static_cast<int>(src.region.y + (1 - t) * src.region.height), 0,
                                      src.texture->height - 1);
            c = c * src.texture->GetPixel(tx, ty);
          }
          if (c.a <= 0) continue;
          std::uint8_t* p = &rgb_[(static_cast<size_t>(height_ - 1 - y) * width_ + x) * 3];
          const float a = std::min(c.a, 1.0f);
          // Ordinary "over" blending with the stored pixel: white at alpha 0.5 over black gives
          // 0.5, stored as 128.
          p[0] = ToByte(c.r * a + p[0] / 255.0f * (1 - a));
          p[1] = ToByte(c.g * a + p[1] / 255.0f * (1 - a));
          p[2] = ToByte(c.b * a + p[2] / 255.0f * (1 - a));
        }
      }
    }
  }
}

void ScreenBuffer::ReadPixels(Rect rect, Texture2D& picture, int dest_x, int dest_y) {
  const int x = static_cast<int>(rect.x), y = static_cast<int>(rect.y);
  const int w = static_cast<int>(rect.width), h = static_cast<int>(rect.height);
  // Must precede the checks below, because rendering updates width_ and height_ to the current
  // screen size.
  Render();
  auto where = [&] {
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + " x " + std::to_string(h) +
           ")";
  };
  if (w <= 0 || h <= 0) throw ArgumentError("ReadPixels: the rectangle " + where() + " is empty");
  if (x < 0 || y < 0 || x + w > width_ || y + h > height_)
    throw ArgumentError("ReadPixels: the rectangle " + where() + " reaches off the screen of " +
                        std::to_string(width_) + " x " + std::to_string(height_));
  // The last of the checks; they all come before the copy, so a refused call leaves the picture
  // unchanged.
  if (dest_x < 0 || dest_y < 0 || dest_x + w > picture.width || dest_y + h > picture.height ||
      picture.rgba.size() != static_cast<size_t>(picture.width) * picture.height * 4)
    throw ArgumentError("ReadPixels: the rectangle " + where() + " does not fit the picture of " +
                        std::to_string(picture.width) + " x " + std::to_string(picture.height));
  for (int row = 0; row < h; ++row) {
    // Picture row 0 is the rectangle's top row.
    const int screen_row_from_top = height_ - (y + h) + row;
    // With a screen 100 high and a rectangle at y = 10 of height 20, row 0 reads buffer row 70,
    // which is screen y = 29, the top line of the rectangle.
    const std::uint8_t* src = &rgb_[(static_cast<size_t>(screen_row_from_top) * width_ + x) * 3];
    std::uint8_t* dst = &picture.rgba[(static_cast<size_t>(dest_y + row) * picture.width + dest_x) * 4];
    for (int i = 0; i < w; ++i) {
      dst[i * 4 + 0] = src[i * 3 + 0];
      dst[i * 4 + 1] = src[i * 3 + 1];
      dst[i * 4 + 2] = src[i * 3 + 2];
      // The buffer stores no alpha, so the copied pixels are made opaque.
      dst[i * 4 + 3] = 255;
    }
  }
}

}  // namespace kt
