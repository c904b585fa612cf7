// ToggleView: a ButtonView that also sends "<notification>@change" (empty data)
// each time its toggle changes state, also when the state is written through
// SetIsOn (but not when the written state is the current one).
//
// The control is the first active one of its kind on the view's node or below,
// taken when the view is created; without one only the button actions come.
// The subscription holds the view weakly, so a control may outlive its view.
#pragma once

#include <cstdint>

#include "mvc/ui/button_view.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC::UI {

class ToggleView : public ButtonView<> {
 public:
  static constexpr const char* NOTIFY_CHANGE = "@change";
  ~ToggleView() override;
  kt::Ref<kt::Toggle> toggle;

  // The toggle's state; false without a toggle.
  bool IsOn() const;
  // Sets the toggle's state (when there is a toggle); a change raises the
  // toggle's own event and so one "@change".
  void SetIsOn(bool value);

 protected:
  void Awake() override;
  void OnDestroy() override;

 private:
  std::uint64_t token_ = 0;
};

}  // namespace Frameworks::MVC::UI
#pragma GCC visibility pop
