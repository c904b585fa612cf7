// Text for the renderer: fonts from bundles (or the system's), shaped and
// rasterised by SDL2_ttf over FreeType and HarfBuzz, laid out as the Text
// widget's fields say (size, alignment, wrapping, overflow, best fit, line
// spacing), into a coverage bitmap that the renderer tints and places.
//
// Fonts: Text::font names a font file in a loaded bundle; not found there, a
// system font of that file name; not found either, the system's default font
// (logged once per name). With no font at all, layouts come back empty and the
// renderer draws a placeholder (logged once). Rendered lines and whole layouts
// are cached (glyph runs are shaped once per line text and size) and dropped when
// unused for a while; fonts from a bundle are closed when it is unloaded.
// Main thread only.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

struct _TTF_Font;

namespace kt::render {

class AssetCache;

// Coverage of a laid-out text, 8 bits per pixel, rows from the top. (ox, oy) is
// where the bitmap's top-left corner sits relative to the top-left corner of the
// text's box, in pixels (y downwards); the bitmap may reach past the box when
// the text overflows it.
struct TextBitmap {
  int width = 0, height = 0;
  int ox = 0, oy = 0;
  std::vector<std::uint8_t> alpha;
  bool placeholder = false;  // no font: draw a placeholder over the box
  int fontPixelSize = 0;     // the size used (after best fit), in pixels
  int lines = 0;
  std::uint64_t serial = 0;  // tells this layout from any earlier one at the same address
};

struct TextRequest {
  std::string text;
  std::string font;
  FontStyle style = FontStyle::Normal;
  int fontSize = 14;  // in canvas units
  float pixelScale = 1;  // pixels per canvas unit
  int boxWidth = 0, boxHeight = 0;  // pixels
  TextAnchor alignment = TextAnchor::UpperLeft;
  float lineSpacing = 1;
  HorizontalWrapMode horizontalOverflow = HorizontalWrapMode::Wrap;
  VerticalWrapMode verticalOverflow = VerticalWrapMode::Truncate;
  bool bestFit = false;
  int bestFitMin = 10, bestFitMax = 40;
  bool richText = true;
};

class TextEngine {
 public:
  explicit TextEngine(AssetCache& assets) : assets_(assets) {}
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  // The laid-out text (cached; valid until the next call to EndFrame).
  const TextBitmap& Layout(const TextRequest& request);
  // Called once per render: closes fonts of unloaded bundles, ages the caches.
  void EndFrame();
  void Clear();

  // The text with rich-text tags (<b>, <i>, <color=...>, <size=...>, <material=...>
  // and their closings) left out.
  static std::string StripRichText(const std::string& text);
  // Path of the system font used when none is named (empty when there is none).
  static const std::string& DefaultSystemFont();

  size_t cachedLayouts() const { return layouts_.size(); }

 private:
  struct Face {
    std::string key;     // bundle-or-path + name
    std::string bundle;  // empty for system fonts
    std::string path;    // system font file
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // bundle font file
    std::map<std::pair<int, int>, _TTF_Font*> sizes;          // (pixels, style)
  };
  struct Line {
    int width = 0, height = 0;
    std::vector<std::uint8_t> alpha;
    std::uint64_t used = 0;
  };
  struct CachedLayout {
    TextBitmap bitmap;
    std::uint64_t used = 0;
  };

  Face* FaceFor(const std::string& name);
  _TTF_Font* FontFor(Face* face, int pixels, FontStyle style);
  const Line& RenderLine(_TTF_Font* font, const std::string& key_prefix, const std::string& text);
  void Build(const TextRequest& r, TextBitmap& out);

  AssetCache& assets_;
  std::map<std::string, std::unique_ptr<Face>> faces_;    // by requested name
  std::map<std::string, std::string> face_logged_;
  bool no_font_logged_ = false;
  std::unordered_map<std::string, Line> lines_;
  std::unordered_map<std::string, CachedLayout> layouts_;
  std::uint64_t frame_ = 1;
  std::uint64_t serial_ = 0;
  std::string bundle_signature_;
};

}  // namespace kt::render
#pragma GCC visibility pop
