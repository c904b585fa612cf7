#include "tools/lib/layout_check.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/engine/application.h"
#include "platform/engine/game_object.h"
#include "platform/engine/scene.h"
#include "platform/engine/transform.h"
#include "platform/engine/ui.h"
#include "platform/render/text.h"

namespace kt::tools {

namespace {

// Screen pixels, origin bottom-left.
struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool Empty() const { return x1 - x0 < 0.5f || y1 - y0 < 0.5f; }
  Box Meet(const Box& o) const { return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)}; }
  // Sub-pixel edges (rounding, anti-aliasing) are no finding.
  bool Inside(const Box& o) const { return x0 >= o.x0 - 0.5f && y0 >= o.y0 - 0.5f && x1 <= o.x1 + 0.5f && y1 <= o.y1 + 0.5f; }
  bool Overlaps(const Box& o) const {
    Box m = Meet(o);
    return m.x1 - m.x0 > 1 && m.y1 - m.y0 > 1;
  }
};

struct Control {
  GameObject* object;
  std::string name;  // "<scene>: <path>"
  Box box;
  int order;  // in drawing order
};

struct Cover {
  GameObject* object;
  Box box;
  int order;
};

std::string PathOf(GameObject* o) {
  std::string path = o->name();
  for (Transform* t = o->transform()->parent(); t; t = t->parent()) path = t->gameObject()->name() + "/" + path;
  return o->scene().name() + ": " + path;
}

bool IsWithin(const GameObject* inner, const GameObject* outer) {
  for (Transform* t = inner->transform(); t; t = t->parent())
    if (t->gameObject() == outer) return true;
  return false;
}

class Walker {
 public:
  explicit Walker(render::TextEngine* texts) : texts_(texts) {}

  void Walk(Transform* root) {
    ApplyCanvasScale(root);
    offset_ = RootScreenOffset(root);
    Visit(root, Box{-1e9f, -1e9f, 1e9f, 1e9f}, false);
  }

  std::vector<Control> controls;
  std::vector<Cover> covers;

 private:
  Box BoxOf(RectTransform* r) const {
    Vector3 c[4];
    r->GetWorldCorners(c);
    Box b{c[0].x, c[0].y, c[0].x, c[0].y};
    for (const Vector3& p : c) {
      b.x0 = std::min(b.x0, p.x);
      b.y0 = std::min(b.y0, p.y);
      b.x1 = std::max(b.x1, p.x);
      b.y1 = std::max(b.y1, p.y);
    }
    return {b.x0 + offset_.x, b.y0 + offset_.y, b.x1 + offset_.x, b.y1 + offset_.y};
  }

  // What a text draws: its laid-out lines placed in its box.
  Box InkOf(const Text& text, const Box& box) const {
    if (!texts_) return box;
    RectTransform* r = text.rectTransform();
    const float w = r->rect().width;
    const float scale = w > 0 ? (box.x1 - box.x0) / w : 1;
    render::TextRequest req;
    req.text = text.text;
    req.font = text.font;
    req.style = text.fontStyle;
    req.fontSize = text.fontSize;
    req.pixelScale = scale;
    req.boxWidth = static_cast<int>(std::lround(box.x1 - box.x0));
    req.boxHeight = static_cast<int>(std::lround(box.y1 - box.y0));
    req.alignment = text.alignment;
    req.lineSpacing = text.lineSpacing;
    req.horizontalOverflow = text.horizontalOverflow;
    req.verticalOverflow = text.verticalOverflow;
    req.bestFit = text.resizeTextForBestFit;
    req.bestFitMin = text.resizeTextMinSize;
    req.bestFitMax = text.resizeTextMaxSize;
    req.richText = text.supportRichText;
    const render::TextBitmap& bm = texts_->Layout(req);
    if (bm.placeholder || bm.width <= 0 || bm.height <= 0) return box;
    const float x0 = box.x0 + static_cast<float>(bm.ox), top = box.y1 - static_cast<float>(bm.oy);
    return {x0, top - static_cast<float>(bm.height), x0 + static_cast<float>(bm.width), top};
  }

