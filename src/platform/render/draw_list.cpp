// The tree walk that fills a draw list. Sections: quads and sources; the walk
// (layers, placement, groups, clips); graphics (simple, sliced, tiled, filled,
// texts).
#include "platform/render/draw_list.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/engine/application.h"
#include "platform/engine/game_object.h"
#include "platform/render/renderer.h"

namespace kt::render {

// ---------------------------------------------------------------- quads and sources

Quad SubQuad(const Quad& q, float fx0, float fy0, float fx1, float fy1) {
  return {q.ox + q.ux * fx0 + q.vx * fy0, q.oy + q.uy * fx0 + q.vy * fy0, q.ux * (fx1 - fx0), q.uy * (fx1 - fx0),
          q.vx * (fy1 - fy0),            q.vy * (fy1 - fy0)};
}

Source SubSource(const Source& s, float gx0, float gy0, float gx1, float gy1) {
  Source o = s;
  o.rx = s.rx + gx0 * s.rw;
  o.rw = (gx1 - gx0) * s.rw;
  o.ry = s.ry + (1 - gy1) * s.rh;
  o.rh = (gy1 - gy0) * s.rh;
  return o;
}

bool Radial::Visible(float s, float t) const {
  if (fill >= 1) return true;
  if (fill <= 0) return false;
  float ang = std::atan2(t - cy, s - cx) * mathf::kRad2Deg;
  float d = clockwise ? start - ang : ang - (start - range);
  d = std::fmod(d, 360.0f);
  if (d < 0) d += 360;
  return d <= fill * range;
}

namespace {

std::uint8_t ToByte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// The outline edges of a part of a graphic given by its fractions.
std::uint8_t EdgesOfPart(float fx0, float fy0, float fx1, float fy1) {
  return static_cast<std::uint8_t>((fx0 <= 0 ? kEdgeLeft : 0) | (fx1 >= 1 ? kEdgeRight : 0) |
                                   (fy0 <= 0 ? kEdgeBottom : 0) | (fy1 >= 1 ? kEdgeTop : 0));
}

// A node's placement: world = m * local + t (m's columns are the images of the
// axes), and its rectangle when it is a rect node.
struct Xf {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float t[3] = {0, 0, 0};
  Vector3 Apply(Vector3 p) const {
    return {m[0] * p.x + m[3] * p.y + m[6] * p.z + t[0], m[1] * p.x + m[4] * p.y + m[7] * p.z + t[1],
            m[2] * p.x + m[5] * p.y + m[8] * p.z + t[2]};
  }
  Vector3 Dir(Vector3 p) const {
    return {m[0] * p.x + m[3] * p.y + m[6] * p.z, m[1] * p.x + m[4] * p.y + m[7] * p.z,
            m[2] * p.x + m[5] * p.y + m[8] * p.z};
  }
};

Xf Compose(const Xf& parent, Vector3 pos, Quaternion q, Vector3 s) {
  // Columns of the rotation, scaled.
  const Vector3 cx = q * Vector3{s.x, 0, 0}, cy = q * Vector3{0, s.y, 0}, cz = q * Vector3{0, 0, s.z};
  Xf out;
  const Vector3 c[3] = {parent.Dir(cx), parent.Dir(cy), parent.Dir(cz)};
  for (int i = 0; i < 3; ++i) {
    out.m[i * 3 + 0] = c[i].x;
    out.m[i * 3 + 1] = c[i].y;
    out.m[i * 3 + 2] = c[i].z;
  }
  const Vector3 p = parent.Apply(pos);
  out.t[0] = p.x;
  out.t[1] = p.y;
  out.t[2] = p.z;
  return out;
}

template <typename T>
T* Enabled(const std::vector<Component*>& comps) {
  for (Component* c : comps)
    if (auto* x = dynamic_cast<T*>(c); x && x->enabled()) return x;
  return nullptr;
}

// ---------------------------------------------------------------- the walk

struct Walk {
  DrawList& out;
  AssetCache& assets;
  TextEngine& text;
  Vector2 offset;
  std::unordered_set<const Transform*> view_clips;  // views of scroll rects

