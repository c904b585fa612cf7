// The renderer on the busy table: 9 seats (frame, name, amount), 52 cards (dealt
// fans, one mid-flip per seat), 500 chips, labels and a masked list of 30 rows,
// with a fifth of the chips and the flipping cards moving every frame. At each
// screen size (1280x720 and 2400x1080 unless --size is given), side by side:
//
//  - software: our whole frame (walk, draw list, fill) against SDL's own
//    software renderer clearing and copying one full-screen picture (the
//    anchor: the least a software frame of that size does);
//  - gpu (with --window, under a display): our CPU per frame for the walk, the
//    draw list and the submission of its batches (SDL queues them; the GL
//    driver's own work happens at the present and is not counted), the draw
//    calls per frame, and the window at 60 fps: frames over 16.7 ms in three
//    runs of 600 frames, with median, 99th percentile and worst.
//
//   cmake --preset release -DKT_BUILD_BENCH=ON && cmake --build --preset release --target bench_render
//   Xvfb :77 -screen 0 2560x1440x24 -nolisten tcp & DISPLAY=:77 build/release/bench/bench_render --window
//   build/release/bench/bench_render [--frames N] [--size WxH]... [--window] [--runs N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/application.h"
#include "platform/engine/engine.h"
#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#include <SDL.h>

#include "platform/render/gpu.h"
#include "platform/render/renderer.h"
#include "platform/render/software.h"
#include "platform/render/window.h"
#include "tools/lib/thread_clock.h"

namespace {

using namespace kt;
using kt::tools::Preempted;
using kt::tools::ThreadCpuMs;
using Clock = std::chrono::steady_clock;

// Calls f once per pixel with its x and y and the picture's size. f is a plain function pointer,
// so only lambdas without captures can be passed.
std::shared_ptr<Texture2D> Picture(int w, int h, Color (*f)(int, int, int, int)) {
  auto t = std::make_shared<Texture2D>();
  t->width = w;
  t->height = h;
  t->rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) t->SetPixel(x, y, f(x, y, w, h));
  return t;
}

// The parent must not be null. What pos and size mean depends on the node's anchors, so callers
// that change the anchors afterwards also change how both are read.
GameObject* Node(const char* name, GameObject* parent, Vector2 pos, Vector2 size) {
  auto* go = GameObject::CreateUI(name, parent->transform());
  go->rectTransform()->anchoredPosition = pos;
  go->rectTransform()->sizeDelta = size;
  return go;
}

Text* Label(GameObject* go, const std::string& s, int size) {
  auto* t = go->AddComponent<Text>();
  t->text = s;
  t->fontSize = size;
  t->font = "DejaVuSans.ttf";
  t->alignment = TextAnchor::MiddleCenter;
  return t;
}

// Borrowed pointers into the scene that Build creates. Animate writes through them, so those nodes
// must outlive the table.
struct Table {
  std::vector<RectTransform*> chips;
  std::vector<Transform*> flipping;
};

