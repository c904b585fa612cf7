// Sections: blending (scalar and four pixels a step); the quad filler (fast
// axis-aligned spans, the general loop with bilinear sampling and coverage;
// layers); bands over threads.
#include "platform/render/software.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/engine/worker_pool.h"
#include "platform/render/renderer.h"

namespace kt::render {
namespace {

// ---------------------------------------------------------------- blending

inline std::uint32_t Div255(std::uint32_t x) { return (x + 1 + (x >> 8)) >> 8; }

// Source over destination, two channels at a time; a in 0..255.
inline void BlendPacked(std::uint32_t& d, std::uint32_t rb, std::uint32_t g, std::uint32_t a) {
  if (a == 0) return;
  if (a >= 255) {
    d = 0xFF000000u | rb | g;
    return;
  }
  const std::uint32_t a2 = a + (a >> 7);  // 0..256
  const std::uint32_t ia = 256 - a2;
  const std::uint32_t drb = d & 0xFF00FFu, dg = d & 0x00FF00u;
  d = 0xFF000000u | (((rb * a2 + drb * ia) >> 8) & 0xFF00FFu) | (((g * a2 + dg * ia) >> 8) & 0x00FF00u);
}

inline void Blend(std::uint32_t& d, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  BlendPacked(d, (r << 16) | b, g << 8, a);
}

// Four pixels a step. Lanes hold the destination's byte order (B, G, R, A for
// 0xAARRGGBB); the arithmetic is the scalar blend's, so both give the same bytes.
// The helpers are internal and inlined: the 32-byte lanes never cross a call
// boundary that another compilation could see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using U16x16 = std::uint16_t __attribute__((vector_size(32)));

using U32x4 = std::uint32_t __attribute__((vector_size(16)));

// Everything lane-wise below is shifts, masks, 16-bit multiplies and the
// byte-to-word widening: plain SSE2 (or NEON), no shuffles, which SSE2 lacks.
inline U16x16 Widen(U32x4 v) { return __builtin_convertvector(reinterpret_cast<U8x16&>(v), U16x16); }

inline U16x16 Load4(const std::uint32_t* p) {
  U32x4 v;
  std::memcpy(&v, p, 16);
  return Widen(v);
}

inline void Store4(std::uint32_t* p, U16x16 v) {
  const U8x16 b = __builtin_convertvector(v, U8x16);
  std::memcpy(p, &b, 16);
}

// Four RGBA texels (bytes R, G, B, A) in the destination's order (B, G, R, A).
inline U32x4 Texels4(const std::uint8_t* p) {
  U32x4 v;
  std::memcpy(&v, p, 16);
  return (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
}

// Each pixel's alpha (0..255 in the low byte of its lane) in all four of its channels.
inline U16x16 Broadcast(U32x4 a) {
  a |= a << 8;
  a |= a << 16;
  return Widen(a);
}

inline U32x4 Div255x(U32x4 x) { return (x + 1 + (x >> 8)) >> 8; }
inline U16x16 Div255x(U16x16 x) { return (x + 1 + (x >> 8)) >> 8; }

// s over d, alpha in a (per lane); the result is opaque.
inline U16x16 Over(U16x16 s, U16x16 d, U16x16 a) {
  const U16x16 a2 = a + (a >> 7);
  const U16x16 ia = 256 - a2;
  const U16x16 opaque = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  return ((s * a2 + d * ia) >> 8) | opaque;
}

inline U16x16 Splat4(std::uint16_t b, std::uint16_t g, std::uint16_t r, std::uint16_t a) {
  return U16x16{b, g, r, a, b, g, r, a, b, g, r, a, b, g, r, a};
}

// Four texels (destination order) over four pixels, tinted unless white.
inline void Over4(std::uint32_t* row, U32x4 t, bool white, U16x16 tv, std::uint32_t ta) {
  if (white) {
    Store4(row, Over(Widen(t), Load4(row), Broadcast(t >> 24)));
  } else {
    Store4(row, Over(Div255x(Widen(t) * tv), Load4(row), Broadcast(Div255x((t >> 24) * ta))));
  }
}

// Untinted or tinted texels at consecutive columns (a picture at its own size).
void SpanTexels(std::uint32_t* row, const std::uint8_t* tex, int n, Tint tint) {
  const bool white = tint.white();
  const U16x16 tv = Splat4(tint.b, tint.g, tint.r, tint.a);
  int x = 0;
  for (; x + 4 <= n; x += 4) Over4(row + x, Texels4(tex + x * 4), white, tv, tint.a);
  for (; x < n; ++x) {
    const std::uint8_t* p = tex + x * 4;
    Blend(row[x], Div255(p[0] * tint.r), Div255(p[1] * tint.g), Div255(p[2] * tint.b), Div255(p[3] * tint.a));
  }
}

// Texels at the given columns (a picture drawn at another width).
void SpanColumns(std::uint32_t* row, const std::uint8_t* texrow, const int* col, int n, Tint tint) {
  const bool white = tint.white();
  const U16x16 tv = Splat4(tint.b, tint.g, tint.r, tint.a);
  int x = 0;
  alignas(16) std::uint8_t g[16];
  for (; x + 4 <= n; x += 4) {
    for (int k = 0; k < 4; ++k) std::memcpy(g + k * 4, texrow + col[x + k] * 4, 4);
    Over4(row + x, Texels4(g), white, tv, tint.a);
  }
  for (; x < n; ++x) {
    const std::uint8_t* p = texrow + col[x] * 4;
    Blend(row[x], Div255(p[0] * tint.r), Div255(p[1] * tint.g), Div255(p[2] * tint.b), Div255(p[3] * tint.a));
  }
}

void SpanSolid(std::uint32_t* row, int n, Tint tint) {
  if (tint.a >= 255) {
    std::fill(row, row + n, 0xFF000000u | (std::uint32_t{tint.r} << 16) | (std::uint32_t{tint.g} << 8) | tint.b);
    return;
  }
  const U16x16 s = Splat4(tint.b, tint.g, tint.r, tint.a);
  const U16x16 a = Splat4(tint.a, tint.a, tint.a, tint.a);
  int x = 0;
  for (; x + 4 <= n; x += 4) Store4(row + x, Over(s, Load4(row + x), a));
  for (; x < n; ++x) Blend(row[x], tint.r, tint.g, tint.b, tint.a);
}

// Coverage (a text) at the given columns, in the tint's colour.
void SpanCoverage(std::uint32_t* row, const std::uint8_t* texrow, const int* col, int n, Tint tint) {
  const U16x16 s = Splat4(tint.b, tint.g, tint.r, 0);
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const U32x4 c = {texrow[col[x]], texrow[col[x + 1]], texrow[col[x + 2]], texrow[col[x + 3]]};
    if ((c[0] | c[1] | c[2] | c[3]) == 0) continue;
    Store4(row + x, Over(s, Load4(row + x), Broadcast(Div255x(c * std::uint32_t{tint.a}))));
  }
  for (; x < n; ++x) {
    const std::uint32_t a = texrow[col[x]];
    if (a) Blend(row[x], tint.r, tint.g, tint.b, Div255(a * tint.a));
  }
}

// ---------------------------------------------------------------- the quad filler

// Narrows [xa, xb) to the integers x whose pixel centre has 0 <= A + B (x + 0.5) < 1.
void Constrain(float A, float B, int& xa, int& xb) {
  if (std::fabs(B) < 1e-12f) {
    if (!(A >= 0 && A < 1)) xb = xa;
    return;
  }
  const float p0 = -A / B, p1 = (1 - A) / B;
  if (B > 0) {
    xa = std::max(xa, static_cast<int>(std::ceil(p0 - 0.5f)));
    xb = std::min(xb, static_cast<int>(std::ceil(p1 - 0.5f)));
  } else {
    xb = std::min(xb, static_cast<int>(std::floor(p0 - 0.5f)) + 1);
    xa = std::max(xa, static_cast<int>(std::floor(p1 - 0.5f)) + 1);
  }
}

// The same, for the widened range -lo <= A + B (x + 0.5) < 1 + hi.
void ConstrainWide(float A, float B, float lo, float hi, int& xa, int& xb) {
  const float k = 1 / (1 + lo + hi);
  Constrain((A + lo) * k, B * k, xa, xb);
}

// Where a bilinear sample at u (texels, centres at .5) takes its two
// neighbours from, clamped to [0, n), and the second's weight (0..256).
struct Taps {
  int a, b;
  std::uint32_t w;
};
inline Taps TapsAt(float u, int n) {
  u -= 0.5f;
  const float fu = std::floor(u);
  const int x0 = static_cast<int>(fu);
  return {std::clamp(x0, 0, n - 1), std::clamp(x0 + 1, 0, n - 1), static_cast<std::uint32_t>((u - fu) * 256)};
}

// The texel coordinate of a point of the region (f in [0, 1)): the region's
// outer texel centres sit on its edges, so a part of a sliced picture never
// takes colour from the next part.
inline float RegionTexel(float r0, float rn, float f) { return rn > 1 ? r0 + 0.5f + f * (rn - 1) : r0 + rn * 0.5f; }

// One channel of a bilinear sample: across, then down, in 8-bit steps (the
// same arithmetic as the four-pixel path, so both give the same bytes).
inline std::uint32_t Mix(std::uint32_t a, std::uint32_t b, std::uint32_t w) { return (a * (256 - w) + b * w + 128) >> 8; }

// A texel blended from its four neighbours at (u, v) in texels (centres at
// .5), clamped to the picture; into r, g, b, a.
inline void Bilinear(const Source& src, float u, float v, std::uint32_t out[4]) {
  const Taps x = TapsAt(u, src.tw), y = TapsAt(v, src.th);
  const std::uint8_t* r0 = src.data + static_cast<size_t>(y.a) * src.tw * 4;
  const std::uint8_t* r1 = src.data + static_cast<size_t>(y.b) * src.tw * 4;
  for (int c = 0; c < 4; ++c)
    out[c] = Mix(Mix(r0[x.a * 4 + c], r0[x.b * 4 + c], x.w), Mix(r1[x.a * 4 + c], r1[x.b * 4 + c], x.w), y.w);
}

inline U32x4 Gather4(const std::uint8_t* texrow, const int* cols) {
  U32x4 v;
  for (int k = 0; k < 4; ++k) std::memcpy(reinterpret_cast<std::uint32_t*>(&v) + k, texrow + cols[k] * 4, 4);
  return v;
}

// Each pixel's weight (0..256 in its lane) in all four of its channels.
inline U16x16 Weights4(const std::uint32_t* w) {
  return U16x16{static_cast<std::uint16_t>(w[0]), static_cast<std::uint16_t>(w[0]), static_cast<std::uint16_t>(w[0]),
                static_cast<std::uint16_t>(w[0]), static_cast<std::uint16_t>(w[1]), static_cast<std::uint16_t>(w[1]),
                static_cast<std::uint16_t>(w[1]), static_cast<std::uint16_t>(w[1]), static_cast<std::uint16_t>(w[2]),
                static_cast<std::uint16_t>(w[2]), static_cast<std::uint16_t>(w[2]), static_cast<std::uint16_t>(w[2]),
                static_cast<std::uint16_t>(w[3]), static_cast<std::uint16_t>(w[3]), static_cast<std::uint16_t>(w[3]),
                static_cast<std::uint16_t>(w[3])};
}

inline U16x16 Mix4(U16x16 a, U16x16 b, U16x16 w) { return (a * (256 - w) + b * w + 128) >> 8; }

// Bilinear samples of a picture drawn square to the screen at another size:
// the columns' taps are the same on every row, the rows' on every column.
// Four pixels a step; the tail one at a time with the same arithmetic.
void SpanBilinear(std::uint32_t* row, const std::uint8_t* r0, const std::uint8_t* r1, const int* ca, const int* cb,
                  const std::uint32_t* cw, std::uint32_t wy, int n, Tint tint) {
  const bool white = tint.white();
  const U16x16 tv = Splat4(tint.b, tint.g, tint.r, tint.a);
  const U16x16 wv = Splat4(static_cast<std::uint16_t>(wy), static_cast<std::uint16_t>(wy), static_cast<std::uint16_t>(wy),
                           static_cast<std::uint16_t>(wy));
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const U16x16 w = Weights4(cw + x);
    const U16x16 top = Mix4(Widen(Gather4(r0, ca + x)), Widen(Gather4(r0, cb + x)), w);
    const U16x16 bot = Mix4(Widen(Gather4(r1, ca + x)), Widen(Gather4(r1, cb + x)), w);
    const U8x16 bytes = __builtin_convertvector(Mix4(top, bot, wv), U8x16);
    U32x4 texels;
    std::memcpy(&texels, &bytes, 16);
    Over4(row + x, Texels4(reinterpret_cast<const std::uint8_t*>(&texels)), white, tv, tint.a);
  }
  for (; x < n; ++x) {
    std::uint32_t p[4];
    for (int c = 0; c < 4; ++c)
      p[c] = Mix(Mix(r0[ca[x] * 4 + c], r0[cb[x] * 4 + c], cw[x]), Mix(r1[ca[x] * 4 + c], r1[cb[x] * 4 + c], cw[x]), wy);
    Blend(row[x], Div255(p[0] * tint.r), Div255(p[1] * tint.g), Div255(p[2] * tint.b), Div255(p[3] * tint.a));
  }
}

struct Raster {
  Surface& dst;
  long long pixels = 0;

