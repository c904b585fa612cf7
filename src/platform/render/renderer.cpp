// The software rasteriser: each graphic becomes one or more quads (a node's
// rectangle, or parts of it for slices, tiles and fills) mapped affinely onto the
// screen; each quad is filled span by span, sampling its source per pixel centre.
#include "platform/render/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/engine/application.h"
#include "platform/engine/errors.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/media/picture.h"

namespace kt::render {
namespace {

// A parallelogram in screen pixels, y upwards: the point at fractions (s, t) is o + s*u + t*v.
// Rotated, skewed and mirrored nodes all take this form, so one inverse mapping in Raster::Quad
// serves them.
struct Quad {
  float ox = 0, oy = 0;  // bottom-left corner on the screen
  float ux = 0, uy = 0;  // to the bottom-right corner
  float vx = 0, vy = 0;  // to the top-left corner
};

// Part of a quad, in fractions of its sides (y upwards).
Quad Sub(const Quad& q, float fx0, float fy0, float fx1, float fy1) {
  return {q.ox + q.ux * fx0 + q.vx * fy0, q.oy + q.uy * fx0 + q.vy * fy0, q.ux * (fx1 - fx0), q.uy * (fx1 - fx0),
          q.vx * (fy1 - fy0),            q.vy * (fy1 - fy0)};
}

// Half-open edges let neighbouring clips, such as the bands in Render, meet without sharing a
// pixel or leaving one out.
struct Clip {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // screen pixels, y upwards, half-open
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

enum class Kind { Solid, Rgba, Alpha, Checker, Hatch };

// data is borrowed: the texels must stay where they are until the bands have run at the end of
// Render.
struct Source {
  Kind kind = Kind::Solid;
  const std::uint8_t* data = nullptr;
  int tw = 0, th = 0;                  // texels
  float rx = 0, ry = 0, rw = 0, rh = 0;  // region, rows from the top
};

// The source's region for a part of it, in fractions (y upwards).
Source SubSource(const Source& s, float gx0, float gy0, float gx1, float gy1) {
  Source o = s;
  o.rx = s.rx + gx0 * s.rw;
  o.rw = (gx1 - gx0) * s.rw;
  // Fractions count upwards but rows count down, so the part's top edge gy1 gives its first row:
  // for ry = 0, rh = 40, the bottom quarter (0 to 0.25) starts at row 30 and is 10 high.
  o.ry = s.ry + (1 - gy1) * s.rh;
  o.rh = (gy1 - gy0) * s.rh;
  return o;
}

struct Radial {
  float cx = 0.5f, cy = 0.5f;  // centre, in fractions of the quad
  float start = 0;             // degrees, counter-clockwise from +x
  float range = 360;
  bool clockwise = true;
  float fill = 1;
};

struct Tint {
  std::uint32_t r = 255, g = 255, b = 255, a = 255;
};

// Divides the product of two bytes by 255, rounding down, without a division: 25600 gives (25600 +
// 1 + 100) >> 8 = 100. A factor of 255 gives the other byte back unchanged.
inline std::uint32_t Div255(std::uint32_t x) { return (x + 1 + (x >> 8)) >> 8; }

// Source over destination, two channels at a time; a in 0..255.
inline void BlendPacked(std::uint32_t& d, std::uint32_t rb, std::uint32_t g, std::uint32_t a) {
  if (a == 0) return;
  if (a >= 255) {
    d = 0xFF000000u | rb | g;
    return;
  }
  // Stretches 0..255 to 0..256 so that a shift can divide. The two weights add up to 256, so a
  // channel never spills into its neighbour. White over black at a = 128: a2 = 129, and 255 * 129
  // >> 8 = 128.
  const std::uint32_t a2 = a + (a >> 7);  // 0..256
  const std::uint32_t ia = 256 - a2;
  const std::uint32_t drb = d & 0xFF00FFu, dg = d & 0x00FF00u;
  d = 0xFF000000u | (((rb * a2 + drb * ia) >> 8) & 0xFF00FFu) | (((g * a2 + dg * ia) >> 8) & 0x00FF00u);
}

inline void Blend(std::uint32_t& d, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  BlendPacked(d, (r << 16) | b, g << 8, a);
}

// An RGBA texel (bytes R, G, B, A) over the destination, untinted.
inline void BlendTexel(std::uint32_t& d, const std::uint8_t* p) {
  std::uint32_t v;
  // The copy avoids an unaligned read. The shifts take R from the lowest byte, which presumes a
  // little-endian machine, and swap R and B into the surface's 0xAARRGGBB order.
  std::memcpy(&v, p, 4);
  BlendPacked(d, ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu), v & 0xFF00u, v >> 24);
}

std::uint32_t ToByte(float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Narrows [xa, xb) to the integers x whose pixel centre has 0 <= A + B (x + 0.5) < 1.
void Constrain(float A, float B, int& xa, int& xb) {
  // The coordinate hardly changes along the row, so the span is kept whole or emptied, and the
  // division by B below is avoided.
  if (std::fabs(B) < 1e-12f) {
    if (!(A >= 0 && A < 1)) xb = xa;
    return;
  }
  const float p0 = -A / B, p1 = (1 - A) / B;
  if (B > 0) {
    // For A = -0.25, B = 0.125 the bounds are p0 = 2 and p1 = 10, giving pixels 2 to 9. A centre
    // exactly on p0 is in and one on p1 is out, so quads that share an edge do not both claim it.
    xa = std::max(xa, static_cast<int>(std::ceil(p0 - 0.5f)));
    xb = std::min(xb, static_cast<int>(std::ceil(p1 - 0.5f)));
  } else {
    // With a falling coordinate p0 is the right end and still belongs to the span, while p1 is the
    // left end and does not; floor + 1 keeps the same half-open rule as above.
    xb = std::min(xb, static_cast<int>(std::floor(p0 - 0.5f)) + 1);
    xa = std::max(xa, static_cast<int>(std::floor(p1 - 0.5f)) + 1);
  }
}

bool RadialVisible(const Radial& r, float s, float t) {
  if (r.fill >= 1) return true;
  if (r.fill <= 0) return false;
  float ang = std::atan2(t - r.cy, s - r.cx) * mathf::kRad2Deg;
  // d is how far the sweep has to go to reach the pixel. Clockwise it begins at start, otherwise
  // at the other end of the range: with start 90, range 90 and fill 0.5, clockwise shows 90 down
  // to 45 and counter-clockwise 0 up to 45.
  float d = r.clockwise ? r.start - ang : ang - (r.start - r.range);
  d = std::fmod(d, 360.0f);
  if (d < 0) d += 360;
  return d <= r.fill * r.range;
}

// One quad to fill, recorded during the tree walk and filled afterwards, band by
// band (the bands of the screen are filled in parallel).
struct Command {
  render::Quad q;
  Source src;
  Tint tint;
  Clip clip;
  // rad is a copy, since the Radial in DrawFilled is a local that is gone when the bands run.
  bool radial = false;
  Radial rad;
};

// Each band job in Render has its own Raster, so pixels is counted without a lock; the jobs share
// dst and write to different rows.
struct Raster {
  Surface& dst;
  long long pixels = 0;

  // Inverts the quad's mapping: for a pixel centre x, s = As + Bs * x and t = At + Bt * x are its
  // fractions along u and v, with As and At fixed for a row. Constrain turns 0 <= s, t < 1 into
  // one span of the row, which is then filled from the source.
  void Quad(const render::Quad& q, const Source& src, Tint tint, const Clip& clip, const Radial* radial = nullptr) {
    if (tint.a == 0 || clip.empty()) return;
    const float det = q.ux * q.vy - q.uy * q.vx;
    if (std::fabs(det) < 1e-4f) return;  // edge-on
    const float xs[4] = {q.ox, q.ox + q.ux, q.ox + q.vx, q.ox + q.ux + q.vx};
    const float ys[4] = {q.oy, q.oy + q.uy, q.oy + q.vy, q.oy + q.uy + q.vy};
    const int bx0 = std::max(clip.x0, static_cast<int>(std::floor(*std::min_element(xs, xs + 4))));
    const int bx1 = std::min(clip.x1, static_cast<int>(std::ceil(*std::max_element(xs, xs + 4))));
    const int by0 = std::max(clip.y0, static_cast<int>(std::floor(*std::min_element(ys, ys + 4))));
    const int by1 = std::min(clip.y1, static_cast<int>(std::ceil(*std::max_element(ys, ys + 4))));
    if (bx0 >= bx1 || by0 >= by1) return;
    const float inv = 1 / det;
    const float Bs = q.vy * inv, Bt = -q.uy * inv;
    // Here s depends on x alone and t on y alone. A radial fill needs both at each pixel, so it
    // takes the general loop even when the quad is upright.
    const bool axis_aligned = q.uy == 0 && q.vx == 0 && !radial;
    const int H = dst.height;

    // Texel columns of an axis-aligned quad are the same on every row.
    thread_local std::vector<int> columns;
    int ax = bx0, bx = bx1;
    if (axis_aligned) {
      const float As = (-q.ox * q.vy) * inv;
      Constrain(As, Bs, ax, bx);
      if (ax >= bx) return;
      if (src.kind == Kind::Rgba || src.kind == Kind::Alpha) {
        columns.resize(static_cast<size_t>(bx - ax));
        for (int x = ax; x < bx; ++x) {
          // The clamp absorbs rounding at the ends of the span, and the one on the next line keeps
          // the texel inside the picture even when the region reaches beyond it.
          const float s = std::clamp(As + Bs * (x + 0.5f), 0.0f, 0.99999f);
          columns[x - ax] = std::clamp(static_cast<int>(src.rx + s * src.rw), 0, src.tw - 1);
        }
      }
    }

    for (int y = by0; y < by1; ++y) {
      const float dy = y + 0.5f - q.oy;
      const float As = (-q.ox * q.vy - dy * q.vx) * inv;
      const float At = (q.ux * dy + q.uy * q.ox) * inv;
      int xa = bx0, xb = bx1;
      if (axis_aligned) {
        xa = ax;
        xb = bx;
        if (!(At >= 0 && At < 1)) continue;
      } else {
        Constrain(As, Bs, xa, xb);
        // The second call narrows what the first left; a row crosses a parallelogram in a single
        // stretch, so one pair of bounds is enough.
        Constrain(At, Bt, xa, xb);
      }
      if (xa >= xb) continue;
      // Rows are stored top first while y counts upwards: y = 0 is the last row.
      std::uint32_t* row = &dst.pixels[static_cast<size_t>(H - 1 - y) * dst.width];
      pixels += xb - xa;

      if (axis_aligned) {
        const float t = std::clamp(At, 0.0f, 0.99999f);
        switch (src.kind) {
          case Kind::Solid:
            if (tint.a >= 255) {
              std::fill(row + xa, row + xb, 0xFF000000u | (tint.r << 16) | (tint.g << 8) | tint.b);
            } else {
              for (int x = xa; x < xb; ++x) Blend(row[x], tint.r, tint.g, tint.b, tint.a);
            }
            continue;
          case Kind::Rgba: {
            const int ty = std::clamp(static_cast<int>(src.ry + (1 - t) * src.rh), 0, src.th - 1);
            const std::uint8_t* texrow = src.data + static_cast<size_t>(ty) * src.tw * 4;
            // Shifted back by ax so that col[x] can be indexed with the screen column; entries
            // exist for ax to bx - 1.
            const int* col = columns.data() - ax;
            if (tint.r == 255 && tint.g == 255 && tint.b == 255 && tint.a == 255) {
              for (int x = xa; x < xb; ++x) BlendTexel(row[x], texrow + col[x] * 4);
            } else {
              for (int x = xa; x < xb; ++x) {
                const std::uint8_t* p = texrow + col[x] * 4;
                Blend(row[x], Div255(p[0] * tint.r), Div255(p[1] * tint.g), Div255(p[2] * tint.b), Div255(p[3] * tint.a));
              }
            }
            continue;
          }
          case Kind::Alpha: {
            const int ty = std::clamp(static_cast<int>(src.ry + (1 - t) * src.rh), 0, src.th - 1);
            const std::uint8_t* texrow = src.data + static_cast<size_t>(ty) * src.tw;
            const int* col = columns.data() - ax;
            for (int x = xa; x < xb; ++x) {
              const std::uint32_t a = texrow[col[x]];
              if (a) Blend(row[x], tint.r, tint.g, tint.b, Div255(a * tint.a));
            }
            continue;
          }
          default:
            break;  // patterns: the general loop
        }
      }

      float s = As + Bs * (xa + 0.5f), t = At + Bt * (xa + 0.5f);
      for (int x = xa; x < xb; ++x, s += Bs, t += Bt) {
        // s and t are stepped by addition and may drift slightly past the ends, hence the clamps.
        const float sc = std::clamp(s, 0.0f, 0.99999f), tc = std::clamp(t, 0.0f, 0.99999f);
        if (radial && !RadialVisible(*radial, sc, tc)) continue;
        switch (src.kind) {
          case Kind::Solid:
            Blend(row[x], tint.r, tint.g, tint.b, tint.a);
            break;
          case Kind::Rgba: {
            const int tx = std::clamp(static_cast<int>(src.rx + sc * src.rw), 0, src.tw - 1);
            const int ty = std::clamp(static_cast<int>(src.ry + (1 - tc) * src.rh), 0, src.th - 1);
            const std::uint8_t* p = src.data + (static_cast<size_t>(ty) * src.tw + tx) * 4;
            Blend(row[x], Div255(p[0] * tint.r), Div255(p[1] * tint.g), Div255(p[2] * tint.b), Div255(p[3] * tint.a));
            break;
          }
          case Kind::Alpha: {
            const int tx = std::clamp(static_cast<int>(src.rx + sc * src.rw), 0, src.tw - 1);
            const int ty = std::clamp(static_cast<int>(src.ry + (1 - tc) * src.rh), 0, src.th - 1);
            const std::uint32_t a = src.data[static_cast<size_t>(ty) * src.tw + tx];
            if (a) Blend(row[x], tint.r, tint.g, tint.b, Div255(a * tint.a));
            break;
          }
          case Kind::Checker: {
            // A missing picture: magenta and grey squares of 8 pixels.
            const bool on = ((x >> 3) + (y >> 3)) & 1;
            Blend(row[x], on ? 255 : 64, on ? 0 : 64, on ? 255 : 64, tint.a);
            break;
          }
          case Kind::Hatch:
            // A text without a font: diagonal stripes in the text's colour.
            if (((x + y) & 7) < 2) Blend(row[x], tint.r, tint.g, tint.b, tint.a);
            break;
        }
      }
    }
  }
};

// Runs a job on a few threads at once (the caller's among them) and returns
// when all are done; the renderer's bands. The threads wait between frames.
class BandPool {
 public:
  BandPool() {
    // hardware_concurrency may return 0 when the number is unknown. The caller does share 0
    // itself, so count_ - 1 threads are started: none on a single core.
    const unsigned hw = std::thread::hardware_concurrency();
    count_ = static_cast<int>(std::clamp(hw == 0 ? 1u : hw, 1u, 4u));
    for (int i = 1; i < count_; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~BandPool() {
    {
      // Setting stop_ under the lock keeps a thread from testing it just before the change and
      // then sleeping through the notification.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  int count() const { return count_; }
  // Calls job once with each index from 0 to count_ - 1, at the same time on different threads, so
  // the job must keep its writes apart. Not for nested or concurrent calls: job_, generation_ and
  // pending_ describe a single run.
  void Run(const std::function<void(int)>& job) {
    if (threads_.empty()) {
      job(0);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = &job;
      ++generation_;
      pending_ = count_ - 1;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void Loop(int index) {
    // Starts equal to generation_'s first value, so a thread that gets going after the first Run
    // has bumped it still takes that job. Afterwards the comparison filters out spurious wake-ups
    // and the job just done.
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const std::function<void(int)>* job = job_;
      lock.unlock();
      (*job)(index);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }
  int count_ = 1;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* job_ = nullptr;
  std::uint64_t generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

// Has the shape of Raster::Quad but records instead of filling. The order of out is the drawing
// order, which the bands replay.
struct Fill {
  std::vector<Command>& out;
  void Quad(const render::Quad& q, const Source& src, Tint tint, const Clip& clip, const Radial* radial = nullptr) {
    if (tint.a == 0 || clip.empty()) return;
    Command c{q, src, tint, clip, radial != nullptr, radial ? *radial : Radial{}};
    out.push_back(c);
  }
};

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

// Scales, then rotates, then applies the parent. The columns go through the parent's full matrix,
// so a rotated child under an unevenly scaled parent comes out skewed.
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

}  // namespace

// ---------------------------------------------------------------- surfaces

void Surface::Resize(int w, int h) {
  width = std::max(0, w);
  height = std::max(0, h);
  pixels.assign(static_cast<size_t>(width) * height, 0xFF000000u);
}

Color Surface::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return Color::clear();
  const std::uint32_t p = pixels[static_cast<size_t>(height - 1 - y) * width + x];
  return {((p >> 16) & 255) / 255.0f, ((p >> 8) & 255) / 255.0f, (p & 255) / 255.0f, 1};
}

Texture2D ToPicture(const Surface& s) {
  Texture2D t;
  t.width = s.width;
  t.height = s.height;
  t.rgba.resize(static_cast<size_t>(s.width) * s.height * 4);
  for (size_t i = 0; i < s.pixels.size(); ++i) {
    const std::uint32_t p = s.pixels[i];
    t.rgba[i * 4 + 0] = static_cast<std::uint8_t>(p >> 16);
    t.rgba[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
    t.rgba[i * 4 + 2] = static_cast<std::uint8_t>(p);
    t.rgba[i * 4 + 3] = 255;
  }
  return t;
}

bool WritePng(const Surface& surface, const std::filesystem::path& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (surface.width <= 0 || surface.height <= 0) return fail("the picture is empty");
  std::vector<std::uint8_t> png;
  try {
    png = EncodePng(ToPicture(surface));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Written beside the target and then renamed, so a failed write leaves the old picture at path
  // as it was.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + tmp.string());
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // Pushes buffered bytes out so that a full disk shows in the test below; the stream closes at
    // the end of the block, before the rename.
    out.flush();
    if (!out) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail("cannot move the picture to " + path.string());
  }
  return true;
}

// ---------------------------------------------------------------- the tree walk

struct Renderer::Impl {
  explicit Impl(Renderer& owner) : r(owner) {}
  Renderer& r;
  Surface* dst = nullptr;
  Vector2 offset;
  std::unordered_set<const Transform*> view_clips;  // views of scroll rects
  std::vector<Command> commands;
  BandPool pool;

  // The axis-aligned box around the quad, so a rotated mask clips to its bounding box. Edges go to
  // the nearest pixel: 10.4 to 50.6 becomes 10 to 51. Cutting with within means nested masks can
  // only narrow the clip, possibly to nothing.
  Clip Bounds(const Quad& q, const Clip& within) const {
    const float xs[4] = {q.ox, q.ox + q.ux, q.ox + q.vx, q.ox + q.ux + q.vx};
    const float ys[4] = {q.oy, q.oy + q.uy, q.oy + q.vy, q.oy + q.uy + q.vy};
    Clip c;
    c.x0 = std::max(within.x0, static_cast<int>(std::lround(*std::min_element(xs, xs + 4))));
    c.x1 = std::min(within.x1, static_cast<int>(std::lround(*std::max_element(xs, xs + 4))));
    c.y0 = std::max(within.y0, static_cast<int>(std::lround(*std::min_element(ys, ys + 4))));
    c.y1 = std::min(within.y1, static_cast<int>(std::lround(*std::max_element(ys, ys + 4))));
    return c;
  }

  // Records the node's own graphics, then its children in order, so children cover their parent
  // and later siblings cover earlier ones. clip and alpha are passed by value: what a node changes
  // reaches its subtree and not its siblings.
  void Visit(Transform* t, const Xf& parent, const Rect* parent_rect, Clip clip, float alpha) {
    GameObject* go = t->gameObject();
    if (!go->activeSelf()) return;
    Vector3 pos;
    Rect rect{};
    RectTransform* rt = t->AsRect();
    if (rt && !t->parent()) {
      rect = rt->rect();
      pos = rt->localPosition();
    } else if (rt) {
      const Vector2 ps = parent_rect ? parent_rect->size() : Vector2{0, 0};
      // Parent share plus sizeDelta: in a parent 800 wide, anchors 0 and 1 with sizeDelta -20 give
      // 780, and pivot 0.5 puts the left edge at -390.
      const Vector2 size = Vector2::Scale(ps, rt->anchorMax - rt->anchorMin) + rt->sizeDelta;
      rect = Rect{-rt->pivot.x * size.x, -rt->pivot.y * size.y, size.x, size.y};
      Vector2 ref{0, 0};
      if (parent_rect) {
        const Vector2 amin{parent_rect->x + ps.x * rt->anchorMin.x, parent_rect->y + ps.y * rt->anchorMin.y};
        const Vector2 amax{parent_rect->x + ps.x * rt->anchorMax.x, parent_rect->y + ps.y * rt->anchorMax.y};
        // The pivot's place between the two anchor points, to which anchoredPosition is added.
        // Under a plain node there is no rectangle, and ref stays at the origin.
        ref = {amin.x + (amax.x - amin.x) * rt->pivot.x, amin.y + (amax.y - amin.y) * rt->pivot.y};
      }
      pos = {ref.x + rt->anchoredPosition.x, ref.y + rt->anchoredPosition.y, 0};
    } else {
      pos = t->localPosition();
    }
    const Xf xf = Compose(parent, pos, t->localRotation(), t->localScale());
    const std::vector<Component*> comps = go->components();

    // Done before drawing, so a group fades the graphics on its own node too. Nested groups
    // multiply, 0.5 in 0.5 giving 0.25; ignoreParentGroups starts afresh from the group's own
    // alpha.
    for (Component* c : comps)
      if (auto* g = dynamic_cast<CanvasGroup*>(c); g && g->enabled()) alpha = g->ignoreParentGroups ? g->alpha : alpha * g->alpha;

    Quad quad;
    if (rt) {
      const Vector3 o = xf.Apply({rect.x, rect.y, 0});
      const Vector3 u = xf.Dir({rect.width, 0, 0});
      const Vector3 v = xf.Dir({0, rect.height, 0});
      quad = {o.x + offset.x, o.y + offset.y, u.x, u.y, v.x, v.y};
    }
    const Mask* mask = rt ? Enabled<Mask>(comps) : nullptr;
    // An invisible node is not drawn, but the walk goes on: a group below may ignore this alpha.
    if (rt && alpha > 0) {
      const Vector3 ax = xf.Dir({1, 0, 0});
      // Screen pixels per local unit, taken from the x axis; text is laid out at this scale.
      const float px_scale = std::sqrt(ax.x * ax.x + ax.y * ax.y + ax.z * ax.z);
      for (Component* c : comps) {
        auto* g = dynamic_cast<Graphic*>(c);
        if (!g || !g->isActiveAndEnabled()) continue;
        if (mask && !mask->showMaskGraphic) continue;
        Draw(g, quad, rect, px_scale, clip, alpha);
      }
    }

    if (rt) {
      for (Component* c : comps)
        if (auto* sr = dynamic_cast<ScrollRect*>(c); sr && sr->enabled())
          if (RectTransform* view = sr->viewRect()) view_clips.insert(view);
      // Set after the node's own graphics are recorded, so they are not cut by its own mask. A
      // scroll rect enters its view before the children are visited, so a view below it is found
      // here in time.
      if (mask || Enabled<RectMask2D>(comps) || view_clips.count(t)) clip = Bounds(quad, clip);
      if (clip.empty()) return;
    }
    for (Transform* child : t->children()) Visit(child, xf, rt ? &rect : nullptr, clip, alpha);
  }

  void Draw(Graphic* g, const Quad& quad, const Rect& rect, float px_scale, const Clip& clip, float alpha) {
    Fill fill{commands};
    const float a = g->color.a * alpha;
    if (a <= 0 || rect.width <= 0 || rect.height <= 0) return;
    Tint tint{ToByte(g->color.r), ToByte(g->color.g), ToByte(g->color.b), ToByte(a)};
    if (tint.a == 0) return;
    ++r.stats_.graphics;

    if (auto* text = dynamic_cast<Text*>(g)) {
      DrawText(*text, quad, rect, px_scale, clip, tint);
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
        tex = r.assets_->Picture(sp.name);
        missing = !tex;
      }
      region = sp.rect;
    } else if (auto* raw = dynamic_cast<RawImage*>(g)) {
      tex = raw->texture.get();
    }
    // Raster reads texels by width and height alone, so a buffer of another size has to be refused
    // here.
    if (tex && (tex->width <= 0 || tex->height <= 0 ||
                tex->rgba.size() != static_cast<size_t>(tex->width) * tex->height * 4)) {
      tex = nullptr;
      missing = true;
    }
    if (tex) {
      src.kind = Kind::Rgba;
      src.data = tex->rgba.data();
      src.tw = tex->width;
      src.th = tex->height;
      // An empty region stands for the whole picture; this also keeps its sides above zero for the
      // divisions in Fit, DrawSliced and DrawTiled.
      if (region.width <= 0 || region.height <= 0) region = Rect{0, 0, static_cast<float>(tex->width), static_cast<float>(tex->height)};
      src.rx = region.x;
      src.ry = region.y;
      src.rw = region.width;
      src.rh = region.height;
    } else if (missing) {
      src.kind = Kind::Checker;
      tint = {255, 255, 255, tint.a};
    }

    if (!img) {
      fill.Quad(quad, src, tint, clip);
      return;
    }
    switch (img->type) {
      case Image::Type::Simple:
        fill.Quad(img->preserveAspect && tex ? Fit(quad, rect, region) : quad, src, tint, clip);
        return;
      case Image::Type::Sliced:
        if (tex && (img->sprite->border[0] > 0 || img->sprite->border[1] > 0 || img->sprite->border[2] > 0 ||
                    img->sprite->border[3] > 0)) {
          DrawSliced(*img, quad, rect, src, tint, clip);
        } else {
          fill.Quad(quad, src, tint, clip);
        }
        return;
      case Image::Type::Tiled:
        if (tex) {
          DrawTiled(*img, quad, rect, src, tint, clip);
        } else {
          fill.Quad(quad, src, tint, clip);
        }
        return;
      case Image::Type::Filled:
        DrawFilled(*img, img->preserveAspect && tex ? Fit(quad, rect, region) : quad, src, tint, clip);
        return;
    }
  }

  // The largest part of the rectangle with the picture's aspect, centred.
  static Quad Fit(const Quad& q, const Rect& rect, const Rect& region) {
    // A 200 x 100 picture in a 100 x 100 rectangle: ra = 2, ba = 1, f = 0.5, so it takes the full
    // width and the heights 0.25 to 0.75.
    const float ra = region.width / region.height, ba = rect.width / rect.height;
    if (ra > ba) {
      const float f = ba / ra;
      return Sub(q, 0, (1 - f) / 2, 1, (1 + f) / 2);
    }
    const float f = ra / ba;
    return Sub(q, (1 - f) / 2, 0, (1 + f) / 2, 1);
  }

  void DrawSliced(const Image& img, const Quad& q, const Rect& rect, const Source& src, Tint tint, const Clip& clip) {
    Fill fill{commands};
    const float mult = img.pixelsPerUnitMultiplier > 0 ? img.pixelsPerUnitMultiplier : 1;
    const float* b = img.sprite->border;  // left, bottom, right, top in texels
    float L = b[0] / mult, B = b[1] / mult, R = b[2] / mult, T = b[3] / mult;
    // Borders wider than the rectangle shrink together.
    if (L + R > rect.width && L + R > 0) {
      // Borders of 30 and 30 in a width of 40 become 20 and 20, leaving no width for the middle
      // column.
      const float k = rect.width / (L + R);
      L *= k;
      R *= k;
    }
    if (B + T > rect.height && B + T > 0) {
      const float k = rect.height / (B + T);
      B *= k;
      T *= k;
    }
    // The cut lines, as fractions of the rectangle (fx, fy) and of the region (gx, gy). With width
    // 200, region 50 and borders of 10, fx is 0, 0.05, 0.95, 1 and gx is 0, 0.2, 0.8, 1, so the
    // corners keep their size and the middle stretches.
    const float fx[4] = {0, L / rect.width, 1 - R / rect.width, 1};
    const float fy[4] = {0, B / rect.height, 1 - T / rect.height, 1};
    const float gx[4] = {0, std::min(1.0f, b[0] / src.rw), std::max(0.0f, 1 - b[2] / src.rw), 1};
    const float gy[4] = {0, std::min(1.0f, b[1] / src.rh), std::max(0.0f, 1 - b[3] / src.rh), 1};
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        if (i == 1 && j == 1 && !img.fillCenter) continue;
        if (fx[i + 1] <= fx[i] || fy[j + 1] <= fy[j]) continue;
        fill.Quad(Sub(q, fx[i], fy[j], fx[i + 1], fy[j + 1]), SubSource(src, gx[i], gy[j], gx[i + 1], gy[j + 1]), tint,
                  clip);
      }
  }

  void DrawTiled(const Image& img, const Quad& q, const Rect& rect, const Source& src, Tint tint, const Clip& clip) {
    Fill fill{commands};
    const float mult = img.pixelsPerUnitMultiplier > 0 ? img.pixelsPerUnitMultiplier : 1;
    const float tw = src.rw / mult, th = src.rh / mult;
    const int nx = static_cast<int>(std::ceil(rect.width / tw)), ny = static_cast<int>(std::ceil(rect.height / th));
    if (tw <= 0 || th <= 0 || static_cast<long long>(nx) * ny > 16384) {
      fill.Quad(q, src, tint, clip);  // too many tiles to be meant: stretched
      return;
    }
    // Tiles start at the bottom-left corner; the last row and column are cut.
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        // With width 100 and tiles of 40 the third tile runs from 80 to 100 and takes the left
        // half of the source, so it is cut, not squeezed.
        const float x0 = i * tw, x1 = std::min(rect.width, (i + 1) * tw);
        const float y0 = j * th, y1 = std::min(rect.height, (j + 1) * th);
        fill.Quad(Sub(q, x0 / rect.width, y0 / rect.height, x1 / rect.width, y1 / rect.height),
                  SubSource(src, 0, 0, (x1 - x0) / tw, (y1 - y0) / th), tint, clip);
      }
  }

  // The straight fills cut quad and source by the same fractions, so the picture is uncovered and
  // not squeezed. The radial ones record the whole quad and leave the choice of pixels to
  // RadialVisible.
  void DrawFilled(const Image& img, const Quad& q, const Source& src, Tint tint, const Clip& clip) {
    Fill fill{commands};
    const float f = mathf::Clamp01(img.fillAmount);
    if (f <= 0) return;
    switch (img.fillMethod) {
      case Image::FillMethod::Horizontal:
        if (img.fillOrigin == 1) {
          fill.Quad(Sub(q, 1 - f, 0, 1, 1), SubSource(src, 1 - f, 0, 1, 1), tint, clip);
        } else {
          fill.Quad(Sub(q, 0, 0, f, 1), SubSource(src, 0, 0, f, 1), tint, clip);
        }
        return;
      case Image::FillMethod::Vertical:
        if (img.fillOrigin == 1) {
          fill.Quad(Sub(q, 0, 1 - f, 1, 1), SubSource(src, 0, 1 - f, 1, 1), tint, clip);
        } else {
          fill.Quad(Sub(q, 0, 0, 1, f), SubSource(src, 0, 0, 1, f), tint, clip);
        }
        return;
      default:
        break;
    }
    Radial rad;
    rad.fill = f;
    rad.clockwise = img.fillClockwise;
    // Wraps any origin into 0..3, since % keeps the sign in C++: -1 becomes 3.
    const int o = ((img.fillOrigin % 4) + 4) % 4;
    if (img.fillMethod == Image::FillMethod::Radial90) {
      // The centre is a corner and start the angle where a clockwise sweep enters the quad: origin
      // 0 is the bottom left, from 90 down to 0.
      static const float cx[4] = {0, 0, 1, 1}, cy[4] = {0, 1, 1, 0}, start[4] = {90, 0, -90, 180};
      rad.cx = cx[o];
      rad.cy = cy[o];
      rad.start = start[o];
      rad.range = 90;
    } else if (img.fillMethod == Image::FillMethod::Radial180) {
      // The centre is the middle of a side: origin 0 is the bottom, sweeping from 180 over the top
      // to 0.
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
    fill.Quad(q, src, tint, clip, &rad);
  }

  void DrawText(const Text& text, const Quad& q, const Rect& rect, float px_scale, const Clip& clip, Tint tint) {
    if (text.text.empty() || px_scale <= 0) return;
    Fill fill{commands};
    TextRequest req;
    req.text = text.text;
    req.font = text.font;
    req.style = text.fontStyle;
    req.fontSize = text.fontSize;
    req.pixelScale = px_scale;
    // Measured in screen pixels, not local units, so glyphs are made at the size they are shown.
    const float bwf = rect.width * px_scale, bhf = rect.height * px_scale;
    req.boxWidth = static_cast<int>(std::lround(bwf));
    req.boxHeight = static_cast<int>(std::lround(bhf));
    req.alignment = text.alignment;
    req.lineSpacing = text.lineSpacing;
    req.horizontalOverflow = text.horizontalOverflow;
    req.verticalOverflow = text.verticalOverflow;
    req.bestFit = text.resizeTextForBestFit;
    req.bestFitMin = text.resizeTextMinSize;
    req.bestFitMax = text.resizeTextMaxSize;
    req.richText = text.supportRichText;
    // src below points into this bitmap, so it has to last until the bands have run; Render calls
    // EndFrame after that.
    const TextBitmap& bm = r.text_->Layout(req);
    if (bm.placeholder) {
      fill.Quad(q, Source{Kind::Hatch}, tint, clip);
      return;
    }
    if (bm.width <= 0 || bm.height <= 0 || bwf <= 0 || bhf <= 0) return;
    Source src{Kind::Alpha, bm.alpha.data(), bm.width, bm.height, 0, 0, static_cast<float>(bm.width),
               static_cast<float>(bm.height)};
    // The box in pixels: x from the left, y down from the top.
    const float fx0 = bm.ox / bwf, fx1 = (bm.ox + bm.width) / bwf;
    // Turns rows counted down into fractions counted up: in a box 100 high, oy = 10 and height 20
    // give fy1 = 0.9 and fy0 = 0.7. Overflowing text goes outside 0..1, which Sub accepts; the
    // clip does the cutting.
    const float fy1 = 1 - bm.oy / bhf, fy0 = 1 - (bm.oy + bm.height) / bhf;
    Quad tq = Sub(q, fx0, fy0, fx1, fy1);
    // Unrotated text lands on whole pixels, so glyphs are copied one to one.
    if (tq.uy == 0 && tq.vx == 0) {
      tq.ox = std::round(tq.ox);
      tq.oy = std::round(tq.oy);
    }
    fill.Quad(tq, src, tint, clip);
  }
};

// text_ is built from *assets_, so assets_ has to be declared first in the class: members are
// initialised in that order, not in this list's.
Renderer::Renderer()
    : assets_(std::make_unique<AssetCache>()),
      text_(std::make_unique<TextEngine>(*assets_)),
      impl_(std::make_unique<Impl>(*this)) {}

Renderer::~Renderer() = default;

Renderer& Renderer::Main() {
  static Renderer renderer;
  return renderer;
}

void Renderer::ClearCaches() {
  text_->Clear();
  assets_->Clear();
}

void Renderer::Render(Surface& target) { Render(target, Screen::Width(), Screen::Height()); }

void Renderer::Render(Surface& target, int width, int height) {
  stats_ = {};
  if (target.width != width || target.height != height || target.pixels.size() != static_cast<size_t>(width) * height)
    target.Resize(width, height);
  const std::uint32_t clear = 0xFF000000u | (ToByte(clearColor.r) << 16) | (ToByte(clearColor.g) << 8) | ToByte(clearColor.b);
  std::fill(target.pixels.begin(), target.pixels.end(), clear);
  // Frees pictures of changed bundles, so it must come before the walk, which records pointers to
  // texels.
  assets_->Sync();

  std::vector<Canvas*> roots;
  for (Canvas* c : FindObjectsOfType<Canvas>())
    if (c->rootCanvas() == c) roots.push_back(c);
  // Lower orders come first and are covered by later ones; the stable sort keeps equal orders as
  // they were found.
  std::stable_sort(roots.begin(), roots.end(), [](Canvas* a, Canvas* b) { return a->sortingOrder < b->sortingOrder; });

  impl_->dst = &target;
  impl_->commands.clear();
  const Clip screen{0, 0, target.width, target.height};
  std::unordered_set<Transform*> drawn;
  for (Canvas* canvas : roots) {
    // A canvas under a plain node is drawn from the top of its tree, once.
    Transform* root = canvas->transform()->root();
    // Two root canvases in one tree meet here: the tree is drawn once, at the place of the first
    // in the sorting.
    if (!drawn.insert(root).second || !root->gameObject()->activeSelf()) continue;
    ApplyCanvasScale(root);
    impl_->offset = RootScreenOffset(root);
    impl_->view_clips.clear();
    impl_->Visit(root, Xf{}, nullptr, screen, 1.0f);
  }
  // Fill the recorded quads in bands of rows, interleaved over the threads so
  // that busy parts of the screen are shared out.
  constexpr int kBand = 32;
  // Rounded up: a height of 1080 gives 34 bands, the last with 24 rows.
  const int bands = (target.height + kBand - 1) / kBand;
  const int threads = impl_->pool.count();
  std::vector<long long> pixels(static_cast<size_t>(threads), 0);
  const auto& commands = impl_->commands;
  // The jobs share the commands for reading and write to rows of their own bands, so no lock is
  // needed. Each band replays the commands in recorded order, which keeps what was drawn later on
  // top.
  impl_->pool.Run([&](int index) {
    Raster raster{target};
    for (int b = index; b < bands; b += threads) {
      const Clip band{0, b * kBand, target.width, std::min(target.height, (b + 1) * kBand)};
      for (const Command& c : commands) {
        const Clip clip{std::max(c.clip.x0, band.x0), std::max(c.clip.y0, band.y0), std::min(c.clip.x1, band.x1),
                        std::min(c.clip.y1, band.y1)};
        if (!clip.empty()) raster.Quad(c.q, c.src, c.tint, clip, c.radial ? &c.rad : nullptr);
      }
    }
    pixels[static_cast<size_t>(index)] = raster.pixels;
  });
  // quads counts what was recorded, even if a clip left nothing of it, and pixels counts a pixel
  // once for each span covering it.
  stats_.quads = static_cast<int>(commands.size());
  for (long long p : pixels) stats_.pixels += p;
  impl_->dst = nullptr;
  // Last, since the commands point into the text bitmaps until the bands are filled.
  text_->EndFrame();
}

}  // namespace kt::render
