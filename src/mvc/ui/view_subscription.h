// Subscribes a view to a control's event through a weak handle of the view,
// since the control may outlive the view.
#pragma once

#include <cstdint>

#include "platform/engine/object.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC::UI::detail {

template <typename View, typename Ev, typename F>
std::uint64_t Subscribe(View* view, Ev& event, F send) {
  return event.Add([self = kt::Ref<View>(view), send](auto&&...) {
    if (View* v = self.get()) send(v);
  });
}

}  // namespace Frameworks::MVC::UI::detail
#pragma GCC visibility pop
