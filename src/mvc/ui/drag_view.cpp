/*
 * Turns the platform's begin, move and end drag events into notifications and a floating copy of
 * the target. Start looks up the canvas that both the copy's parent and the screen-to-world
 * conversion rely on. The drag flag, set in OnBeginDrag and cleared in EndDrag, gates movement and
 * the Escape test, and both ways of ending share EndDrag.
 */
#include "mvc/ui/drag_view.h"

#include <memory>

#include "platform/engine/component_type.h"

namespace Frameworks::MVC::UI {

kt::Value PointerEventValue(const kt::PointerEventData& e) {
  return kt::Value::Shared(std::make_shared<kt::PointerEventData>(e));
}

DragView<>::~DragView() = default;

void DragView<>::Start() {
  drag = false;
  position = {};
  m_canvas = nullptr;
  for (kt::Transform* t = transform()->parent(); t; t = t->parent())
    if (t->gameObject()->GetComponent<kt::Canvas>()) {
      m_canvas = t->AsRect();
      break;
    }
}

void DragView<>::Update() {
  if (drag && kt::Input::GetKeyDown(kt::KeyCode::Escape)) EndDrag();
}

// Shifts the pixel position by the root rect's corner, then transforms it from root-local to world
// space. With a centred pivot on a 1920 by 1080 root, the corner is (-960, -540), so screen (960,
// 540) becomes local (0, 0). Without a canvas the pixels serve as world units.
kt::Vector3 DragView<>::ScreenToWorld(kt::Vector2 screen) const {
  // A root canvas spans the screen with the origin of the screen at its
  // bottom-left corner (the input module's raycast reads it the same way).
  if (kt::RectTransform* canvas = m_canvas.get())
    if (kt::RectTransform* root = canvas->root()->AsRect()) {
      kt::Rect rc = root->rect();
      return root->TransformPoint({screen.x + rc.x, screen.y + rc.y, 0});
    }
  return {screen.x, screen.y, 0};
}

void DragView<>::OnBeginDrag(kt::PointerEventData& e) {
  kt::Ref<kt::Component> self(this);
  Notify(notification + "@drag-starts", {PointerEventValue(e)});
  // A listener may destroy this view while it handles the notification; no member may be touched
  // after that.
  if (!self) return;
  drag = true;
  // The input module names the dragged object only after the begin event; the
  // view's own object is the one it is about to name.
  target = e.pointerDrag ? e.pointerDrag : gameObject();
  kt::GameObject* t = target.get();
  if (!t) return;

  kt::Vector2 size{};
  if (kt::RectTransform* r = t->rectTransform()) size = {r->rect().width, r->rect().height};

  kt::GameObject* copy = kt::Instantiate(t, m_canvas.get(), true);
  copy->SetName("drag-preview");
  if (auto* view = copy->GetComponent<DragView<>>()) view->SetEnabled(false);
  if (kt::RectTransform* r = copy->rectTransform()) {
    // Axis 0 is the width and 1 the height. The size was read from the target because stretched
    // anchors would resolve differently under the canvas.
    r->SetSizeWithCurrentAnchors(0, size.x);
    r->SetSizeWithCurrentAnchors(1, size.y);
  }
  auto* group = copy->GetComponent<kt::CanvasGroup>();
  if (!group) group = copy->AddComponent<kt::CanvasGroup>();
  group->alpha = alpha;
  group->blocksRaycasts = false;
  preview = copy;

  if (hide) {
    auto* hide_group = t->GetComponent<kt::CanvasGroup>();
    if (!hide_group) hide_group = t->AddComponent<kt::CanvasGroup>();
    m_hide_group = hide_group;
    m_initial_alpha = hide_group->alpha;
    hide_group->alpha = 0;
  }
}

void DragView<>::OnDrag(kt::PointerEventData& e) {
  // After Escape the platform may still deliver movements of the same gesture; they are dropped
  // here.
  if (!drag) return;
  kt::Ref<kt::Component> self(this);
  Notify(notification + "@drag", {PointerEventValue(e)});
  if (!self) return;
  position = e.position;
  if (kt::GameObject* p = preview.get()) p->transform()->SetPosition(ScreenToWorld(e.position));
}

void DragView<>::OnEndDrag(kt::PointerEventData&) { EndDrag(); }

void DragView<>::EndDrag() {
  kt::Destroy(preview);
  preview = nullptr;
  if (hide) {
    kt::GameObject* t = target.get();
    if (auto* group = t ? t->GetComponent<kt::CanvasGroup>() : nullptr) {
      group->alpha = m_initial_alpha;
    } else if (kt::CanvasGroup* added = m_hide_group.get()) {
      added->alpha = 1;
      kt::Destroy(added);
    }
  }
  if (drag) {
    // Cleared before notifying, so a platform end that follows Escape repeats the cleanup but
    // sends nothing. Notify comes last because a listener may destroy the view.
    drag = false;
    Notify(notification + "@drag-end");
  }
}

namespace {
using PlainDragView = DragView<>;
}  // namespace

KT_COMPONENT_FIELDS(PlainDragView) {
  NotificationFields(t).Name("Frameworks.MVC.UI.DragView")
      .Field("usePreview", &PlainDragView::usePreview)
      .Field("hide", &PlainDragView::hide)
      .Field("alpha", &PlainDragView::alpha);
}

}  // namespace Frameworks::MVC::UI
