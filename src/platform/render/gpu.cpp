// Sections: textures (atlas pages, own textures, uploads); geometry (quads with
// fringes, fans, placeholder cells); batches and the frame.
#include "platform/render/gpu.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/engine/log.h"
#include "platform/render/atlas.h"
#include "platform/render/renderer.h"
#include "platform/render/text.h"

namespace kt::render {
namespace {

constexpr int kMaxPages = 6;          // atlas pages before the atlas starts over
constexpr int kPatch = 8;             // white and hatch patches of each page, texels
constexpr std::uint64_t kKeepFrames = 600;  // an own texture unused this long is freed

// A source on the GPU: its owner's bytes at a revision, on a linear or a
// nearest page.
struct Key {
  const void* owner;
  std::uint64_t revision;
  bool smooth;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<const void*>()(k.owner) ^ (std::hash<std::uint64_t>()(k.revision) * 0x9E3779B97F4A7C15ull) ^
           (k.smooth ? 0x5bd1e995u : 0u);
  }
};

// Whether the source goes on a linear page: texts, and pictures sampled
// bilinearly when scaled. A picture is one copy however it is drawn: at its
// own size the texels land on pixel centres, where linear sampling is the
// texel itself, so it is not split over two pages (which broke its batches and
// drew it blocky when scaled after it had first been drawn at its size).
bool Smooth(const Source& s) {
  if (s.kind == SourceKind::Rgba && s.owner)
    return static_cast<const Texture2D*>(s.owner)->filterMode == FilterMode::Bilinear;
  return s.kind == SourceKind::Alpha || s.smooth;
}

struct Page {
  SDL_Texture* tex = nullptr;
  int w = 0, h = 0;
  bool smooth = true;
  bool own = false;  // one picture's own texture (no patches)
  ShelfPacker packer{0, 0};
  AtlasSpot white, hatch;
  std::uint64_t used = 0;
};

struct Entry {
  int page = -1;
  int x = 0, y = 0;
  float sx = 1, sy = 1;  // page texels per source texel, across and down (below 1 when scaled down)
  std::uint64_t used = 0;
};

}  // namespace

struct GpuRenderer::Impl {
  SDL_Renderer* r = nullptr;
  int page_size = 2048;
  int max_texture = 2048;
  std::vector<Page> pages;
  std::unordered_map<Key, Entry, KeyHash> entries;
  std::set<const void*> warned;
  std::vector<std::uint8_t> scratch;
  std::uint64_t frame = 0;
  int uploads = 0;
  int draw_calls = 0;
  bool atlas_full_logged = false;

  // The batch being gathered.
  std::vector<SDL_Vertex> verts;
  std::vector<int> idx;
  int batch_page = -1;
  Clip batch_clip;
  int height = 0, width = 0;

  // Layers: one target of the screen's size a level of nesting, holding
  // colours multiplied by their alpha (drawing over a clear target leaves
  // them so); put down with that blend, one over (1 - alpha).
  std::vector<SDL_Texture*> targets;
  int target_w = 0, target_h = 0;
  int level = 0;
  SDL_BlendMode premultiplied = SDL_ComposeCustomBlendMode(
      SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD, SDL_BLENDFACTOR_ONE,
      SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
  bool layers_refused_logged = false;

  ~Impl() {
    DropTargets();
    for (Page& p : pages)
      if (p.tex) SDL_DestroyTexture(p.tex);
    if (r) SDL_DestroyRenderer(r);
  }

  void DropTargets() {
    for (SDL_Texture* t : targets)
      if (t) SDL_DestroyTexture(t);
    targets.clear();
  }

  // The target of layer `i` (from 0), made on first use; null when the GPU
  // refuses one.
  SDL_Texture* Target(int i) {
    if (target_w != width || target_h != height) {
      DropTargets();
      target_w = width;
      target_h = height;
    }
    while (static_cast<int>(targets.size()) <= i) {
      SDL_Texture* t = SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, width, height);
      if (t && SDL_SetTextureBlendMode(t, premultiplied) != 0) {
        SDL_DestroyTexture(t);
        t = nullptr;
      }
      if (!t) {
        if (!layers_refused_logged)
          Log::Warning(std::string("render: the GPU refused a layer target (") + SDL_GetError() +
                       "); opacity groups and turned masks are drawn without one");
        layers_refused_logged = true;
        return nullptr;
      }
      SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
      targets.push_back(t);
    }
    return targets[i];
  }

