/*
 * Reports the state changes of a toggle as notifications of the view: Awake finds the toggle and
 * subscribes, and OnDestroy removes the subscription.
 */
#include "mvc/ui/toggle_view.h"

#include "mvc/ui/view_subscription.h"
#include "platform/engine/component_type.h"

namespace Frameworks::MVC::UI {

ToggleView::~ToggleView() = default;

void ToggleView::Awake() {
  toggle = GetComponentInChildren<kt::Toggle>();
  if (toggle) token_ = detail::Subscribe(this, toggle->onValueChanged, [](ToggleView* v) { v->Send(NOTIFY_CHANGE); });
}

void ToggleView::OnDestroy() {
  if (toggle && token_) toggle->onValueChanged.Remove(token_);
}

bool ToggleView::IsOn() const { return toggle ? toggle->isOn() : false; }

void ToggleView::SetIsOn(bool value) {
  // Sends nothing itself; the notification comes from the callback that Awake subscribed.
  if (toggle) toggle->SetIsOn(value);
}

KT_COMPONENT_FIELDS(ToggleView) { NotificationFields(t).Name("Frameworks.MVC.UI.ToggleView"); }

}  // namespace Frameworks::MVC::UI