Table Build() {
  Table table;
  auto* root = GameObject::CreateUI("table");
  root->AddComponent<Canvas>();
  auto* r = root->rectTransform();
  r->anchorMin = {0, 0};
  r->anchorMax = {1, 1};
  r->sizeDelta = {0, 0};
  auto felt = Picture(64, 64, [](int x, int y, int, int) {
    // The remainder runs from 0 to 16, so n is at most about 0.094; at (1, 1) it is 20 % 17 = 3,
    // which gives 0.018.
    const float n = ((x * 7 + y * 13) % 17) / 170.0f;
    return Color(0.05f + n, 0.35f + n, 0.15f + n, 1);
  });
  auto* bg = root->AddComponent<Image>();
  bg->sprite = Sprite::FromTexture(felt);
  bg->type = Image::Type::Tiled;

  auto card = Sprite::FromTexture(Picture(64, 90, [](int x, int y, int w, int h) {
    const bool edge = x < 2 || y < 2 || x >= w - 2 || y >= h - 2;
    if (edge) return Color(0.2f, 0.2f, 0.2f, 1);
    const float dx = x - w / 2.0f, dy = y - h / 2.0f;
    // A diamond 28 wide and 40 high about (32, 45): at (40, 45) the sum is 8 / 14 = 0.57, so red;
    // at (46, 45) it is exactly 1, so card colour.
    return std::fabs(dx) / 14 + std::fabs(dy) / 20 < 1 ? Color(0.8f, 0.1f, 0.15f, 1) : Color(0.97f, 0.97f, 0.94f, 1);
  }));
  auto chip = Sprite::FromTexture(Picture(36, 36, [](int x, int y, int w, int) {
    const float d = std::hypot(x + 0.5f - w / 2.0f, y + 0.5f - w / 2.0f);
    if (d > 17.5f) return Color(0, 0, 0, 0);
    // Fades the rim over one pixel: alpha is 17.5 - d, so 1 at d = 16.5 and 0.5 at 17. The test
    // above must come first, or alpha would go negative outside the disc.
    if (d > 16.5f) return Color(0.1f, 0.1f, 0.1f, 18.0f - d - 0.5f);
    return d > 11 ? Color(0.85f, 0.15f, 0.15f, 1) : Color(0.95f, 0.95f, 0.95f, 1);
  }));
  auto frame = Sprite::FromTexture(Picture(32, 32, [](int x, int y, int, int) {
    const bool border = x < 6 || y < 6 || x >= 26 || y >= 26;
    return border ? Color(0.8f, 0.65f, 0.3f, 1) : Color(0.15f, 0.15f, 0.2f, 0.9f);
  }));
  // Matches the 6 pixel edge drawn above (x < 6 and x >= 26 of 32), so slicing keeps that edge
  // unstretched at the seat's 150 x 110.
  for (float& b : frame->border) b = 6;

  // nine seats round the table
  for (int i = 0; i < 9; ++i) {
    const float a = static_cast<float>(i) / 9 * 6.2831853f;
    const Vector2 at{std::cos(a) * 520, std::sin(a) * 270};
    GameObject* seat = Node("seat", root, at, {150, 110});
    auto* img = seat->AddComponent<Image>();
    img->sprite = frame;
    img->type = Image::Type::Sliced;
    Label(Node("name", seat, {0, 30}, {140, 30}), "Player " + std::to_string(i + 1), 18);
    Label(Node("amount", seat, {0, -25}, {140, 30}), "Rp " + std::to_string(125000 * (i + 1)), 16)->color = {1, 0.85f, 0.3f, 1};
    // their cards: a fan of 5 (45 cards) with one card mid-flip each
    for (int c = 0; c < 5; ++c) {
      GameObject* cd = Node("card", root, at + Vector2{-40.0f + c * 20, 85}, {54, 76});
      cd->AddComponent<Image>()->sprite = card;
      // Tilts run from -12 to 12 degrees in steps of 6. The fifth card's tilt and turn last only
      // until the first Animate, which sets all three of its angles.
      cd->transform()->SetLocalEulerAngles({0, c == 4 ? -50.0f : 0.0f, -12.0f + c * 6});
      if (c == 4) table.flipping.push_back(cd->transform());
    }
  }
  // the community cards: 7 more, 52 in all
  for (int c = 0; c < 7; ++c) Node("community", root, {-240.0f + c * 80, 40}, {64, 90})->AddComponent<Image>()->sprite = card;
  // 500 chips in stacks and on the move
  std::mt19937 rng(7);
  // The fixed seed repeats the same layout on each run with the same standard library, so timings
  // stay comparable.
  std::uniform_real_distribution<float> ux(-560, 560), uy(-300, 300);
  for (int i = 0; i < 500; ++i) {
    GameObject* c = Node("chip", root, {ux(rng), uy(rng)}, {36, 36});
    c->AddComponent<Image>()->sprite = chip;
    table.chips.push_back(c->rectTransform());
  }
  // labels
  Label(Node("pot", root, {0, -60}, {400, 50}), "Pot: Rp 12.500.000", 32)->color = {1, 1, 1, 1};
  Label(Node("round", root, {0, 320}, {600, 40}), "Round 3 - Player 4 to act", 22);
  // a masked list: 30 rows of 40 in a 300 x 400 view
  GameObject* view = Node("list", root, {-480, -140}, {300, 400});
  view->AddComponent<Image>()->color = {0, 0, 0, 0.6f};
  view->AddComponent<Mask>();
  auto* scroll = view->AddComponent<ScrollRect>();
  GameObject* content = Node("content", view, {0, 0}, {300, 1200});
  content->rectTransform()->anchorMin = {0, 1};
  content->rectTransform()->anchorMax = {1, 1};
  content->rectTransform()->pivot = {0.5f, 1};
  // The anchors now span the view's width and sizeDelta.x is added to that, so the 300 given to
  // Node must become 0. The height is 30 rows of 40.
  content->rectTransform()->sizeDelta = {0, 1200};
  scroll->content = content->rectTransform();
  for (int i = 0; i < 30; ++i) {
    // Rows are centred at -20, -60 and so on down to -1180. The first ten fit the 400 high view;
    // the mask has to cut off the rest.
    GameObject* row = Node("row", content, {0, -20.0f - i * 40}, {280, 36});
    row->rectTransform()->anchorMin = row->rectTransform()->anchorMax = {0.5f, 1};
    row->AddComponent<Image>()->color = i % 2 ? Color(0.2f, 0.2f, 0.25f, 1) : Color(0.25f, 0.25f, 0.3f, 1);
    Label(Node("text", row, {0, 0}, {270, 30}), "Table " + std::to_string(i + 1) + "   8/9 players", 16);
  }
  return table;
}