  // Forces the next Use to set the clip again (a new target has none).
  void ForgetClip() { batch_clip = Clip{-1, -1, -1, -1}; }

  void SetClip(const Clip& clip) {
    if (clip.x0 <= 0 && clip.y0 <= 0 && clip.x1 >= width && clip.y1 >= height) {
      SDL_RenderSetClipRect(r, nullptr);
    } else {
      SDL_Rect rc{clip.x0, height - clip.y1, clip.x1 - clip.x0, clip.y1 - clip.y0};
      SDL_RenderSetClipRect(r, &rc);
    }
  }

  // Layers opened that got no target (their contents draw straight through).
  std::vector<bool> layer_on_target;

  void BeginLayer(const DrawCommand& c) {
    Flush();
    SDL_Texture* t = Target(level);
    layer_on_target.push_back(t != nullptr);
    if (!t) return;
    ++level;
    SDL_SetRenderTarget(r, t);
    const SDL_Rect rc{c.clip.x0, height - c.clip.y1, c.clip.x1 - c.clip.x0, c.clip.y1 - c.clip.y0};
    SDL_RenderSetClipRect(r, &rc);
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(r, 0, 0, 0, 0);
    SDL_RenderFillRect(r, &rc);
    ++draw_calls;
    batch_page = -1;
    ForgetClip();
  }

  void EndLayer(const DrawCommand& c) {
    if (layer_on_target.empty()) return;
    const bool on_target = layer_on_target.back();
    layer_on_target.pop_back();
    if (!on_target) return;
    Flush();
    SDL_Texture* t = targets[--level];
    SDL_SetRenderTarget(r, level > 0 ? targets[level - 1] : nullptr);
    SetClip(c.clip);
    ForgetClip();
    batch_page = -1;
    // The layer's texels sit where they were drawn: the texture coordinates
    // of a point are its place on the screen.
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    auto at = [&](float x, float y, float a) {
      const Uint8 k = static_cast<Uint8>(std::lround(std::clamp(a, 0.0f, 1.0f) * c.tint.a));
      verts.push_back(SDL_Vertex{{x, fh - y}, SDL_Color{k, k, k, k}, {x / fw, (fh - y) / fh}});
      return static_cast<int>(verts.size()) - 1;
    };
    const Quad& q = c.q;
    const std::uint8_t edges = c.SmoothEdges();
    if (!edges) {
      const int a = at(q.ox, q.oy, 1), b = at(q.ox + q.ux, q.oy + q.uy, 1);
      const int d = at(q.ox + q.vx, q.oy + q.vy, 1), e = at(q.ox + q.ux + q.vx, q.oy + q.uy + q.vy, 1);
      Tri(a, b, e);
      Tri(a, e, d);
    } else {
      // The fringe of EmitQuad: alpha (and with it the colour, which the
      // layer holds multiplied) falls to nothing across the edge's pixel.
      const float det = q.ux * q.vy - q.uy * q.vx;
      if (std::fabs(det) < 1e-4f) {
        verts.clear();
        return;
      }
      EmitFringedGrid(q, edges, [&](float s, float t, bool inner) {
        return at(q.ox + q.ux * s + q.vx * t, q.oy + q.uy * s + q.vy * t, inner ? 1 : 0);
      });
    }
    SDL_RenderGeometry(r, t, verts.data(), static_cast<int>(verts.size()), idx.data(), static_cast<int>(idx.size()));
    ++draw_calls;
    verts.clear();
    idx.clear();
  }

  // ---------------------------------------------------------------- textures

  SDL_Texture* NewTexture(int w, int h, bool smooth) {
    SDL_Texture* t = SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!t) return nullptr;
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(t, smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    return t;
  }

  int NewPage(bool smooth) {
    Page p;
    p.w = p.h = page_size;
    p.smooth = smooth;
    p.tex = NewTexture(p.w, p.h, smooth);
    if (!p.tex) return -1;
    p.packer = ShelfPacker(p.w, p.h);
    PlacePatches(p);
    pages.push_back(std::move(p));
    return static_cast<int>(pages.size()) - 1;
  }

