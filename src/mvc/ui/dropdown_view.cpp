/*
 * Ties the drop-down found at creation to the view's notifications and unties it on destruction.
 */
#include "mvc/ui/dropdown_view.h"

#include "mvc/ui/view_subscription.h"
#include "platform/engine/component_type.h"

namespace Frameworks::MVC::UI {

DropdownView::~DropdownView() = default;

void DropdownView::Awake() {
  dropdown = GetComponentInChildren<kt::Dropdown>();
  if (dropdown) token_ = detail::Subscribe(this, dropdown->onValueChanged, [](DropdownView* v) { v->Send("@change"); });
}

void DropdownView::OnDestroy() {
  // The control may be gone first, and a zero token means nothing was subscribed.
  if (dropdown && token_) dropdown->onValueChanged.Remove(token_);
}

KT_COMPONENT_FIELDS(DropdownView) { NotificationFields(t).Name("Frameworks.MVC.UI.DropdownView"); }

}  // namespace Frameworks::MVC::UI
