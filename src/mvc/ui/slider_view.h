// SliderView: a ButtonView bound to the slider on its own node. It shows the
// value in `field` (the first text label on its node or below) as the value
// formatted with `format` (a number format in the current culture, "0.00" by
// default) followed by `unit`, at creation and before every "<notification>@change"
// (empty data).
//
// Without a slider only the button actions come; without a label nothing is shown.
// The subscription holds the view weakly, so a slider may outlive its view.
#pragma once

#include <cstdint>
#include <string>

#include "mvc/ui/button_view.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC::UI {

class SliderView : public ButtonView<> {
 public:
  ~SliderView() override;
  kt::Ref<kt::Slider> slider;
  kt::Ref<kt::Text> field;
  std::string unit;
  std::string format = "0.00";

 protected:
  void Awake() override;
  void OnDestroy() override;

 private:
  void ShowValue();
  std::uint64_t token_ = 0;
};

}  // namespace Frameworks::MVC::UI
#pragma GCC visibility pop
