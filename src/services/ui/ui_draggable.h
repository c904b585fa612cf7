// UIDraggable: moves a UI node with the pointer while it is dragged (one screen
// pixel per local unit) and keeps the node's object selected in the UI input
// system for the length of the drag.
//
// The input module selects only controls (kt::Selectable) and offers no way to
// clear a selection, so the node is selected when its object carries a control,
// and the selection is left as it is at the end of the drag.
#pragma once

#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/math.h"
#pragma GCC visibility push(default)

namespace Kelto::UI {

class UIDraggable : public kt::Component,
                    public kt::IBeginDragHandler,
                    public kt::IDragHandler,
                    public kt::IEndDragHandler {
 public:
  kt::Ref<kt::RectTransform> target;  // the node to move; scene data

  void OnBeginDrag(kt::PointerEventData& e) override;
  void OnDrag(kt::PointerEventData& e) override;
  void OnEndDrag(kt::PointerEventData& e) override;

 private:
  // Recorded only.
  kt::Vector3 _beginDragPosition{};
  kt::Vector3 _dragPosition{};
  kt::Vector3 _lastTouchOrMousePosition{};  // screen pixels
};

}  // namespace Kelto::UI
#pragma GCC visibility pop
