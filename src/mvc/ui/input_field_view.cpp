/*
 * Ties the text-input control found at creation to the view's notifications and unties it on
 * destruction.
 */
#include "mvc/ui/input_field_view.h"

#include "mvc/ui/view_subscription.h"
#include "platform/engine/component_type.h"

namespace Frameworks::MVC::UI {

InputFieldView::~InputFieldView() = default;

void InputFieldView::Awake() {
  field = GetComponentInChildren<kt::InputField>();
  if (field) token_ = detail::Subscribe(this, field->onValueChanged, [](InputFieldView* v) { v->Send("@change"); });
}

void InputFieldView::OnDestroy() {
  // Skipped when the control is already gone or when no subscription was made, which leaves the
  // token zero.
  if (field && token_) field->onValueChanged.Remove(token_);
}

KT_COMPONENT_FIELDS(InputFieldView) { NotificationFields(t).Name("Frameworks.MVC.UI.InputFieldView"); }

}  // namespace Frameworks::MVC::UI