  // Every page starts with a white patch (solids draw from it, so they batch
  // with the page's pictures) and a hatch patch (texts without a font).
  void PlacePatches(Page& p) {
    p.white = *p.packer.Insert(kPatch, kPatch);
    p.hatch = *p.packer.Insert(kPatch, kPatch);
    std::vector<std::uint8_t> px(kPatch * kPatch * 4, 255);
    SDL_Rect a{p.white.x, p.white.y, kPatch, kPatch};
    SDL_UpdateTexture(p.tex, &a, px.data(), kPatch * 4);
    // Screen pixels (x, y up) are hatched where (x + y) % 8 < 2; texel row j of
    // a cell starting at a multiple of 8 is y = y0 + 7 - j.
    for (int j = 0; j < kPatch; ++j)
      for (int i = 0; i < kPatch; ++i) px[(j * kPatch + i) * 4 + 3] = ((i + 7 - j) & 7) < 2 ? 255 : 0;
    SDL_Rect b{p.hatch.x, p.hatch.y, kPatch, kPatch};
    SDL_UpdateTexture(p.tex, &b, px.data(), kPatch * 4);
  }

  void ResetAtlas() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (!pages[it->second.page].own) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    for (Page& p : pages)
      if (!p.own) {
        p.packer.Reset();
        PlacePatches(p);
      }
  }

  void DropAll() {
    entries.clear();
    for (Page& p : pages)
      if (p.tex) SDL_DestroyTexture(p.tex);
    pages.clear();
  }

  // RGBA bytes of the source at its full size, or scaled down by `scale`.
  const std::uint8_t* Pixels(const Source& s, float scale, int& w, int& h) {
    w = std::max(1, static_cast<int>(s.tw * scale));
    h = std::max(1, static_cast<int>(s.th * scale));
    if (s.kind == SourceKind::Rgba && scale == 1) return s.data;
    scratch.resize(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int sx = std::min(s.tw - 1, static_cast<int>((x + 0.5f) / scale));
        const int sy = std::min(s.th - 1, static_cast<int>((y + 0.5f) / scale));
        std::uint8_t* o = &scratch[(static_cast<size_t>(y) * w + x) * 4];
        if (s.kind == SourceKind::Alpha) {
          o[0] = o[1] = o[2] = 255;
          o[3] = s.data[static_cast<size_t>(sy) * s.tw + sx];
        } else {
          std::memcpy(o, s.data + (static_cast<size_t>(sy) * s.tw + sx) * 4, 4);
        }
      }
    return scratch.data();
  }

  std::string NameOf(const Source& s) const {
    if (s.kind == SourceKind::Rgba) {
      const auto* t = static_cast<const Texture2D*>(s.owner);
      if (!t->name.empty()) return "\"" + t->name + "\"";
    }
    return s.kind == SourceKind::Alpha ? "a text" : "a picture";
  }

  // The entry holding the source, uploaded when it is not; null when the
  // atlas has no room (the caller starts it over) or the GPU refused.
  const Entry* Resident(const Source& s, bool* full) {
    const Key key{s.owner, s.revision, Smooth(s)};
    if (auto it = entries.find(key); it != entries.end()) {
      it->second.used = frame;
      pages[it->second.page].used = frame;
      return &it->second;
    }
    const bool smooth = Smooth(s);
    Entry e;
    e.used = frame;
    if (s.tw > page_size / 2 || s.th > page_size / 2) {
      float scale = 1;
      if (s.tw > max_texture || s.th > max_texture) {
        scale = std::min(static_cast<float>(max_texture) / s.tw, static_cast<float>(max_texture) / s.th);
        if (warned.insert(s.owner).second)
          Log::Warning("render: " + NameOf(s) + " of " + std::to_string(s.tw) + "x" + std::to_string(s.th) +
                       " is larger than the GPU's largest texture (" + std::to_string(max_texture) +
                       "); drawn scaled down to fit");
      }
      int w = 0, h = 0;
      const std::uint8_t* px = Pixels(s, scale, w, h);
      Page p;
      p.w = w;
      p.h = h;
      p.smooth = smooth;
      p.own = true;
      p.tex = NewTexture(w, h, smooth);
      if (!p.tex) return nullptr;
      SDL_UpdateTexture(p.tex, nullptr, px, w * 4);
      p.used = frame;
      pages.push_back(std::move(p));
      e.page = static_cast<int>(pages.size()) - 1;
      // Rounded to whole texels, each side shrinks by its own factor.
      e.sx = static_cast<float>(w) / s.tw;
      e.sy = static_cast<float>(h) / s.th;
    } else {
      std::optional<AtlasSpot> spot;
      for (int i = 0; i < static_cast<int>(pages.size()) && !spot; ++i) {
        if (pages[i].own || pages[i].smooth != smooth) continue;
        spot = pages[i].packer.Insert(s.tw, s.th);
        if (spot) e.page = i;
      }
      if (!spot) {
        int atlas_pages = 0;
        for (const Page& p : pages) atlas_pages += p.own ? 0 : 1;
        if (atlas_pages >= kMaxPages) {
          *full = true;
          return nullptr;
        }
        e.page = NewPage(smooth);
        if (e.page < 0) return nullptr;
        spot = pages[e.page].packer.Insert(s.tw, s.th);
        if (!spot) return nullptr;
      }
      e.x = spot->x;
      e.y = spot->y;
      int w = 0, h = 0;
      const std::uint8_t* px = Pixels(s, 1, w, h);
      SDL_Rect rect{e.x, e.y, w, h};
      SDL_UpdateTexture(pages[e.page].tex, &rect, px, w * 4);
      pages[e.page].used = frame;
    }
    ++uploads;
    return &entries.emplace(key, e).first->second;
  }

  void FreeUnusedOwnTextures() {
    if (frame % 120 != 0) return;
    std::set<int> live;
    for (auto it = entries.begin(); it != entries.end();) {
      Page& p = pages[it->second.page];
      if (p.own && frame - it->second.used > kKeepFrames) {
        SDL_DestroyTexture(p.tex);
        p.tex = nullptr;
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    // Freed own pages stay as empty slots (indices of entries must not move)
    // until the atlas is dropped.
  }

  // ---------------------------------------------------------------- batches

  void Flush() {
    if (!idx.empty() && batch_page >= 0) {
      SDL_RenderGeometry(r, pages[batch_page].tex, verts.data(), static_cast<int>(verts.size()), idx.data(),
                         static_cast<int>(idx.size()));
      ++draw_calls;
    }
    verts.clear();
    idx.clear();
  }

  void Use(int page, const Clip& clip) {
    if (page == batch_page && clip == batch_clip) return;
    Flush();
    if (!(clip == batch_clip)) SetClip(clip);
    batch_page = page;
    batch_clip = clip;
  }

  // The page a solid draws from: the batch's, when it has a white patch.
  int SolidPage() {
    if (batch_page >= 0 && !pages[batch_page].own && pages[batch_page].tex) return batch_page;
    for (int i = 0; i < static_cast<int>(pages.size()); ++i)
      if (!pages[i].own && pages[i].tex) return i;
    return NewPage(true);
  }

  int Vertex(float x, float y, SDL_Color c, float u, float v) {
    verts.push_back(SDL_Vertex{{x, static_cast<float>(height) - y}, c, {u, v}});
    return static_cast<int>(verts.size()) - 1;
  }
  void Tri(int a, int b, int c) {
    idx.push_back(a);
    idx.push_back(b);
    idx.push_back(c);
  }

  // ---------------------------------------------------------------- geometry

  // Maps (s, t) of the quad, in [0, 1], to the page's texture coordinates.
  struct Mapper {
    float u0 = 0, du = 0, v0 = 0, dv = 0;  // page texels = u0 + s * du, v0 + (1 - t) * dv
    float pw = 1, ph = 1;
    SDL_FPoint operator()(float s, float t) const {
      s = std::clamp(s, 0.0f, 1.0f);
      t = std::clamp(t, 0.0f, 1.0f);
      return {(u0 + s * du) / pw, (v0 + (1 - t) * dv) / ph};
    }
  };

  Mapper MapperFor(const DrawCommand& c, const Entry* e, const Page& p) {
    Mapper m;
    m.pw = static_cast<float>(p.w);
    m.ph = static_cast<float>(p.h);
    if (!e) {  // a solid: the middle of the white patch
      m.u0 = p.white.x + kPatch * 0.5f;
      m.v0 = p.white.y + kPatch * 0.5f;
      return m;
    }
    const Source& s = c.src;
    float rx = s.rx, ry = s.ry, rw = s.rw, rh = s.rh;
    const bool one_to_one = c.q.AxisAligned() && std::fabs(c.q.ux - rw) < 1e-3f && std::fabs(c.q.vy - rh) < 1e-3f;
    if (s.kind == SourceKind::Rgba && s.smooth && !one_to_one) {
      // As the software renderer does: the outer texel centres on the edges.
      if (rw > 1) {
        rx += 0.5f;
        rw -= 1;
      } else {
        rx += rw * 0.5f;
        rw = 0;
      }
      if (rh > 1) {
        ry += 0.5f;
        rh -= 1;
      } else {
        ry += rh * 0.5f;
        rh = 0;
      }
    }
    m.u0 = e->x + rx * e->sx;
    m.du = rw * e->sx;
    m.v0 = e->y + ry * e->sy;
    m.dv = rh * e->sy;
    return m;
  }

  void EmitQuad(const DrawCommand& c, const Mapper& m, SDL_Color col) {
    const Quad& q = c.q;
    auto at = [&](float s, float t, std::uint8_t alpha) {
      SDL_Color k = col;
      k.a = alpha;
      const SDL_FPoint uv = m(s, t);
      return Vertex(q.ox + q.ux * s + q.vx * t, q.oy + q.uy * s + q.vy * t, k, uv.x, uv.y);
    };
    const std::uint8_t edges = c.SmoothEdges();
    if (!edges) {
      const int a = at(0, 0, col.a), b = at(1, 0, col.a), d = at(0, 1, col.a), e = at(1, 1, col.a);
      Tri(a, b, e);
      Tri(a, e, d);
      return;
    }
    EmitFringedGrid(q, edges, [&](float s, float t, bool inner) { return at(s, t, inner ? col.a : 0); });
  }

  // A quad with smoothed edges as a 4x4 grid in its own (s, t) units: half a
  // pixel in and out of each smoothed edge, alpha falls from full to nothing
  // across that pixel, as coverage does in software. `at(s, t, inner)` makes a
  // vertex and returns its index.
  template <typename At>
  void EmitFringedGrid(const Quad& q, std::uint8_t edges, At&& at) {
    const float det = q.ux * q.vy - q.uy * q.vx;
    const float inv = 1 / det;
    const float gs = std::sqrt(q.vy * q.vy + q.vx * q.vx) * std::fabs(inv);
    const float gt = std::sqrt(q.uy * q.uy + q.ux * q.ux) * std::fabs(inv);
    const float es0 = edges & kEdgeLeft ? 0.5f * gs : 0, es1 = edges & kEdgeRight ? 0.5f * gs : 0;
    const float et0 = edges & kEdgeBottom ? 0.5f * gt : 0, et1 = edges & kEdgeTop ? 0.5f * gt : 0;
    const float S[4] = {-es0, es0, 1 - es1, 1 + es1}, T[4] = {-et0, et0, 1 - et1, 1 + et1};
    int v[4][4];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) v[j][i] = at(S[i], T[j], (i == 1 || i == 2) && (j == 1 || j == 2));
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        Tri(v[j][i], v[j][i + 1], v[j + 1][i + 1]);
        Tri(v[j][i], v[j + 1][i + 1], v[j + 1][i]);
      }
  }

  void EmitFan(const DrawCommand& c, const Mapper& m, SDL_Color col) {
    const Radial& rd = c.rad;
    const Quad& q = c.q;
    auto at = [&](float s, float t) {
      const SDL_FPoint uv = m(s, t);
      return Vertex(q.ox + q.ux * s + q.vx * t, q.oy + q.uy * s + q.vy * t, col, uv.x, uv.y);
    };
    // Where a ray from the centre leaves the unit square.
    auto exit = [&](float deg, float& s, float& t) {
      const float a = deg * mathf::kDeg2Rad, dx = std::cos(a), dy = std::sin(a);
      float k = 1e9f;
      if (dx > 1e-6f) k = std::min(k, (1 - rd.cx) / dx);
      if (dx < -1e-6f) k = std::min(k, -rd.cx / dx);
      if (dy > 1e-6f) k = std::min(k, (1 - rd.cy) / dy);
      if (dy < -1e-6f) k = std::min(k, -rd.cy / dy);
      s = rd.cx + dx * k;
      t = rd.cy + dy * k;
    };
    const float sweep = std::clamp(rd.fill, 0.0f, 1.0f) * rd.range;
    const int steps = std::max(2, static_cast<int>(std::ceil(sweep)));  // a degree a step
    const int centre = at(rd.cx, rd.cy);
    int prev = -1;
    for (int i = 0; i <= steps; ++i) {
      const float deg = rd.clockwise ? rd.start - sweep * i / steps : rd.start - rd.range + sweep * i / steps;
      float s = 0, t = 0;
      exit(deg, s, t);
      const int cur = at(s, t);
      if (prev >= 0) Tri(centre, prev, cur);
      prev = cur;
    }
  }

  // Placeholders, in cells of 8 screen pixels over the quad's bounds.
  void EmitCells(const DrawCommand& c, const Page& p, SDL_Color col) {
    const Quad& q = c.q;
    const float x0 = std::min({q.ox, q.ox + q.ux, q.ox + q.vx, q.ox + q.ux + q.vx});
    const float x1 = std::max({q.ox, q.ox + q.ux, q.ox + q.vx, q.ox + q.ux + q.vx});
    const float y0 = std::min({q.oy, q.oy + q.uy, q.oy + q.vy, q.oy + q.uy + q.vy});
    const float y1 = std::max({q.oy, q.oy + q.uy, q.oy + q.vy, q.oy + q.uy + q.vy});
    const bool checker = c.src.kind == SourceKind::Checker;
    const float pw = static_cast<float>(p.w), ph = static_cast<float>(p.h);
    for (int cy = static_cast<int>(std::floor(y0 / 8)) * 8; cy < y1; cy += 8)
      for (int cx = static_cast<int>(std::floor(x0 / 8)) * 8; cx < x1; cx += 8) {
        const float a0 = std::max(x0, static_cast<float>(cx)), a1 = std::min(x1, cx + 8.0f);
        const float b0 = std::max(y0, static_cast<float>(cy)), b1 = std::min(y1, cy + 8.0f);
        if (a0 >= a1 || b0 >= b1) continue;
        SDL_Color k = col;
        float u0, u1, v0, v1;
        if (checker) {
          const bool on = ((cx >> 3) + (cy >> 3)) & 1;
          k = on ? SDL_Color{255, 0, 255, col.a} : SDL_Color{64, 64, 64, col.a};
          u0 = u1 = (p.white.x + kPatch * 0.5f) / pw;
          v0 = v1 = (p.white.y + kPatch * 0.5f) / ph;
        } else {
          u0 = (p.hatch.x + (a0 - cx)) / pw;
          u1 = (p.hatch.x + (a1 - cx)) / pw;
          v0 = (p.hatch.y + (cy + 8 - b0)) / ph;  // rows from the top
          v1 = (p.hatch.y + (cy + 8 - b1)) / ph;
        }
        const int a = Vertex(a0, b0, k, u0, v0), b = Vertex(a1, b0, k, u1, v0);
        const int d = Vertex(a0, b1, k, u0, v1), e = Vertex(a1, b1, k, u1, v1);
        Tri(a, b, e);
        Tri(a, e, d);
      }
  }

  // ---------------------------------------------------------------- the frame

  // Makes every source of the list resident; false when they do not all fit.
  bool Prepare(const DrawList& list) {
    bool full = false;
    for (const DrawCommand& c : list.commands) {
      if (c.src.kind != SourceKind::Rgba && c.src.kind != SourceKind::Alpha) continue;
      Resident(c.src, &full);
      if (full) return false;
    }
    return true;
  }

  void Draw(const DrawList& list) {
    ++frame;
    uploads = 0;
    draw_calls = 0;
    width = list.width;
    height = list.height;
    if (!Prepare(list)) {
      ResetAtlas();
      if (!Prepare(list) && !atlas_full_logged) {
        atlas_full_logged = true;
        Log::Warning("render: one frame's pictures and texts do not fit the GPU's atlas; some are left out");
      }
    }
    SDL_RenderSetClipRect(r, nullptr);
    SDL_SetRenderDrawColor(r, (list.clear >> 16) & 255, (list.clear >> 8) & 255, list.clear & 255, 255);
    SDL_RenderClear(r);
    ++draw_calls;
    batch_page = -1;
    batch_clip = Clip{0, 0, width, height};
    level = 0;
    layer_on_target.clear();
    for (const DrawCommand& c : list.commands) {
      if (c.op == Op::BeginLayer) {
        BeginLayer(c);
        continue;
      }
      if (c.op == Op::EndLayer) {
        EndLayer(c);
        continue;
      }
      const Clip clip{std::max(c.clip.x0, 0), std::max(c.clip.y0, 0), std::min(c.clip.x1, width),
                      std::min(c.clip.y1, height)};
      if (clip.empty() || c.tint.a == 0) continue;
      if (std::fabs(c.q.ux * c.q.vy - c.q.uy * c.q.vx) < 1e-4f) continue;  // edge-on
      const Entry* e = nullptr;
      int page = -1;
      if (c.src.kind == SourceKind::Rgba || c.src.kind == SourceKind::Alpha) {
        auto it = entries.find(Key{c.src.owner, c.src.revision, Smooth(c.src)});
        if (it == entries.end()) continue;  // did not fit
        e = &it->second;
        page = e->page;
      } else {
        page = SolidPage();
        if (page < 0) continue;
      }
      Use(page, clip);
      const SDL_Color col{c.tint.r, c.tint.g, c.tint.b, c.tint.a};
      if (c.src.kind == SourceKind::Checker || c.src.kind == SourceKind::Hatch) {
        EmitCells(c, pages[page], col);
        continue;
      }
      const Mapper m = MapperFor(c, e, pages[page]);
      if (c.radial) {
        EmitFan(c, m, col);
      } else {
        EmitQuad(c, m, col);
      }
    }
    Flush();
    while (!layer_on_target.empty()) EndLayer(DrawCommand{});  // a list cut short
    SDL_SetRenderTarget(r, nullptr);
    FreeUnusedOwnTextures();
  }
};