  void Add(const Quad& q, const Source& src, Tint tint, const Clip& clip, std::uint8_t edges = kEdgesAll,
           const Radial* radial = nullptr) {
    if (tint.a == 0 || clip.empty()) return;
    DrawCommand c;
    c.q = q;
    c.src = src;
    c.tint = tint;
    c.clip = clip;
    c.edges = edges;
    if (radial) {
      c.radial = true;
      c.rad = *radial;
    }
    // A picture at its own size, not turned, lands on whole pixels: every
    // texel covers one pixel exactly and both renderers copy it one to one.
    if (src.kind == SourceKind::Rgba && q.AxisAligned() && std::fabs(q.ux - src.rw) < 1e-3f &&
        std::fabs(q.vy - src.rh) < 1e-3f) {
      c.q.ox = std::round(c.q.ox);
      c.q.oy = std::round(c.q.oy);
      c.src.smooth = false;
    }
    out.commands.push_back(c);
  }

  static Clip Bounds(const Quad& q, const Clip& within) {
    const float xs[4] = {q.ox, q.ox + q.ux, q.ox + q.vx, q.ox + q.ux + q.vx};
    const float ys[4] = {q.oy, q.oy + q.uy, q.oy + q.vy, q.oy + q.uy + q.vy};
    Clip c;
    c.x0 = std::max(within.x0, static_cast<int>(std::lround(*std::min_element(xs, xs + 4))));
    c.x1 = std::min(within.x1, static_cast<int>(std::lround(*std::max_element(xs, xs + 4))));
    c.y0 = std::max(within.y0, static_cast<int>(std::lround(*std::min_element(ys, ys + 4))));
    c.y1 = std::min(within.y1, static_cast<int>(std::lround(*std::max_element(ys, ys + 4))));
    return c;
  }

  // ---------------------------------------------------------------- layers

  struct OpenLayer {
    size_t begin = 0;  // its BeginLayer command
    bool mask = false; // a turned mask's layer, else an opacity group's
    Quad q;            // the mask's rectangle
    Clip clip;         // the clip where it opened (a mask's: its bounds)
    float alpha = 1;   // a group's alpha
  };
  std::vector<OpenLayer> layers;

  // Nearly square to the screen: clipping by the bounds is exact to a pixel.
  static bool Square(const Quad& q) {
    return std::fabs(q.uy) < 1e-3f * std::fabs(q.ux) + 1e-4f && std::fabs(q.vx) < 1e-3f * std::fabs(q.vy) + 1e-4f;
  }

  // The pixels a command can touch.
  static Clip Touched(const DrawCommand& c) {
    if (c.layer()) return c.clip;
    const Quad& q = c.q;
    const float pad = c.SmoothEdges() ? 1.0f : 0.0f;
    const float xs[4] = {q.ox, q.ox + q.ux, q.ox + q.vx, q.ox + q.ux + q.vx};
    const float ys[4] = {q.oy, q.oy + q.uy, q.oy + q.vy, q.oy + q.uy + q.vy};
    Clip b;
    b.x0 = std::max(c.clip.x0, static_cast<int>(std::floor(*std::min_element(xs, xs + 4) - pad)));
    b.x1 = std::min(c.clip.x1, static_cast<int>(std::ceil(*std::max_element(xs, xs + 4) + pad)));
    b.y0 = std::max(c.clip.y0, static_cast<int>(std::floor(*std::min_element(ys, ys + 4) - pad)));
    b.y1 = std::min(c.clip.y1, static_cast<int>(std::ceil(*std::max_element(ys, ys + 4) + pad)));
    return b;
  }
  static bool Overlap(const Clip& a, const Clip& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
  }

