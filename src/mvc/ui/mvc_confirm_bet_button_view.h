// MVCConfirmBetButtonView: the button that confirms a bet. Every button
// notification (pressable_view.h) carries [amount]; a click first reads the
// amount typed into `textField` as a 32-bit decimal integer and then sends
// "@click" with it. Text that is no such integer fails the click with
// kt::FormatError (to whoever delivered the click): no "@click", `amount` kept.
#pragma once

#include <cstdint>

#include "mvc/ui/pressable_view.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Kelto::View {

template <typename T = void>
class MVCConfirmBetButtonView;

template <>
class MVCConfirmBetButtonView<void>
    : public Frameworks::MVC::UI::detail::PressableView<Frameworks::MVC::NotificationView<>> {
 public:
  ~MVCConfirmBetButtonView() override;

  std::int32_t amount = 0;          // scene data; updated at each click
  kt::Ref<kt::InputField> textField;  // scene data

 protected:
  kt::ValueArray Payload() override { return {amount}; }
  void Click() override;
};

template <typename T>
class MVCConfirmBetButtonView : public MVCConfirmBetButtonView<> {
 public:
  T* app() { return Frameworks::MVC::detail::ConvertOrThrow<T>(AppComponent()); }
};

}  // namespace Kelto::View
#pragma GCC visibility pop