  // Open layers: what lay under each, saved when it opened. A layer is drawn
  // straight onto the picture; closing it mixes the saved pixels back in by
  // the layer's alpha and its rectangle's coverage, which is the same as
  // putting the layer down as one picture (backdrop + alpha * (layer over
  // backdrop - backdrop)).
  struct Saved {
    Clip rect;
    std::vector<std::uint32_t> px;
  };
  std::vector<Saved> saved;
  size_t depth = 0;

  std::uint32_t* Row(int y) { return &dst.pixels[static_cast<size_t>(dst.height - 1 - y) * dst.width]; }

  void BeginLayer(const Clip& r) {
    if (depth == saved.size()) saved.emplace_back();
    Saved& sv = saved[depth++];
    sv.rect = r;
    if (r.empty()) return;
    const int w = r.x1 - r.x0;
    sv.px.resize(static_cast<size_t>(w) * (r.y1 - r.y0));
    for (int y = r.y0; y < r.y1; ++y) std::memcpy(&sv.px[static_cast<size_t>(y - r.y0) * w], Row(y) + r.x0, w * 4);
  }

  void EndLayer(const DrawCommand& c) {
    if (depth == 0) return;
    const Saved& sv = saved[--depth];
    const Clip& r = sv.rect;
    if (r.empty()) return;
    const int w = r.x1 - r.x0;
    const Quad& q = c.q;
    const float det = q.ux * q.vy - q.uy * q.vx;
    const bool flat = std::fabs(det) < 1e-4f;
    const float inv = flat ? 0 : 1 / det;
    const float Bs = q.vy * inv, Bt = -q.uy * inv, Cs = -q.vx * inv, Ct = q.ux * inv;
    const std::uint8_t smooth = c.SmoothEdges();
    const float gs = std::sqrt(Bs * Bs + Cs * Cs), gt = std::sqrt(Bt * Bt + Ct * Ct);
    const float es[2] = {smooth & kEdgeLeft ? 0.5f * gs : 0.0f, smooth & kEdgeRight ? 0.5f * gs : 0.0f};
    const float et[2] = {smooth & kEdgeBottom ? 0.5f * gt : 0.0f, smooth & kEdgeTop ? 0.5f * gt : 0.0f};
    const std::uint32_t alpha = c.tint.a;
    const U16x16 av = Splat4(c.tint.a, c.tint.a, c.tint.a, c.tint.a);
    for (int y = r.y0; y < r.y1; ++y) {
      std::uint32_t* row = Row(y) + r.x0;
      const std::uint32_t* back = &sv.px[static_cast<size_t>(y - r.y0) * w];
      int xa = r.x0, xb = flat ? r.x0 : r.x1;
      const float dy = y + 0.5f - q.oy;
      const float As = (-q.ox * q.vy - dy * q.vx) * inv;
      const float At = (q.ux * dy + q.uy * q.ox) * inv;
      if (!flat) {
        ConstrainWide(As, Bs, es[0], es[1], xa, xb);
        ConstrainWide(At, Bt, et[0], et[1], xa, xb);
      }
      xa = std::clamp(xa, r.x0, r.x1);
      xb = std::clamp(xb, xa, r.x1);
      // Outside the rectangle the layer leaves what lay under it.
      std::memcpy(row, back, (xa - r.x0) * 4);
      std::memcpy(row + (xb - r.x0), back + (xb - r.x0), (r.x1 - xb) * 4);
      int x = xa - r.x0;
      const int e = xb - r.x0;
      if (!smooth) {
        if (alpha >= 255) continue;
        for (; x + 4 <= e; x += 4) Store4(row + x, Over(Load4(row + x), Load4(back + x), av));
        for (; x < e; ++x) {
          std::uint32_t o = back[x];
          BlendPacked(o, row[x] & 0xFF00FFu, row[x] & 0x00FF00u, alpha);
          row[x] = o;
        }
        continue;
      }
      float s = As + Bs * (xa + 0.5f), t = At + Bt * (xa + 0.5f);
      for (; x < e; ++x, s += Bs, t += Bt) {
        float k = 1;
        if (es[0] > 0) k = std::min(k, s / gs + 0.5f);
        if (es[1] > 0) k = std::min(k, (1 - s) / gs + 0.5f);
        if (et[0] > 0) k = std::min(k, t / gt + 0.5f);
        if (et[1] > 0) k = std::min(k, (1 - t) / gt + 0.5f);
        const std::uint32_t a = k <= 0 ? 0 : (alpha * static_cast<std::uint32_t>(std::min(k, 1.0f) * 256)) >> 8;
        std::uint32_t o = back[x];
        BlendPacked(o, row[x] & 0xFF00FFu, row[x] & 0x00FF00u, a);
        row[x] = o;
      }
    }
  }