  void Open(const OpenLayer& want) {
    OpenLayer l = want;
    l.begin = out.commands.size();
    DrawCommand c;
    c.op = Op::BeginLayer;
    c.clip = l.clip;
    out.commands.push_back(c);
    layers.push_back(l);
  }

  void Close() {
    const OpenLayer l = layers.back();
    layers.pop_back();
    auto& cmds = out.commands;
    const size_t first = l.begin + 1, end = cmds.size();
    if (first == end) {
      cmds.pop_back();
      return;
    }
    Clip used{1 << 30, 1 << 30, -(1 << 30), -(1 << 30)};
    bool apart = !l.mask && end - first <= 16;
    for (size_t i = first; i < end; ++i) {
      if (cmds[i].op == Op::BeginLayer) {
        apart = false;
        continue;
      }
      const Clip b = Touched(cmds[i]);
      if (b.empty()) continue;
      used = {std::min(used.x0, b.x0), std::min(used.y0, b.y0), std::max(used.x1, b.x1), std::max(used.y1, b.y1)};
      if (apart && cmds[i].op != Op::Quad) apart = false;
      for (size_t j = first; apart && j < i; ++j)
        if (cmds[j].op == Op::Quad && Overlap(Touched(cmds[j]), b)) apart = false;
    }
    if (apart) {
      // Nothing in the group overlaps: fading each part is the same picture.
      for (size_t i = first; i < end; ++i) cmds[i].tint.a = ToByte(cmds[i].tint.a / 255.0f * l.alpha);
      cmds.erase(cmds.begin() + static_cast<std::ptrdiff_t>(l.begin));
      return;
    }
    const Clip bounds{std::max(used.x0, l.clip.x0), std::max(used.y0, l.clip.y0), std::min(used.x1, l.clip.x1),
                      std::min(used.y1, l.clip.y1)};
    if (bounds.empty()) {
      cmds.resize(l.begin);
      return;
    }
    cmds[l.begin].clip = bounds;
    DrawCommand c;
    c.op = Op::EndLayer;
    c.clip = bounds;
    if (l.mask) {
      c.q = l.q;
    } else {
      c.q = {static_cast<float>(bounds.x0), static_cast<float>(bounds.y0), static_cast<float>(bounds.x1 - bounds.x0), 0,
             0, static_cast<float>(bounds.y1 - bounds.y0)};
    }
    c.tint = {255, 255, 255, ToByte(l.alpha)};
    if (c.tint.a == 0) {
      cmds.resize(l.begin);
      return;
    }
    cmds.push_back(c);
  }

  // ---------------------------------------------------------------- placement, groups, clips

  void Visit(Transform* t, const Xf& parent, const Rect* parent_rect, Clip clip, float alpha) {
    GameObject* go = t->gameObject();
    if (!go->activeSelf()) return;
    bool ignores = false;
    for (Component* c : go->components())
      if (auto* g = dynamic_cast<CanvasGroup*>(c); g && g->enabled() && g->ignoreParentGroups) ignores = true;
    if (!ignores || std::none_of(layers.begin(), layers.end(), [](const OpenLayer& l) { return !l.mask; })) {
      VisitNode(t, parent, parent_rect, clip, alpha);
      return;
    }
    // Out of the groups' layers and back in, keeping the turned masks' clips.
    const std::vector<OpenLayer> saved = layers;
    while (!layers.empty()) Close();
    for (const OpenLayer& l : saved)
      if (l.mask) Open(l);
    VisitNode(t, parent, parent_rect, clip, 1.0f);
    while (!layers.empty()) Close();
    for (const OpenLayer& l : saved) Open(l);
  }

