/*
 * Forwards a drop on this node as a notification, wrapping the event with the same
 * PointerEventValue the drag view uses.
 */
#include "mvc/ui/drop_view.h"

#include "platform/engine/component_type.h"

namespace Frameworks::MVC::UI {

DropView<>::~DropView() = default;

void DropView<>::OnDrop(kt::PointerEventData& e) { Notify(notification + "@drop", {PointerEventValue(e)}); }

namespace {
using PlainDropView = DropView<>;
}  // namespace

KT_COMPONENT_FIELDS(PlainDropView) { NotificationFields(t).Name("Frameworks.MVC.UI.DropView"); }

}  // namespace Frameworks::MVC::UI
