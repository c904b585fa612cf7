// DragView: reports a drag of its node and shows a see-through copy of the
// dragged object while it lasts.
//
//  - Begin: "<notification>@drag-starts" with [pointer event]; the dragged object
//    (`target`) is copied as "drag-preview" under the nearest ancestor canvas
//    (the scene root without one), at the target's world position and absolute
//    size, in an opacity group of `alpha` that lets the pointer through; a
//    DragView on the copy is disabled. With `hide` the target is faded to 0 in
//    its opacity group (added when it has none).
//  - Each movement while dragging: "@drag" with [pointer event]; `position`
//    follows the pointer and the preview moves under it.
//  - End (the platform's end of drag, or Escape pressed during a drag, tested in
//    the frame update): the preview is destroyed, a hidden target shown again,
//    and "@drag-end" sent with an empty array, once per drag.
// The pointer event is a copy of the platform's record (kt::PointerEventData in
// the value's shared slot). A view destroyed during a drag leaves its preview.
// DragView<T> adds app() typed as T.
#pragma once

#include "mvc/base_application.h"
#include "platform/engine/input.h"
#include "platform/engine/math.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC::UI {

template <typename T = void>
class DragView;

template <>
class DragView<void> : public NotificationView<>,
                       public kt::IBeginDragHandler,
                       public kt::IDragHandler,
                       public kt::IEndDragHandler {
 public:
  ~DragView() override;

  bool drag = false;              // a drag is in progress
  kt::Vector2 position{};         // last pointer position (screen pixels)
  kt::Ref<kt::GameObject> target;  // the object being dragged
  bool usePreview = false;        // scene data; has no effect
  bool hide = false;              // hide the target while dragging; scene data
  float alpha = 1;                // opacity of the preview; scene data
  kt::Ref<kt::GameObject> preview;

  void OnBeginDrag(kt::PointerEventData& e) override;
  void OnDrag(kt::PointerEventData& e) override;
  void OnEndDrag(kt::PointerEventData& e) override;

 protected:
  void Start() override;
  void Update() override;

 private:
  void EndDrag();
  kt::Vector3 ScreenToWorld(kt::Vector2 screen) const;

  kt::Ref<kt::RectTransform> m_canvas;
  kt::Ref<kt::CanvasGroup> m_hide_group;
  float m_initial_alpha = 1;
};

template <typename T>
class DragView : public DragView<> {
 public:
  T* app() { return MVC::detail::ConvertOrThrow<T>(AppComponent()); }
};

// The payload element of the drag and drop views.
kt::Value PointerEventValue(const kt::PointerEventData& e);

}  // namespace Frameworks::MVC::UI
#pragma GCC visibility pop
