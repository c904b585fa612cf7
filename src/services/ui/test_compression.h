// TestCompression: an empty component that content scenes may carry; it has no
// behaviour.
#pragma once

#include "platform/engine/game_object.h"
#pragma GCC visibility push(default)

namespace Kelto::UI {

class TestCompression : public kt::Component {
 public:
  ~TestCompression() override;
};

}  // namespace Kelto::UI
#pragma GCC visibility pop
