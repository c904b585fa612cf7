/*
 * Turns the change and end-of-edit events of an input field into the view's own "@change" and
 * "@end" notifications: Awake finds the field and subscribes to both, OnDestroy takes the
 * subscriptions off again through the stored tokens.
 */
#include "mvc/ui/mvc_input_field_view.h"

#include "mvc/ui/view_subscription.h"
#include "platform/engine/component_type.h"

namespace Frameworks::MVC::UI {

MVCInputFieldView::~MVCInputFieldView() = default;

void MVCInputFieldView::Awake() {
  field = GetComponentInChildren<kt::InputField>();
  if (!field) return;
  change_token_ = detail::Subscribe(this, field->onValueChanged, [](MVCInputFieldView* v) { v->Send("@change"); });
  end_token_ = detail::Subscribe(this, field->onEndEdit, [](MVCInputFieldView* v) { v->Send("@end"); });
}

void MVCInputFieldView::OnDestroy() {
  if (!field) return;
  if (change_token_) field->onValueChanged.Remove(change_token_);
  if (end_token_) field->onEndEdit.Remove(end_token_);
}

KT_COMPONENT_FIELDS(MVCInputFieldView) {
  NotificationFields(t).Name("Frameworks.MVC.UI.MVCInputFieldView");
}

}  // namespace Frameworks::MVC::UI
