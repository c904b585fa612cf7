// MVCChipButtonView: a button standing for one chip value; every button
// notification (pressable_view.h) carries [valueChip].
#pragma once

#include <cstdint>

#include "mvc/ui/pressable_view.h"
#pragma GCC visibility push(default)

namespace Kelto::View {

template <typename T = void>
class MVCChipButtonView;

template <>
class MVCChipButtonView<void> : public Frameworks::MVC::UI::detail::PressableView<Frameworks::MVC::NotificationView<>> {
 public:
  ~MVCChipButtonView() override;

  std::int32_t valueChip = 0;  // scene data
  std::int32_t ValueChip() const { return valueChip; }

 protected:
  kt::ValueArray Payload() override { return {valueChip}; }
};

template <typename T>
class MVCChipButtonView : public MVCChipButtonView<> {
 public:
  T* app() { return Frameworks::MVC::detail::ConvertOrThrow<T>(AppComponent()); }
};

}  // namespace Kelto::View
#pragma GCC visibility pop
