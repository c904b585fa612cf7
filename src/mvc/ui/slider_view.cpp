/*
 * Keeps a text label in step with a slider and reports the slider's changes: Awake subscribes a
 * callback that rewrites the label and then sends "@change", and OnDestroy removes it.
 */
#include "mvc/ui/slider_view.h"

#include "mvc/ui/view_subscription.h"
#include "platform/culture/format.h"
#include "platform/engine/component_type.h"

namespace Frameworks::MVC::UI {

SliderView::~SliderView() = default;

void SliderView::Awake() {
  slider = GetComponent<kt::Slider>();
  field = GetComponentInChildren<kt::Text>();
  if (!slider) return;
  token_ = detail::Subscribe(this, slider->onValueChanged, [](SliderView* v) {
    v->ShowValue();
    v->Send("@change");
  });
  // The callback runs only when the slider raises its event, so the starting value is shown here.
  ShowValue();
}

void SliderView::OnDestroy() {
  if (slider && token_) slider->onValueChanged.Remove(token_);
}

void SliderView::ShowValue() {
  if (slider && field) field->text = kt::FormatNumber(slider->value(), format) + unit;
}

KT_COMPONENT_FIELDS(SliderView) {
  NotificationFields(t).Name("Frameworks.MVC.UI.SliderView")
      .Field("unit", &SliderView::unit)
      .Field("format", &SliderView::format);
}

}  // namespace Frameworks::MVC::UI
