// MVCSeatButtonView: a button for one seat of the table; every button
// notification (pressable_view.h) carries [seatId], the one-based seat number.
#pragma once

#include <cstdint>

#include "mvc/ui/pressable_view.h"
#pragma GCC visibility push(default)

namespace Kelto::View {

template <typename T = void>
class MVCSeatButtonView;

template <>
class MVCSeatButtonView<void> : public Frameworks::MVC::UI::detail::PressableView<Frameworks::MVC::NotificationView<>> {
 public:
  ~MVCSeatButtonView() override;

  std::int32_t seatId = 0;  // one-based; scene data
  // Zero-based seat index.
  std::int32_t Index() const { return seatId - 1; }

 protected:
  kt::ValueArray Payload() override { return {seatId}; }
};

template <typename T>
class MVCSeatButtonView : public MVCSeatButtonView<> {
 public:
  T* app() { return Frameworks::MVC::detail::ConvertOrThrow<T>(AppComponent()); }
};

}  // namespace Kelto::View
#pragma GCC visibility pop
