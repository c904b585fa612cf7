// The renderer of the UI tree: the window, headless pictures (--screenshot)
// and the screen buffer behind the screenshot task all draw through it. The
// walk produces a draw list (draw_list.h) that the software renderer
// (software.h) or, in a window, the GPU renderer (gpu.h) draws.
//
// What it draws: for every root canvas of the loaded scenes, in sorting order,
// the graphics (Image, RawImage, Text) enabled on objects active in the
// hierarchy, in tree order (parent before children, children in sibling order),
// each over its node's rectangle with the node's rotation and scale in three
// dimensions, projected straight onto the screen (a card turned a quarter about
// the vertical axis is edge-on and not drawn; turned further, its picture is seen
// from behind, mirrored). Images: simple (optionally keeping the picture's
// aspect), sliced (9-slice borders of the sprite), tiled, and filled
// horizontally, vertically or radially (90, 180, 360 degrees) by fill amount,
// origin and direction; a picture without a texture is looked up by name in the
// loaded bundles. Colours tint pictures; alpha is the colour's times the opacity
// groups' (CanvasGroup) and blends over what is below. Mask and RectMask2D clip
// their children to their rectangle (its screen-aligned bounds), and so does the
// view of a ScrollRect. Texts are laid out by the text engine.
//
// Pictures are sampled bilinearly when drawn larger, smaller or turned (Point
// pictures take the nearest texel); at their own size, unturned, they land on
// whole pixels. Quads turned on the screen get smooth outline edges.
//
// Missing pictures draw a magenta-and-grey checker, texts without any font a
// hatched box; both are logged once per name.
//
// Screen coordinates are pixels with the origin at the bottom-left corner and
// the root canvas's rectangle placed there, as the input module hit-tests them.
// The target holds 32-bit pixels 0xAARRGGBB (opaque), rows from the top.
// Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/math.h"
#include "platform/engine/ui.h"
#include "platform/render/assets.h"
#include "platform/render/draw_list.h"
#include "platform/render/text.h"
#pragma GCC visibility push(default)

namespace kt::render {

struct Surface {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, rows from the top
  void Resize(int w, int h);
  // The pixel at screen position (x, y), origin bottom-left; clear when off it.
  Color At(int x, int y) const;
};

struct RenderStats {
  int graphics = 0;     // graphics drawn
  int quads = 0;        // textured or solid quads filled
  long long pixels = 0;  // pixels written
};

class SoftwareRenderer;

class Renderer {
 public:
  Renderer();
  ~Renderer();
  static Renderer& Main();

  Color clearColor = Color::black();

  // Draws the loaded scenes' UI into `target`, resized to width x height.
  void Render(Surface& target, int width, int height);
  // Same, at the screen's size (Screen::Width() x Screen::Height()).
  void Render(Surface& target);

  // The two halves of a render, for a window that may draw on the GPU or not
  // at all: the walk into a draw list (its pictures and texts stay valid until
  // EndFrame), and the end of the frame for the caches.
  void Build(DrawList& out, int width, int height);
  void EndFrame();
  SoftwareRenderer& software() { return *software_; }

  const RenderStats& stats() const { return stats_; }
  AssetCache& assets() { return *assets_; }
  TextEngine& text() { return *text_; }
  // Forgets every cached picture, font and text (tests).
  void ClearCaches();

 private:
  std::uint32_t ClearPixel() const;
  std::unique_ptr<AssetCache> assets_;
  std::unique_ptr<TextEngine> text_;
  std::unique_ptr<SoftwareRenderer> software_;
  DrawList list_;
  RenderStats stats_;
};

// The surface as a picture (RGBA, opaque, rows from the top).
Texture2D ToPicture(const Surface& surface);
// Writes the surface as a PNG file (written whole, then renamed into place);
// false with the reason in `error`.
bool WritePng(const Surface& surface, const std::filesystem::path& path, std::string* error);

}  // namespace kt::render
#pragma GCC visibility pop