  void Fill(const DrawCommand& c, const Clip& clip) {
    const Quad& q = c.q;
    const Source& src = c.src;
    const Tint tint = c.tint;
    const Radial* radial = c.radial ? &c.rad : nullptr;
    if (tint.a == 0 || clip.empty()) return;
    const float det = q.ux * q.vy - q.uy * q.vx;
    if (std::fabs(det) < 1e-4f) return;  // edge-on
    const std::uint8_t smooth_edges = c.SmoothEdges();
    const float pad = smooth_edges ? 1.0f : 0.0f;
    const float xs[4] = {q.ox, q.ox + q.ux, q.ox + q.vx, q.ox + q.ux + q.vx};
    const float ys[4] = {q.oy, q.oy + q.uy, q.oy + q.vy, q.oy + q.uy + q.vy};
    const int bx0 = std::max(clip.x0, static_cast<int>(std::floor(*std::min_element(xs, xs + 4) - pad)));
    const int bx1 = std::min(clip.x1, static_cast<int>(std::ceil(*std::max_element(xs, xs + 4) + pad)));
    const int by0 = std::max(clip.y0, static_cast<int>(std::floor(*std::min_element(ys, ys + 4) - pad)));
    const int by1 = std::min(clip.y1, static_cast<int>(std::ceil(*std::max_element(ys, ys + 4) + pad)));
    if (bx0 >= bx1 || by0 >= by1) return;
    const float inv = 1 / det;
    const float Bs = q.vy * inv, Bt = -q.uy * inv;   // d/dx of s and t
    const float Cs = -q.vx * inv, Ct = q.ux * inv;   // d/dy
    const bool axis_aligned = q.AxisAligned() && !radial;
    const bool sampled = src.kind == SourceKind::Rgba || src.kind == SourceKind::Alpha;
    // Bilinear only where texels do not land one to one on pixels.
    const bool bilinear = src.kind == SourceKind::Rgba && src.smooth &&
                          !(axis_aligned && std::fabs(q.ux - src.rw) < 1e-3f && std::fabs(q.vy - src.rh) < 1e-3f);
    const int H = dst.height;
    // Pixels per unit of s and t: distances to the edges, for coverage.
    const float gs = std::sqrt(Bs * Bs + Cs * Cs), gt = std::sqrt(Bt * Bt + Ct * Ct);
    const float es[2] = {smooth_edges & kEdgeLeft ? 0.5f * gs : 0.0f, smooth_edges & kEdgeRight ? 0.5f * gs : 0.0f};
    const float et[2] = {smooth_edges & kEdgeBottom ? 0.5f * gt : 0.0f, smooth_edges & kEdgeTop ? 0.5f * gt : 0.0f};

    // Texel columns of an axis-aligned quad are the same on every row.
    thread_local std::vector<int> columns, columns_b;
    thread_local std::vector<std::uint32_t> column_w;
    int ax = bx0, bx = bx1;
    bool consecutive = false;
    if (axis_aligned && bilinear) {
      const float As = (-q.ox * q.vy) * inv;
      Constrain(As, Bs, ax, bx);
      if (ax >= bx) return;
      const size_t n = static_cast<size_t>(bx - ax);
      columns.resize(n);
      columns_b.resize(n);
      column_w.resize(n);
      for (int x = ax; x < bx; ++x) {
        const float sc = std::clamp(As + Bs * (x + 0.5f), 0.0f, 0.99999f);
        const Taps t = TapsAt(RegionTexel(src.rx, src.rw, sc), src.tw);
        columns[x - ax] = t.a;
        columns_b[x - ax] = t.b;
        column_w[x - ax] = t.w;
      }
      for (int y = by0; y < by1; ++y) {
        const float dy = y + 0.5f - q.oy;
        const float At = (q.ux * dy + q.uy * q.ox) * inv;
        if (!(At >= 0 && At < 1)) continue;
        const float tc = std::clamp(At, 0.0f, 0.99999f);
        const Taps t = TapsAt(RegionTexel(src.ry, src.rh, 1 - tc), src.th);
        std::uint32_t* row = &dst.pixels[static_cast<size_t>(H - 1 - y) * dst.width];
        pixels += bx - ax;
        SpanBilinear(row + ax, src.data + static_cast<size_t>(t.a) * src.tw * 4,
                     src.data + static_cast<size_t>(t.b) * src.tw * 4, columns.data(), columns_b.data(),
                     column_w.data(), t.w, bx - ax, tint);
      }
      return;
    }
    if (axis_aligned && !bilinear) {
      const float As = (-q.ox * q.vy) * inv;
      Constrain(As, Bs, ax, bx);
      if (ax >= bx) return;
      if (sampled) {
        columns.resize(static_cast<size_t>(bx - ax));
        for (int x = ax; x < bx; ++x) {
          const float s = std::clamp(As + Bs * (x + 0.5f), 0.0f, 0.99999f);
          columns[x - ax] = std::clamp(static_cast<int>(src.rx + s * src.rw), 0, src.tw - 1);
        }
        consecutive = columns.back() - columns.front() == bx - ax - 1;
      }
    }

    for (int y = by0; y < by1; ++y) {
      const float dy = y + 0.5f - q.oy;
      const float As = (-q.ox * q.vy - dy * q.vx) * inv;
      const float At = (q.ux * dy + q.uy * q.ox) * inv;
      int xa = bx0, xb = bx1;
      if (axis_aligned && !bilinear) {
        xa = ax;
        xb = bx;
        if (!(At >= 0 && At < 1)) continue;
      } else {
        ConstrainWide(As, Bs, es[0], es[1], xa, xb);
        ConstrainWide(At, Bt, et[0], et[1], xa, xb);
      }
      if (xa >= xb) continue;
      std::uint32_t* row = &dst.pixels[static_cast<size_t>(H - 1 - y) * dst.width];
      pixels += xb - xa;

      if (axis_aligned && !bilinear) {
        const float t = std::clamp(At, 0.0f, 0.99999f);
        switch (src.kind) {
          case SourceKind::Solid:
            SpanSolid(row + xa, xb - xa, tint);
            continue;
          case SourceKind::Rgba: {
            const int ty = std::clamp(static_cast<int>(src.ry + (1 - t) * src.rh), 0, src.th - 1);
            const std::uint8_t* texrow = src.data + static_cast<size_t>(ty) * src.tw * 4;
            if (consecutive) {
              SpanTexels(row + xa, texrow + columns[xa - ax] * 4, xb - xa, tint);
            } else {
              SpanColumns(row + xa, texrow, columns.data() + (xa - ax), xb - xa, tint);
            }
            continue;
          }
          case SourceKind::Alpha: {
            const int ty = std::clamp(static_cast<int>(src.ry + (1 - t) * src.rh), 0, src.th - 1);
            SpanCoverage(row + xa, src.data + static_cast<size_t>(ty) * src.tw, columns.data() + (xa - ax), xb - xa,
                         tint);
            continue;
          }
          default:
            break;  // patterns: the general loop
        }
      }

      float s = As + Bs * (xa + 0.5f), t = At + Bt * (xa + 0.5f);
      for (int x = xa; x < xb; ++x, s += Bs, t += Bt) {
        const float sc = std::clamp(s, 0.0f, 0.99999f), tc = std::clamp(t, 0.0f, 0.99999f);
        if (radial && !radial->Visible(sc, tc)) continue;
        std::uint32_t cover = 256;
        if (smooth_edges) {
          float k = 1;
          if (es[0] > 0) k = std::min(k, s / gs + 0.5f);
          if (es[1] > 0) k = std::min(k, (1 - s) / gs + 0.5f);
          if (et[0] > 0) k = std::min(k, t / gt + 0.5f);
          if (et[1] > 0) k = std::min(k, (1 - t) / gt + 0.5f);
          if (k <= 0) continue;
          cover = static_cast<std::uint32_t>(std::min(k, 1.0f) * 256);
        }
        const std::uint32_t ta = (tint.a * cover) >> 8;
        switch (src.kind) {
          case SourceKind::Solid:
            Blend(row[x], tint.r, tint.g, tint.b, ta);
            break;
          case SourceKind::Rgba: {
            std::uint32_t p[4];
            if (bilinear) {
              Bilinear(src, RegionTexel(src.rx, src.rw, sc), RegionTexel(src.ry, src.rh, 1 - tc), p);
            } else {
              const int tx = std::clamp(static_cast<int>(src.rx + sc * src.rw), 0, src.tw - 1);
              const int ty = std::clamp(static_cast<int>(src.ry + (1 - tc) * src.rh), 0, src.th - 1);
              const std::uint8_t* b = src.data + (static_cast<size_t>(ty) * src.tw + tx) * 4;
              p[0] = b[0], p[1] = b[1], p[2] = b[2], p[3] = b[3];
            }
            Blend(row[x], Div255(p[0] * tint.r), Div255(p[1] * tint.g), Div255(p[2] * tint.b), Div255(p[3] * ta));
            break;
          }
          case SourceKind::Alpha: {
            const int tx = std::clamp(static_cast<int>(src.rx + sc * src.rw), 0, src.tw - 1);
            const int ty = std::clamp(static_cast<int>(src.ry + (1 - tc) * src.rh), 0, src.th - 1);
            const std::uint32_t a = src.data[static_cast<size_t>(ty) * src.tw + tx];
            if (a) Blend(row[x], tint.r, tint.g, tint.b, Div255(a * ta));
            break;
          }
          case SourceKind::Checker: {
            // A missing picture: magenta and grey squares of 8 pixels.
            const bool on = ((x >> 3) + (y >> 3)) & 1;
            Blend(row[x], on ? 255 : 64, on ? 0 : 64, on ? 255 : 64, ta);
            break;
          }
          case SourceKind::Hatch:
            // A text without a font: diagonal stripes in the text's colour.
            if (((x + y) & 7) < 2) Blend(row[x], tint.r, tint.g, tint.b, ta);
            break;
        }
      }
    }
  }
};

}  // namespace

