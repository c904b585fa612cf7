// DragHandeler: a card the player drags onto a placeholder. Dropped closer than
// 400 units (local positions) to the placeholder it snaps onto it and can no
// longer be dragged until it is enabled again; dropped farther it returns to
// where the drag began. While a drag runs, `itemBeingDragged` names the card
// (one for all handles). Pointer positions are screen pixels, read as world
// units, as on a screen-space canvas. A handle disabled before it ever started
// (or began a drag) has no start to go back to and stays where it is.
#pragma once

#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/math.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Kelto::UI {

class DragHandeler : public kt::Component,
                     public kt::IBeginDragHandler,
                     public kt::IDragHandler,
                     public kt::IEndDragHandler {
 public:
  static constexpr float SNAP_DISTANCE = 400;

  static kt::Ref<kt::GameObject> itemBeingDragged;

  kt::Vector3 startPosition{};  // world position
  kt::Ref<kt::Transform> startParent;
  kt::Ref<kt::GameObject> dragObject;  // moves along; optional
  kt::Ref<kt::GameObject> hideObject;  // hidden while dragging; optional
  kt::Ref<kt::Button> btnFlipCard;     // optional
  kt::Ref<kt::Animator> anim;          // optional
  kt::Ref<kt::Transform> placeHolder;  // optional
  bool canDrag = true;
  kt::Vector2 deltaPressedPos{};

  void OnBeginDrag(kt::PointerEventData& e) override;
  void OnDrag(kt::PointerEventData& e) override;
  void OnEndDrag(kt::PointerEventData& e) override;

 protected:
  void Start() override;
  void OnEnable() override;
  void OnDisable() override;

 private:
  void MoveTo(kt::Vector3 world);
  void ReturnToStart();
  bool has_start_ = false;  // startPosition and startParent recorded
};

}  // namespace Kelto::UI
#pragma GCC visibility pop