// Moves some chips and turns the flipping cards, as a live table does.
void Animate(Table& t, int frame) {
  // Every fifth chip moves, 100 of the 500. The steps add up from frame to frame: 2 units along a
  // direction turning 0.05 radians a frame trace a circle of radius about 40 in some 126 frames.
  for (size_t i = 0; i < t.chips.size(); i += 5) {
    auto& p = t.chips[i]->anchoredPosition;
    p.x += std::sin((frame + i) * 0.05f) * 2;
    p.y += std::cos((frame + i) * 0.05f) * 2;
  }
  // The absolute value keeps the turn between 0 and -90 degrees, so a card swings to edge-on and
  // back, about 105 frames a swing.
  for (Transform* f : t.flipping) f->SetLocalEulerAngles({0, -90.0f * std::fabs(std::sin(frame * 0.03f)), 0});
}

struct Figures {
  double median, p99, worst;
};

Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Frame {
  double step = 0, events = 0, walk = 0, draw = 0, show = 0, total = 0, cpu = 0;
  long preempted = 0;
  int uploads = 0;
};

// SDL's software renderer clearing and copying one full-screen picture, the
// median of `frames`.
double SdlAnchor(int w, int h, int frames) {
  SDL_Surface* target = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_Renderer* r = SDL_CreateSoftwareRenderer(target);
  SDL_Texture* pic = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
  std::vector<std::uint32_t> px(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = 0x80000000u | static_cast<std::uint32_t>(i * 2654435761u >> 8);
  SDL_UpdateTexture(pic, nullptr, px.data(), w * 4);
  SDL_SetTextureBlendMode(pic, SDL_BLENDMODE_BLEND);
  std::vector<double> ms;
  for (int f = 0; f < frames; ++f) {
    const auto t0 = Clock::now();
    SDL_SetRenderDrawColor(r, 0, 40, 20, 255);
    SDL_RenderClear(r);
    SDL_RenderCopy(r, pic, nullptr, nullptr);
    SDL_RenderPresent(r);
    ms.push_back(Ms(t0, Clock::now()));
  }
  SDL_DestroyTexture(pic);
  SDL_DestroyRenderer(r);
  SDL_FreeSurface(target);
  return Summarise(ms).median;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 600, runs = 3;
  bool window = false;
  std::vector<std::pair<int, int>> sizes;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      frames = std::max(10, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--window")) {
      window = true;
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
      int w = 0, h = 0;
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) == 2 && w > 0 && h > 0) sizes.emplace_back(w, h);
    } else {
      std::fprintf(stderr, "usage: bench_render [--frames N] [--size WxH]... [--window] [--runs N]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {{1280, 720}, {2400, 1080}};
  Table table = Build();
  auto& renderer = render::Renderer::Main();

  for (auto [w, h] : sizes) {
    Screen::SetSize(w, h);
    Engine::Step(1.0 / 60);
    render::Surface surface;
    renderer.Render(surface, w, h);  // warm the caches (text, pictures)
    std::printf("\n== %dx%d: %d graphics, %d quads, %.1f Mpixel filled per frame\n", w, h, renderer.stats().graphics,
                renderer.stats().quads, renderer.stats().pixels / 1e6);
    std::vector<double> walk, fill;
    render::DrawList list;
    for (int f = 0; f < frames; ++f) {
      Animate(table, f);
      const auto t0 = Clock::now();
      renderer.Build(list, w, h);
      const auto t1 = Clock::now();
      renderer.software().Draw(list, surface);
      const auto t2 = Clock::now();
      renderer.EndFrame();
      walk.push_back(Ms(t0, t1));
      fill.push_back(Ms(t0, t2));
    }
    const double anchor = SdlAnchor(w, h, frames);
    const Figures sw = Summarise(fill), wk = Summarise(walk);
    std::printf("software frame: median %.2f ms (walk %.2f ms), p99 %.2f ms | SDL software clear+copy %.2f ms | "
                "%.2fx the anchor (target 2x)\n",
                sw.median, wk.median, sw.p99, anchor, sw.median / anchor);
  }
  if (!window) return 0;

  for (auto [w, h] : sizes) {
    std::string why;
    auto win = render::Window::Open(w, h, "bench_render", &why, render::RendererKind::Gpu);
    if (!win) {
      std::fprintf(stderr, "bench_render: --window: %s\n", why.c_str());
      return 1;
    }
    render::GpuRenderer* gpu = win->gpu();
    if (!gpu) {
      std::fprintf(stderr, "bench_render: no GPU context (see the log)\n");
      return 1;
    }
    // Our CPU per frame on the GPU path: walk + draw list + submission.
    std::vector<double> cpu;
    std::vector<int> calls;
    render::DrawList list;
    for (int f = 0; f < frames; ++f) {
      Animate(table, f);
      win->PumpEvents();
      const auto t0 = Clock::now();
      renderer.Build(list, w, h);
      gpu->Draw(list);
      const auto t1 = Clock::now();
      gpu->Present();
      renderer.EndFrame();
      cpu.push_back(Ms(t0, t1));
      calls.push_back(gpu->drawCalls());
    }
    const Figures c = Summarise(cpu);
    std::printf("\n== %dx%d on the GPU (%s)\ngpu CPU per frame (walk, draw list, submit; the driver's work at the "
                "present not counted): median %.2f ms (target 0.5), p99 %.2f ms; draw calls per frame: %d (target 50)\n",
                w, h, gpu->driver().c_str(), c.median, c.p99, *std::max_element(calls.begin(), calls.end()));

    // The player's loop at 60 fps: a step, the window's events and its picture,
    // each frame's phases timed, with this thread's CPU time and the times the
    // system took the CPU away from it (involuntary switches), so that a long
    // frame shows whether it was our work or the shared machine's.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60));
    for (int run = 1; run <= runs; ++run) {
      std::vector<Frame> frames_seen;
      auto next = Clock::now();
      for (int f = 0; f < frames && !win->closed(); ++f) {
        Frame fr;
        const double cpu0 = ThreadCpuMs();
        const long sw0 = Preempted();
        const auto t0 = Clock::now();
        Animate(table, f);
        Engine::Step(1.0 / 60);
        const auto t1 = Clock::now();
        win->PumpEvents();
        const auto t2 = Clock::now();
        win->Present();
        const auto t3 = Clock::now();
        fr.step = Ms(t0, t1);
        fr.events = Ms(t1, t2);
        fr.walk = win->lastPhases().walk;
        fr.draw = win->lastPhases().draw;
        fr.show = win->lastPhases().show;
        fr.total = Ms(t0, t3);
        fr.cpu = ThreadCpuMs() - cpu0;
        fr.preempted = Preempted() - sw0;
        fr.uploads = gpu->uploads();
        frames_seen.push_back(fr);
        next += period;
        if (next < Clock::now() - period) next = Clock::now();  // fell behind: start again from now
        std::this_thread::sleep_until(next);
      }
      std::vector<double> work;
      for (const Frame& fr : frames_seen) work.push_back(fr.total);
      const Figures fw = Summarise(work);
      const long over = std::count_if(work.begin(), work.end(), [](double v) { return v > 1000.0 / 60; });
      std::printf("window at 60 fps, run %d: frame (step + events + walk + draw + present) median %.2f ms, p99 %.2f ms, "
                  "worst %.2f ms; %ld of %zu frames over 16.7 ms\n",
                  run, fw.median, fw.p99, fw.worst, over, work.size());
      std::sort(frames_seen.begin(), frames_seen.end(), [](const Frame& a, const Frame& b) { return a.total > b.total; });
      for (size_t i = 0; i < std::min<size_t>(3, frames_seen.size()); ++i) {
        const Frame& fr = frames_seen[i];
        std::printf("  slowest %zu: %.2f ms = step %.2f + events %.2f + walk %.2f + submit %.2f + present %.2f; "
                    "main thread CPU %.2f ms, preempted %ld times, %d uploads\n",
                    i + 1, fr.total, fr.step, fr.events, fr.walk, fr.draw, fr.show, fr.cpu, fr.preempted, fr.uploads);
      }
    }
  }
  return 0;
}