// ---------------------------------------------------------------- bands

SoftwareRenderer::SoftwareRenderer() = default;
SoftwareRenderer::~SoftwareRenderer() = default;

long long SoftwareRenderer::Draw(const DrawList& list, Surface& target) {
  const int width = list.width, height = list.height;
  if (target.width != width || target.height != height || target.pixels.size() != static_cast<size_t>(width) * height)
    target.Resize(width, height);
  std::fill(target.pixels.begin(), target.pixels.end(), list.clear);
  // Bands of rows, interleaved over the threads so that busy parts of the
  // screen are shared out.
  constexpr int kBand = 32;
  // Lanes of bands: the caller's thread and up to three of the shared workers.
  constexpr int kLanes = 4;
  const int bands = (height + kBand - 1) / kBand;
  const int threads = std::clamp(static_cast<int>(WorkerPool::Shared().Threads()) + 1, 1, kLanes);
  std::vector<long long> pixels(static_cast<size_t>(threads), 0);
  WorkerPool::Shared().ForEach(static_cast<size_t>(threads), [&](size_t lane) {
    const int index = static_cast<int>(lane);
    Raster raster{target, 0, {}, 0};
    for (int b = index; b < bands; b += threads) {
      const Clip band{0, b * kBand, width, std::min(height, (b + 1) * kBand)};
      raster.depth = 0;
      for (const DrawCommand& c : list.commands) {
        const Clip clip{std::max(c.clip.x0, band.x0), std::max(c.clip.y0, band.y0), std::min(c.clip.x1, band.x1),
                        std::min(c.clip.y1, band.y1)};
        if (c.op == Op::BeginLayer) {
          raster.BeginLayer(clip);
        } else if (c.op == Op::EndLayer) {
          raster.EndLayer(c);
        } else if (!clip.empty()) {
          raster.Fill(c, clip);
        }
      }
    }
    pixels[lane] = raster.pixels;
  }, static_cast<unsigned>(threads - 1));
  long long total = 0;
  for (long long p : pixels) total += p;
  return total;
}

}  // namespace kt::render
