/*
 * Registers the chip button's scene data: the common notification fields plus the value that its
 * payload carries.
 */
#include "mvc/ui/mvc_chip_button_view.h"

#include "platform/engine/component_type.h"

namespace Kelto::View {

MVCChipButtonView<>::~MVCChipButtonView() = default;

namespace {
using PlainChip = MVCChipButtonView<>;
}  // namespace

KT_COMPONENT_FIELDS(PlainChip) {
  Frameworks::MVC::NotificationFields(t).Name("Kelto.View.MVCChipButtonView").Field("valueChip", &PlainChip::valueChip);
}

}  // namespace Kelto::View