  void VisitNode(Transform* t, const Xf& parent, const Rect* parent_rect, Clip clip, float alpha) {
    GameObject* go = t->gameObject();
    Vector3 pos;
    Rect rect{};
    RectTransform* rt = t->AsRect();
    if (rt && !t->parent()) {
      rect = rt->rect();
      pos = rt->localPosition();
    } else if (rt) {
      const Vector2 ps = parent_rect ? parent_rect->size() : Vector2{0, 0};
      const Vector2 size = Vector2::Scale(ps, rt->anchorMax - rt->anchorMin) + rt->sizeDelta;
      rect = Rect{-rt->pivot.x * size.x, -rt->pivot.y * size.y, size.x, size.y};
      Vector2 ref{0, 0};
      if (parent_rect) {
        const Vector2 amin{parent_rect->x + ps.x * rt->anchorMin.x, parent_rect->y + ps.y * rt->anchorMin.y};
        const Vector2 amax{parent_rect->x + ps.x * rt->anchorMax.x, parent_rect->y + ps.y * rt->anchorMax.y};
        ref = {amin.x + (amax.x - amin.x) * rt->pivot.x, amin.y + (amax.y - amin.y) * rt->pivot.y};
      }
      pos = {ref.x + rt->anchoredPosition.x, ref.y + rt->anchoredPosition.y, 0};
    } else {
      pos = t->localPosition();
    }
    const Xf xf = Compose(parent, pos, t->localRotation(), t->localScale());
    const std::vector<Component*>& comps = go->components();

    // The node's groups: their alpha fades the node and its subtree, on a
    // layer of their own when below 1.
    float group = 1;
    for (Component* c : comps)
      if (auto* g = dynamic_cast<CanvasGroup*>(c); g && g->enabled()) {
        if (g->ignoreParentGroups) alpha = 1;
        group = g->ignoreParentGroups ? g->alpha : group * g->alpha;
      }
    const size_t depth = layers.size();
    if (group <= 0) {
      alpha = 0;
    } else if (group < 1 && alpha > 0) {
      OpenLayer l;
      l.clip = clip;
      l.alpha = group;
      Open(l);
    }

    Quad quad;
    if (rt) {
      const Vector3 o = xf.Apply({rect.x, rect.y, 0});
      const Vector3 u = xf.Dir({rect.width, 0, 0});
      const Vector3 v = xf.Dir({0, rect.height, 0});
      quad = {o.x + offset.x, o.y + offset.y, u.x, u.y, v.x, v.y};
    }
    const Mask* mask = rt ? Enabled<Mask>(comps) : nullptr;
    if (rt && alpha > 0) {
      const Vector3 ax = xf.Dir({1, 0, 0});
      const float px_scale = std::sqrt(ax.x * ax.x + ax.y * ax.y + ax.z * ax.z);
      for (Component* c : comps) {
        auto* g = dynamic_cast<Graphic*>(c);
        if (!g || !g->isActiveAndEnabled()) continue;
        if (mask && !mask->showMaskGraphic) continue;
        Draw(g, quad, rect, px_scale, clip, alpha);
      }
    }

    bool visit = true;
    if (rt) {
      for (Component* c : comps)
        if (auto* sr = dynamic_cast<ScrollRect*>(c); sr && sr->enabled())
          if (RectTransform* view = sr->viewRect()) view_clips.insert(view);
      if (mask || Enabled<RectMask2D>(comps) || view_clips.count(t)) {
        clip = Bounds(quad, clip);
        // Turned on the screen, the rectangle itself clips (through a layer).
        if (!clip.empty() && !Square(quad) && alpha > 0) {
          OpenLayer l;
          l.mask = true;
          l.q = quad;
          l.clip = clip;
          Open(l);
        }
      }
      visit = !clip.empty();
    }
    if (visit)
      for (Transform* child : t->children()) Visit(child, xf, rt ? &rect : nullptr, clip, alpha);
    while (layers.size() > depth) Close();
  }

  // ---------------------------------------------------------------- graphics

