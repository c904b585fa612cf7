// The draw list: what one frame of the UI shows, as the tree walk produces it
// and as both renderers (software and GPU) consume it, so they cannot drift.
//
// The walk visits every root canvas of the loaded scenes in sorting order and,
// in tree order, the graphics enabled on active objects (see renderer.h for what
// each widget becomes). Each graphic becomes one or more quads: a quad is a
// parallelogram on the screen (a node's rectangle projected straight down, its
// 3-D rotation already applied), a source (a solid colour, a region of a
// picture, a text's coverage, or a placeholder pattern), a tint whose alpha
// carries the opacity groups' alpha, and a screen-aligned clip (masks, rect
// masks and scroll views). Radial fills carry their wedge.
//
// Layers: an opacity group with alpha below 1 whose parts overlap is drawn
// as one layer and faded as a whole, so its children do not show through each
// other (a group whose parts do not overlap just has its alpha multiplied into
// them). A mask turned on the screen clips its children through a layer put
// down through its rectangle; masks that stay square to the screen clip by
// their bounds. A group that ignores its parents' groups closes the layers
// open around it (its subtree is drawn between two parts of them) and keeps
// only the turned masks' layers.
//
// Two lists compare equal exactly when the frames they describe are the same
// picture (sources are told apart by identity and revision), which is how the
// window draws nothing at rest. Screen coordinates are pixels, origin at the
// bottom-left corner. Main thread only; the pictures and text bitmaps a list
// points at stay valid until the renderer's EndFrame.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace kt::render {

class AssetCache;
class TextEngine;

struct Quad {
  float ox = 0, oy = 0;  // bottom-left corner on the screen
  float ux = 0, uy = 0;  // to the bottom-right corner
  float vx = 0, vy = 0;  // to the top-left corner
  bool operator==(const Quad&) const = default;
  // Sides parallel to the screen's axes.
  bool AxisAligned() const { return uy == 0 && vx == 0; }
};

// Part of a quad, in fractions of its sides (y upwards).
Quad SubQuad(const Quad& q, float fx0, float fy0, float fx1, float fy1);

struct Clip {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // screen pixels, y upwards, half-open
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  bool operator==(const Clip&) const = default;
};

// Solid: the tint. Rgba: a picture's region. Alpha: a text's coverage, tinted.
// Checker: a missing picture. Hatch: a text without any font.
enum class SourceKind : std::uint8_t { Solid, Rgba, Alpha, Checker, Hatch };

struct Source {
  SourceKind kind = SourceKind::Solid;
  bool smooth = false;              // bilinear sampling (else the nearest texel)
  const std::uint8_t* data = nullptr;  // RGBA or coverage bytes, rows from the top
  const void* owner = nullptr;      // the Texture2D or TextBitmap the bytes belong to
  std::uint64_t revision = 0;       // the owner's revision (pictures) or serial (texts)
  int tw = 0, th = 0;               // texels
  float rx = 0, ry = 0, rw = 0, rh = 0;  // region, rows from the top
  bool operator==(const Source&) const = default;
};

// The source's region for a part of it, in fractions (y upwards).
Source SubSource(const Source& s, float gx0, float gy0, float gx1, float gy1);

struct Radial {
  float cx = 0.5f, cy = 0.5f;  // centre, in fractions of the quad
  float start = 0;             // degrees, counter-clockwise from +x
  float range = 360;
  bool clockwise = true;
  float fill = 1;
  bool operator==(const Radial&) const = default;
  // Whether the point (s, t) of the quad (fractions) is inside the wedge.
  bool Visible(float s, float t) const;
};

struct Tint {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
  bool operator==(const Tint&) const = default;
  bool white() const { return r == 255 && g == 255 && b == 255 && a == 255; }
};

// Edges of a quad that are the outline of its graphic (smoothed when the quad
// is not axis-aligned); inner edges between the parts of a sliced, tiled or
// filled picture stay hard so that the parts meet without a seam.
enum EdgeBits : std::uint8_t { kEdgeLeft = 1, kEdgeRight = 2, kEdgeBottom = 4, kEdgeTop = 8, kEdgesAll = 15 };

// Quad: draw. BeginLayer: what follows, up to its EndLayer, is drawn on a
// layer of its own (the clip is the layer's bounds). EndLayer: the layer is
// put onto what lies under it through `q` (the layer's bounds, or a turned
// mask's rectangle, its outline smoothed) at the tint's alpha, as one picture:
// its parts do not show through each other. Both carry the same clip.
enum class Op : std::uint8_t { Quad, BeginLayer, EndLayer };

struct DrawCommand {
  Op op = Op::Quad;
  Quad q;
  Source src;
  Tint tint;
  Clip clip;
  bool radial = false;
  std::uint8_t edges = kEdgesAll;
  Radial rad;
  bool operator==(const DrawCommand&) const = default;
  // Edges to smooth: the outline's, when the quad is turned on the screen.
  std::uint8_t SmoothEdges() const { return q.AxisAligned() || radial ? 0 : edges; }
  bool layer() const { return op != Op::Quad; }
};

struct DrawList {
  int width = 0, height = 0;
  std::uint32_t clear = 0xFF000000u;  // 0xAARRGGBB
  std::vector<DrawCommand> commands;
  int graphics = 0;  // graphics that drew something
  bool operator==(const DrawList&) const = default;
  void Reset(int w, int h, std::uint32_t clear_color) {
    width = w;
    height = h;
    clear = clear_color;
    commands.clear();
    graphics = 0;
  }
};

// Walks the loaded scenes' UI into `out` for a screen of width x height
// (`clear` is the background, 0xAARRGGBB).
void BuildDrawList(DrawList& out, int width, int height, std::uint32_t clear, AssetCache& assets, TextEngine& text);

}  // namespace kt::render
#pragma GCC visibility pop