std::unique_ptr<GpuRenderer> GpuRenderer::Create(SDL_Window* window, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  if (!window) return fail("no window");
  SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
  std::string refusals;
  for (const char* want : {"opengl", "opengles2"}) {
    int index = -1;
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
      SDL_RendererInfo info;
      if (SDL_GetRenderDriverInfo(i, &info) == 0 && std::strcmp(info.name, want) == 0) index = i;
    }
    if (index < 0) continue;
    SDL_Renderer* r = SDL_CreateRenderer(window, index, SDL_RENDERER_ACCELERATED);
    if (!r) {
      refusals += std::string(refusals.empty() ? "" : "; ") + want + ": " + SDL_GetError();
      continue;
    }
    SDL_RendererInfo info;
    SDL_GetRendererInfo(r, &info);
    std::unique_ptr<GpuRenderer> g(new GpuRenderer());
    g->impl_ = std::make_unique<Impl>();
    g->impl_->r = r;
    g->driver_ = info.name;
    const int limit = std::min(info.max_texture_width > 0 ? info.max_texture_width : 2048,
                               info.max_texture_height > 0 ? info.max_texture_height : 2048);
    g->impl_->max_texture = limit;
    g->impl_->page_size = std::min(2048, limit);
    g->max_texture_ = limit;
    return g;
  }
  return fail(refusals.empty() ? "the video driver offers no OpenGL renderer" : refusals);
}

GpuRenderer::~GpuRenderer() = default;

void GpuRenderer::Draw(const DrawList& list) {
  impl_->Draw(list);
  draw_calls_ = impl_->draw_calls;
  uploads_ = impl_->uploads;
}

void GpuRenderer::Present() { SDL_RenderPresent(impl_->r); }

bool GpuRenderer::ReadPixels(Surface& out) {
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(impl_->r, &w, &h) != 0 || w <= 0 || h <= 0) return false;
  out.Resize(w, h);
  SDL_RenderSetClipRect(impl_->r, nullptr);
  if (SDL_RenderReadPixels(impl_->r, nullptr, SDL_PIXELFORMAT_ARGB8888, out.pixels.data(), w * 4) != 0) return false;
  for (std::uint32_t& p : out.pixels) p |= 0xFF000000u;
  return true;
}

void GpuRenderer::DropTextures() {
  impl_->DropAll();
  impl_->DropTargets();
}

}  // namespace kt::render
