/*
 * Registers the plain ButtonView's scene data under its content name; press handling itself is
 * inherited from the base.
 */
#include "mvc/ui/button_view.h"

#include "platform/engine/component_type.h"

namespace Frameworks::MVC::UI {
ButtonView<>::~ButtonView() = default;

namespace {
using PlainButtonView = ButtonView<>;
}  // namespace
KT_COMPONENT_FIELDS(PlainButtonView) { NotificationFields(t).Name("Frameworks.MVC.UI.ButtonView"); }
}  // namespace Frameworks::MVC::UI
