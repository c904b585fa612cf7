/*
 * Moves the target by steps: OnDrag adds the pointer's movement since the last event to the
 * current local position, so a move made by other code in between is kept. OnBeginDrag must come
 * first, because it sets the point the first step is measured from.
 */
#include "services/ui/ui_draggable.h"

#include "platform/engine/component_type.h"
#include "platform/engine/ui.h"

namespace Kelto::UI {

void UIDraggable::OnBeginDrag(kt::PointerEventData& e) {
  kt::RectTransform* t = target.get();
  _beginDragPosition = _dragPosition = t ? t->localPosition() : kt::Vector3{};
  _lastTouchOrMousePosition = {e.position.x, e.position.y, 0};
  if (t)
    if (auto* control = t->GetComponent<kt::Selectable>()) control->Select();
}

void UIDraggable::OnDrag(kt::PointerEventData& e) {
  kt::Vector3 current{e.position.x, e.position.y, 0};
  kt::Vector3 delta = current - _lastTouchOrMousePosition;
  // From (100, 50) to (110, 45) the step is (10, -5).
  _lastTouchOrMousePosition = current;
  if (kt::RectTransform* t = target.get()) {
    t->SetLocalPosition(t->localPosition() + delta);
    _dragPosition = t->localPosition();
  }
}

void UIDraggable::OnEndDrag(kt::PointerEventData&) {}

KT_COMPONENT_FIELDS(UIDraggable) { t.Name("UIDraggable").Field("target", &UIDraggable::target); }

}  // namespace Kelto::UI