  void Draw(Graphic* g, const Quad& quad, const Rect& rect, float px_scale, const Clip& clip, float alpha) {
    const Color c = g->color * g->stateTint;
    const float a = c.a * alpha;
    if (a <= 0 || rect.width <= 0 || rect.height <= 0) return;
    Tint tint{ToByte(c.r), ToByte(c.g), ToByte(c.b), ToByte(a)};
    if (tint.a == 0) return;
    ++out.graphics;

    if (auto* t = dynamic_cast<Text*>(g)) {
      DrawText(*t, quad, rect, px_scale, clip, tint);
      return;
    }
    Source src;
    const Texture2D* tex = nullptr;
    Rect region{};
    const Image* img = dynamic_cast<Image*>(g);
    bool missing = false;
    if (img && img->sprite) {
      const Sprite& sp = *img->sprite;
      if (sp.texture) {
        tex = sp.texture.get();
      } else if (!sp.name.empty()) {
        tex = assets.Picture(sp.name);
        missing = !tex;
      }
      region = sp.rect;
    } else if (auto* raw = dynamic_cast<RawImage*>(g)) {
      tex = raw->texture.get();
    }
    if (tex && (tex->width <= 0 || tex->height <= 0 ||
                tex->rgba.size() != static_cast<size_t>(tex->width) * tex->height * 4)) {
      tex = nullptr;
      missing = true;
    }
    if (tex) {
      src.kind = SourceKind::Rgba;
      src.smooth = tex->filterMode == FilterMode::Bilinear;
      src.data = tex->rgba.data();
      src.owner = tex;
      src.revision = tex->revision();
      src.tw = tex->width;
      src.th = tex->height;
      if (region.width <= 0 || region.height <= 0) region = Rect{0, 0, static_cast<float>(tex->width), static_cast<float>(tex->height)};
      src.rx = region.x;
      src.ry = region.y;
      src.rw = region.width;
      src.rh = region.height;
    } else if (missing) {
      src.kind = SourceKind::Checker;
      tint = {255, 255, 255, tint.a};
    }

    if (!img) {
      Add(quad, src, tint, clip);
      return;
    }
    switch (img->type) {
      case Image::Type::Simple:
        Add(img->preserveAspect && tex ? Fit(quad, rect, region) : quad, src, tint, clip);
        return;
      case Image::Type::Sliced:
        if (tex && (img->sprite->border[0] > 0 || img->sprite->border[1] > 0 || img->sprite->border[2] > 0 ||
                    img->sprite->border[3] > 0)) {
          DrawSliced(*img, quad, rect, src, tint, clip);
        } else {
          Add(quad, src, tint, clip);
        }
        return;
      case Image::Type::Tiled:
        if (tex) {
          DrawTiled(*img, quad, rect, src, tint, clip);
        } else {
          Add(quad, src, tint, clip);
        }
        return;
      case Image::Type::Filled:
        DrawFilled(*img, img->preserveAspect && tex ? Fit(quad, rect, region) : quad, src, tint, clip);
        return;
    }
  }

  // The largest part of the rectangle with the picture's aspect, centred.
  static Quad Fit(const Quad& q, const Rect& rect, const Rect& region) {
    const float ra = region.width / region.height, ba = rect.width / rect.height;
    if (ra > ba) {
      const float f = ba / ra;
      return SubQuad(q, 0, (1 - f) / 2, 1, (1 + f) / 2);
    }
    const float f = ra / ba;
    return SubQuad(q, (1 - f) / 2, 0, (1 + f) / 2, 1);
  }

