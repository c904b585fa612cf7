// The renderer on a 1280 x 720 table scene: 9 seats (avatar, name, amount), 52
// cards (dealt fans, a few mid-flip), 500 chips, labels and a masked list of 30
// rows. Prints the software frame time (median, 95th percentile, worst) over
// the frames; with --window, runs the real window at 60 frames per second and
// prints the frame times there too (needs a display: under Xvfb, for example
// `Xvfb :77 -screen 0 1280x720x24 & DISPLAY=:77 build/release/bench/bench_render --window`).
//
//   cmake --preset release -DKT_BUILD_BENCH=ON && cmake --build --preset release --target bench_render
//   build/release/bench/bench_render [--frames N] [--window] [--seconds S]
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
#include "platform/render/renderer.h"
#include "platform/render/window.h"

namespace {

using namespace kt;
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
  double median, p95, worst;
};

// Takes a copy because it sorts, and needs at least one sample. For 600 samples the median is
// index 300, the 95th percentile index 570 and the worst index 599.
Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 600;
  bool window = false;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value counts only when one follows it; other arguments are ignored.
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--window")) window = true;
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  Screen::SetSize(1280, 720);
  Table table = Build();
  Engine::Step(1.0 / 60);
  auto& renderer = render::Renderer::Main();
  render::Surface surface;
  renderer.Render(surface, 1280, 720);  // warm the caches (text, pictures)
  // These figures come from the warming render, before Animate has moved anything.
  std::printf("table scene: %d graphics, %d quads, %.1f Mpixel per frame\n", renderer.stats().graphics,
              renderer.stats().quads, renderer.stats().pixels / 1e6);

  std::vector<double> ms;
  for (int f = 0; f < frames; ++f) {
    Animate(table, f);
    // The clock starts after Animate, so the sample holds the render alone; this loop never steps
    // the engine.
    const auto t0 = Clock::now();
    renderer.Render(surface, 1280, 720);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const Figures soft = Summarise(ms);
  std::printf("software frame 1280x720: median %.2f ms, p95 %.2f ms, worst %.2f ms over %d frames (budget 4 ms)\n",
              soft.median, soft.p95, soft.worst, frames);

  if (!window) return 0;
  std::string why;
  auto win = render::Window::Open(1280, 720, "bench_render", &why);
  if (!win) {
    std::fprintf(stderr, "bench_render: --window: %s\n", why.c_str());
    return 1;
  }
  // The player's loop: a frame, then the window's events and its picture, paced at 60.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60));
  std::vector<double> work, interval;
  auto next = Clock::now(), last = Clock::now();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int f = 0;
  while (Clock::now() < end && !win->closed()) {
    const auto t0 = Clock::now();
    Animate(table, f++);
    Engine::Step(1.0 / 60);
    win->PumpEvents();
    win->Present();
    const auto t1 = Clock::now();
    work.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // f has already been raised, so this skips the first frame, which has no earlier start to
    // measure from.
    if (f > 1) interval.push_back(std::chrono::duration<double, std::milli>(t0 - last).count());
    last = t0;
    // The deadline advances from the last deadline, not from now. After a late frame the next
    // sleep is shorter, or returns at once, so the loop catches up instead of drifting.
    next += period;
    std::this_thread::sleep_until(next);
  }
  const Figures w = Summarise(work), iv = Summarise(interval);
  const long over = std::count_if(work.begin(), work.end(), [](double v) { return v > 1000.0 / 60; });
  std::printf("window frame (step + render + present) at 60 fps: median %.2f ms, p95 %.2f ms, worst %.2f ms; "
              "%ld of %zu frames over 16.7 ms; frame interval median %.2f ms, worst %.2f ms\n",
              w.median, w.p95, w.worst, over, work.size(), iv.median, iv.worst);
  return 0;
}
