// A viewport over larger content, moved by drags and the scroll wheel.
#pragma once

#include "platform/engine/event.h"
#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/math.h"
#pragma GCC visibility push(default)

namespace kt {

class ScrollRect : public Component, public IBeginDragHandler, public IDragHandler, public IEndDragHandler, public IScrollHandler {
 public:
  Ref<RectTransform> content;
  Ref<RectTransform> viewport;  // the node itself when empty
  bool horizontal = true;
  bool vertical = true;
  float scrollSensitivity = 1;
  Event<void(Vector2)> onValueChanged;
  // 0..1 on each axis: 0 = left / bottom, 1 = right / top.
  Vector2 normalizedPosition() const;
  void SetNormalizedPosition(Vector2 p);
  float horizontalNormalizedPosition() const { return normalizedPosition().x; }
  float verticalNormalizedPosition() const { return normalizedPosition().y; }
  void SetHorizontalNormalizedPosition(float v);
  void SetVerticalNormalizedPosition(float v);
  Vector2 velocity{};
  void StopMovement() { velocity = {}; }
  void OnBeginDrag(PointerEventData& e) override;
  void OnDrag(PointerEventData& e) override;
  void OnEndDrag(PointerEventData& e) override;
  void OnScroll(PointerEventData& e) override;
  RectTransform* viewRect() const;

 private:
  void MoveContent(Vector2 delta);
  bool dragging_ = false;
};

}  // namespace kt
#pragma GCC visibility pop
