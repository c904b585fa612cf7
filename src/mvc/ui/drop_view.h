// DropView: sends "<notification>@drop" with [pointer event] when a dragged
// object is released over its node (the dragged object is the event's
// pointerDrag). DropView<T> is, as the downloaded code knows it, a DragView with
// app() typed as T, not a DropView.
#pragma once

#include "mvc/ui/drag_view.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC::UI {

template <typename T = void>
class DropView;

template <>
class DropView<void> : public NotificationView<>, public kt::IDropHandler {
 public:
  ~DropView() override;
  void OnDrop(kt::PointerEventData& e) override;
};

template <typename T>
class DropView : public DragView<> {
 public:
  T* app() { return MVC::detail::ConvertOrThrow<T>(AppComponent()); }
};

}  // namespace Frameworks::MVC::UI
#pragma GCC visibility pop
