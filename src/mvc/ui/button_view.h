// ButtonView: reports presses, holds, releases, clicks and hovering of its node
// as "<notification>@down", "@hold", "@up", "@click", "@over", "@out" with an
// empty data array (order: pressable_view.h). ButtonView<T> adds app() typed as T.
#pragma once

#include "mvc/ui/pressable_view.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC::UI {

template <typename T = void>
class ButtonView;

template <>
class ButtonView<void> : public detail::PressableView<NotificationView<>> {
 public:
  ~ButtonView() override;  // out of line: links the scene-data registration
};

template <typename T>
class ButtonView : public ButtonView<> {
 public:
  T* app() { return MVC::detail::ConvertOrThrow<T>(AppComponent()); }
};

}  // namespace Frameworks::MVC::UI
#pragma GCC visibility pop
