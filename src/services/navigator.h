// Navigator: a scene component that loads a built-in scene by its build number,
// replacing the loaded scenes. Relies on the engine's scene manager (an unknown
// number logs an error there and loads nothing).
#pragma once

#include "platform/engine/component.h"
#pragma GCC visibility push(default)

namespace Kelto {

class Navigator : public kt::Component {
 public:
  void NavigateTo(int level);
};

}  // namespace Kelto
#pragma GCC visibility pop
