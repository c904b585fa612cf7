// MVCInputFieldView: a ButtonView that also sends "<notification>@change" (empty
// data) at each edit of its text-input control and "@end" when editing ends
// (focus lost or submitted).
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

class MVCInputFieldView : public ButtonView<> {
 public:
  ~MVCInputFieldView() override;
  kt::Ref<kt::InputField> field;

 protected:
  void Awake() override;
  void OnDestroy() override;

 private:
  std::uint64_t change_token_ = 0;
  std::uint64_t end_token_ = 0;
};

}  // namespace Frameworks::MVC::UI
#pragma GCC visibility pop
