/*
 * Moves a node with the pointer and decides at release whether it stays on the placeholder or goes
 * back. Start and OnBeginDrag record the world position and parent, and ReturnToStart uses that
 * record from both OnEndDrag and OnDisable. `canDrag` gates the start and the movement of a drag:
 * a snap clears it and OnEnable sets it again. MoveTo keeps `dragObject` at the same world
 * position as this node.
 */
#include "services/ui/drag_handeler.h"

#include "platform/engine/component_type.h"

namespace Kelto::UI {

kt::Ref<kt::GameObject> DragHandeler::itemBeingDragged;

void DragHandeler::Start() {
  startPosition = transform()->position();
  startParent = transform()->parent();
  has_start_ = true;
}

void DragHandeler::OnEnable() {
  canDrag = true;
  if (btnFlipCard) btnFlipCard->interactable = true;
}

void DragHandeler::OnBeginDrag(kt::PointerEventData& e) {
  if (!canDrag) return;
  if (btnFlipCard) btnFlipCard->interactable = false;
  itemBeingDragged = gameObject();
  startPosition = transform()->position();
  startParent = transform()->parent();
  has_start_ = true;
  if (hideObject) hideObject->SetActive(false);
  // Offset from the card to the pressed point, which keeps that point under the pointer. A press
  // at (120, 80) on a card at (100, 50) gives (20, 30), so a pointer at (220, 180) puts the card
  // at (200, 150).
  deltaPressedPos = {e.pressPosition.x - startPosition.x, e.pressPosition.y - startPosition.y};
  if (placeHolder) placeHolder->gameObject()->SetActive(true);
}

void DragHandeler::OnDrag(kt::PointerEventData& e) {
  if (!canDrag) return;
  if (anim) anim->SetEnabled(false);
  kt::Vector2 p = e.position - deltaPressedPos;
  MoveTo({p.x, p.y, 0});
}

void DragHandeler::OnEndDrag(kt::PointerEventData&) {
  itemBeingDragged = nullptr;
  if (kt::Transform* holder = placeHolder.get()) {
    // The comparison is strict: a distance of exactly 400 returns the card. Local positions are
    // comparable only while both parents share one coordinate space.
    if (kt::Vector3::Distance(transform()->localPosition(), holder->localPosition()) < SNAP_DISTANCE) {
      transform()->SetPosition(holder->position());
      canDrag = false;
      return;  // placed: the flip button and the animation stay off
    }
  }
  ReturnToStart();
  if (anim) anim->SetEnabled(true);
  if (btnFlipCard) btnFlipCard->interactable = true;
}

void DragHandeler::OnDisable() {
  itemBeingDragged = nullptr;
  ReturnToStart();
  if (anim) anim->SetEnabled(true);
  if (placeHolder) placeHolder->gameObject()->SetActive(false);
}

void DragHandeler::MoveTo(kt::Vector3 world) {
  transform()->SetPosition(world);
  if (dragObject) dragObject->transform()->SetPosition(world);
}

void DragHandeler::ReturnToStart() {
  // A card given another parent since the start was recorded counts as placed elsewhere: it stays
  // there, and `hideObject` is not shown again.
  if (!has_start_ || transform()->parent() != startParent.get()) return;
  MoveTo(startPosition);
  if (hideObject) hideObject->SetActive(true);
}

KT_COMPONENT_FIELDS(DragHandeler) {
  t.Name("DragHandeler")
      .Field("dragObject", &DragHandeler::dragObject)
      .Field("hideObject", &DragHandeler::hideObject)
      .Field("btnFlipCard", &DragHandeler::btnFlipCard)
      .Field("anim", &DragHandeler::anim)
      .Field("placeHolder", &DragHandeler::placeHolder)
      .Field("canDrag", &DragHandeler::canDrag);
}

}  // namespace Kelto::UI