  void DrawSliced(const Image& img, const Quad& q, const Rect& rect, const Source& src, Tint tint, const Clip& clip) {
    const float mult = img.pixelsPerUnitMultiplier > 0 ? img.pixelsPerUnitMultiplier : 1;
    const float* b = img.sprite->border;  // left, bottom, right, top in texels
    float L = b[0] / mult, B = b[1] / mult, R = b[2] / mult, T = b[3] / mult;
    // Borders wider than the rectangle shrink together.
    if (L + R > rect.width && L + R > 0) {
      const float k = rect.width / (L + R);
      L *= k;
      R *= k;
    }
    if (B + T > rect.height && B + T > 0) {
      const float k = rect.height / (B + T);
      B *= k;
      T *= k;
    }
    const float fx[4] = {0, L / rect.width, 1 - R / rect.width, 1};
    const float fy[4] = {0, B / rect.height, 1 - T / rect.height, 1};
    const float gx[4] = {0, std::min(1.0f, b[0] / src.rw), std::max(0.0f, 1 - b[2] / src.rw), 1};
    const float gy[4] = {0, std::min(1.0f, b[1] / src.rh), std::max(0.0f, 1 - b[3] / src.rh), 1};
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        if (i == 1 && j == 1 && !img.fillCenter) continue;
        if (fx[i + 1] <= fx[i] || fy[j + 1] <= fy[j]) continue;
        Add(SubQuad(q, fx[i], fy[j], fx[i + 1], fy[j + 1]), SubSource(src, gx[i], gy[j], gx[i + 1], gy[j + 1]), tint,
            clip, EdgesOfPart(fx[i], fy[j], fx[i + 1], fy[j + 1]));
      }
  }

  void DrawTiled(const Image& img, const Quad& q, const Rect& rect, const Source& src, Tint tint, const Clip& clip) {
    const float mult = img.pixelsPerUnitMultiplier > 0 ? img.pixelsPerUnitMultiplier : 1;
    const float tw = src.rw / mult, th = src.rh / mult;
    const int nx = static_cast<int>(std::ceil(rect.width / tw)), ny = static_cast<int>(std::ceil(rect.height / th));
    if (tw <= 0 || th <= 0 || static_cast<long long>(nx) * ny > 16384) {
      Add(q, src, tint, clip);  // too many tiles to be meant: stretched
      return;
    }
    // Tiles start at the bottom-left corner; the last row and column are cut.
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const float x0 = i * tw, x1 = std::min(rect.width, (i + 1) * tw);
        const float y0 = j * th, y1 = std::min(rect.height, (j + 1) * th);
        const float f[4] = {x0 / rect.width, y0 / rect.height, x1 / rect.width, y1 / rect.height};
        Add(SubQuad(q, f[0], f[1], f[2], f[3]), SubSource(src, 0, 0, (x1 - x0) / tw, (y1 - y0) / th), tint, clip,
            EdgesOfPart(f[0], f[1], f[2], f[3]));
      }
  }

  void DrawFilled(const Image& img, const Quad& q, const Source& src, Tint tint, const Clip& clip) {
    const float f = mathf::Clamp01(img.fillAmount);
    if (f <= 0) return;
    switch (img.fillMethod) {
      case Image::FillMethod::Horizontal:
        if (img.fillOrigin == 1) {
          Add(SubQuad(q, 1 - f, 0, 1, 1), SubSource(src, 1 - f, 0, 1, 1), tint, clip);
        } else {
          Add(SubQuad(q, 0, 0, f, 1), SubSource(src, 0, 0, f, 1), tint, clip);
        }
        return;
      case Image::FillMethod::Vertical:
        if (img.fillOrigin == 1) {
          Add(SubQuad(q, 0, 1 - f, 1, 1), SubSource(src, 0, 1 - f, 1, 1), tint, clip);
        } else {
          Add(SubQuad(q, 0, 0, 1, f), SubSource(src, 0, 0, 1, f), tint, clip);
        }
        return;
      default:
        break;
    }
    Radial rad;
    rad.fill = f;
    rad.clockwise = img.fillClockwise;
    const int o = ((img.fillOrigin % 4) + 4) % 4;
    if (img.fillMethod == Image::FillMethod::Radial90) {
      static const float cx[4] = {0, 0, 1, 1}, cy[4] = {0, 1, 1, 0}, start[4] = {90, 0, -90, 180};
      rad.cx = cx[o];
      rad.cy = cy[o];
      rad.start = start[o];
      rad.range = 90;
    } else if (img.fillMethod == Image::FillMethod::Radial180) {
      static const float cx[4] = {0.5f, 0, 0.5f, 1}, cy[4] = {0, 0.5f, 1, 0.5f}, start[4] = {180, 90, 0, -90};
      rad.cx = cx[o];
      rad.cy = cy[o];
      rad.start = start[o];
      rad.range = 180;
    } else {
      static const float start[4] = {-90, 0, 90, 180};
      rad.start = start[o];
      rad.range = 360;
    }
    Add(q, src, tint, clip, kEdgesAll, &rad);
  }