  void Visit(Transform* t, Box clip, bool in_widget) {
    GameObject* o = t->gameObject();
    if (!o->activeInHierarchy() || GroupAlpha(o) <= 0.01f) return;
    RectTransform* r = t->AsRect();
    if (!r) {
      for (int i = 0; i < t->childCount(); ++i) Visit(t->GetChild(i), clip, in_widget);
      return;
    }
    const Box box = BoxOf(r);
    const int order = next_order_++;
    Selectable* widget = nullptr;
    for (Selectable* s : o->GetComponents<Selectable>())
      if (s->enabled()) widget = s;
    Text* text = o->GetComponent<Text>();
    if (widget && !in_widget) {
      Box seen = box.Meet(clip);
      if (!seen.Empty()) controls.push_back({o, PathOf(o), box, order});
    } else if (text && text->enabled() && !in_widget && !TextEngineText(*text).empty() && text->color.a > 0.01f) {
      const Box ink = InkOf(*text, box);
      if (!ink.Meet(clip).Empty()) controls.push_back({o, PathOf(o), ink, order});
    }
    for (Graphic* g : o->GetComponents<Graphic>())
      if (g->enabled() && g->raycastTarget && g->color.a > 0.01f && !dynamic_cast<Text*>(g)) {
        covers.push_back({o, box.Meet(clip), order});
        break;
      }
    Box inner = clip;
    if (o->GetComponent<Mask>() || o->GetComponent<RectMask2D>()) inner = clip.Meet(box);
    for (int i = 0; i < t->childCount(); ++i) Visit(t->GetChild(i), inner, in_widget || widget != nullptr);
  }

  static std::string TextEngineText(const Text& t) {
    std::string s = render::TextEngine::StripRichText(t.text);
    s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); }), s.end());
    return s;
  }

  render::TextEngine* texts_;
  Vector2 offset_;
  int next_order_ = 0;
};

}  // namespace

std::vector<std::string> CheckLayout(render::TextEngine* texts) {
  std::vector<Canvas*> roots;
  for (Canvas* c : FindObjectsOfType<Canvas>())
    if (c->rootCanvas() == c) roots.push_back(c);
  std::stable_sort(roots.begin(), roots.end(), [](Canvas* a, Canvas* b) { return a->sortingOrder < b->sortingOrder; });
  Walker walker(texts);
  std::unordered_set<Transform*> walked;
  for (Canvas* canvas : roots) {
    Transform* root = canvas->transform()->root();
    if (!walked.insert(root).second || !root->gameObject()->activeSelf()) continue;
    walker.Walk(root);
  }

  const Box screen{0, 0, static_cast<float>(Screen::Width()), static_cast<float>(Screen::Height())};
  const Rect sa = Screen::safeArea();
  const Box safe{sa.xMin(), sa.yMin(), sa.xMax(), sa.yMax()};
  // Hidden: covered whole by something drawn after it that is not its own.
  std::vector<const Control*> shown;
  for (const Control& c : walker.controls) {
    bool hidden = false;
    for (const Cover& k : walker.covers)
      if (k.order > c.order && !IsWithin(c.object, k.object) && c.box.Meet(screen).Inside(k.box)) hidden = true;
    if (!hidden) shown.push_back(&c);
  }
  std::vector<std::string> findings;
  for (size_t i = 0; i < shown.size(); ++i) {
    const Control& c = *shown[i];
    if (!c.box.Inside(screen))
      findings.push_back(c.name + ": lies partly outside the screen");
    else if (!c.box.Inside(safe))
      findings.push_back(c.name + ": lies partly outside the safe area");
    for (size_t j = i + 1; j < shown.size(); ++j) {
      const Control& d = *shown[j];
      if (IsWithin(c.object, d.object) || IsWithin(d.object, c.object)) continue;
      if (c.box.Overlaps(d.box)) findings.push_back(c.name + ": overlaps " + d.name);
    }
  }
  return findings;
}

}  // namespace kt::tools
