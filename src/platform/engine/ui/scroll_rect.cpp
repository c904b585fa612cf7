#include "platform/engine/ui/scroll_rect.h"

#include <algorithm>

#include "platform/engine/ui/families.h"

namespace kt {

// ScrollRect

RectTransform* ScrollRect::viewRect() const {
  if (viewport) return viewport.get();
  return transform()->AsRect();
}

Vector2 ScrollRect::normalizedPosition() const {
  RectTransform* c = content.get();
  RectTransform* v = viewRect();
  if (!c || !v) return {0, 0};
  Vector2 cs = c->rect().size();
  Vector2 vs = v->rect().size();
  auto axis = [&](int i) {
    float hidden = (i == 0 ? cs.x - vs.x : cs.y - vs.y);
    if (hidden <= 0) return 0.0f;
    float pos = i == 0 ? -c->anchoredPosition.x : c->anchoredPosition.y;
    // Horizontal: 0 at the left edge; vertical: 1 at the top edge.
    return i == 0 ? pos / hidden : 1 - pos / hidden;
  };
  return {axis(0), axis(1)};
}

void ScrollRect::SetNormalizedPosition(Vector2 p) {
  RectTransform* c = content.get();
  RectTransform* v = viewRect();
  if (!c || !v) return;
  Vector2 cs = c->rect().size();
  Vector2 vs = v->rect().size();
  Vector2 old = normalizedPosition();
  float hx = std::max(0.0f, cs.x - vs.x), hy = std::max(0.0f, cs.y - vs.y);
  if (horizontal) c->anchoredPosition.x = -mathf::Clamp01(p.x) * hx;
  if (vertical) c->anchoredPosition.y = (1 - mathf::Clamp01(p.y)) * hy;
  Vector2 now = normalizedPosition();
  if (!(now == old)) onValueChanged.Raise(now);
}

void ScrollRect::SetHorizontalNormalizedPosition(float v) { SetNormalizedPosition({v, verticalNormalizedPosition()}); }
void ScrollRect::SetVerticalNormalizedPosition(float v) { SetNormalizedPosition({horizontalNormalizedPosition(), v}); }

void ScrollRect::MoveContent(Vector2 delta) {
  RectTransform* c = content.get();
  if (!c) return;
  Vector2 old = normalizedPosition();
  if (horizontal) c->anchoredPosition.x += delta.x;
  if (vertical) c->anchoredPosition.y += delta.y;
  // Keep the content inside the viewport (no elastic overshoot without a renderer).
  Vector2 p = normalizedPosition();
  SetNormalizedPosition({mathf::Clamp01(p.x), mathf::Clamp01(p.y)});
  Vector2 now = normalizedPosition();
  if (!(now == old)) onValueChanged.Raise(now);
}

void ScrollRect::OnBeginDrag(PointerEventData& e) {
  if (e.button == PointerButton::Left) dragging_ = true;
}
void ScrollRect::OnDrag(PointerEventData& e) {
  if (dragging_) MoveContent(e.delta);
}
void ScrollRect::OnEndDrag(PointerEventData&) { dragging_ = false; }
void ScrollRect::OnScroll(PointerEventData& e) {
  MoveContent({-e.scrollDelta.x * scrollSensitivity, -e.scrollDelta.y * scrollSensitivity});
}

// ---------------------------------------------------------------- scene data

void ui_families::LinkScrollRect() {}


KT_COMPONENT_FIELDS(ScrollRect) {
  t.Name("ScrollRect")
      .Field("content", &ScrollRect::content)
      .Field("viewport", &ScrollRect::viewport)
      .Field("horizontal", &ScrollRect::horizontal)
      .Field("vertical", &ScrollRect::vertical)
      .Field("scrollSensitivity", &ScrollRect::scrollSensitivity);
}

}  // namespace kt