  void DrawText(const Text& t, const Quad& q, const Rect& rect, float px_scale, const Clip& clip, Tint tint) {
    if (t.text.empty() || px_scale <= 0) return;
    TextRequest req;
    req.text = t.text;
    req.font = t.font;
    req.style = t.fontStyle;
    req.fontSize = t.fontSize;
    req.pixelScale = px_scale;
    const float bwf = rect.width * px_scale, bhf = rect.height * px_scale;
    req.boxWidth = static_cast<int>(std::lround(bwf));
    req.boxHeight = static_cast<int>(std::lround(bhf));
    req.alignment = t.alignment;
    req.lineSpacing = t.lineSpacing;
    req.horizontalOverflow = t.horizontalOverflow;
    req.verticalOverflow = t.verticalOverflow;
    req.bestFit = t.resizeTextForBestFit;
    req.bestFitMin = t.resizeTextMinSize;
    req.bestFitMax = t.resizeTextMaxSize;
    req.richText = t.supportRichText;
    const TextBitmap& bm = text.Layout(req);
    if (bm.placeholder) {
      Source hatch;
      hatch.kind = SourceKind::Hatch;
      Add(q, hatch, tint, clip);
      return;
    }
    if (bm.width <= 0 || bm.height <= 0 || bwf <= 0 || bhf <= 0) return;
    Source src;
    src.kind = SourceKind::Alpha;
    src.data = bm.alpha.data();
    src.owner = &bm;
    src.revision = bm.serial;
    src.tw = bm.width;
    src.th = bm.height;
    src.rw = static_cast<float>(bm.width);
    src.rh = static_cast<float>(bm.height);
    // The box in pixels: x from the left, y down from the top.
    const float fx0 = bm.ox / bwf, fx1 = (bm.ox + bm.width) / bwf;
    const float fy1 = 1 - bm.oy / bhf, fy0 = 1 - (bm.oy + bm.height) / bhf;
    Quad tq = SubQuad(q, fx0, fy0, fx1, fy1);
    // Unrotated text lands on whole pixels, so glyphs are copied one to one.
    if (tq.AxisAligned()) {
      tq.ox = std::round(tq.ox);
      tq.oy = std::round(tq.oy);
    }
    Add(tq, src, tint, clip);
  }
};

}  // namespace

void BuildDrawList(DrawList& out, int width, int height, std::uint32_t clear, AssetCache& assets, TextEngine& text) {
  out.Reset(width, height, clear);
  assets.Sync();
  std::vector<Canvas*> roots;
  for (Canvas* c : FindObjectsOfType<Canvas>())
    if (c->rootCanvas() == c) roots.push_back(c);
  std::stable_sort(roots.begin(), roots.end(), [](Canvas* a, Canvas* b) { return a->sortingOrder < b->sortingOrder; });

  Walk walk{out, assets, text, {}, {}, {}};
  const Clip screen{0, 0, width, height};
  std::unordered_set<Transform*> drawn;
  for (Canvas* canvas : roots) {
    // A canvas under a plain node is drawn from the top of its tree, once.
    Transform* root = canvas->transform()->root();
    if (!drawn.insert(root).second || !root->gameObject()->activeSelf()) continue;
    ApplyCanvasScale(root);
    walk.offset = RootScreenOffset(root);
    walk.view_clips.clear();
    walk.Visit(root, Xf{}, nullptr, screen, 1.0f);
  }
}

}  // namespace kt::render
