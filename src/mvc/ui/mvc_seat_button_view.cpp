/*
 * Registers the seat button's scene data, its notification base name and its seat number, and
 * defines its destructor.
 */
#include "mvc/ui/mvc_seat_button_view.h"

#include "platform/engine/component_type.h"

namespace Kelto::View {

MVCSeatButtonView<>::~MVCSeatButtonView() = default;

namespace {
using PlainSeat = MVCSeatButtonView<>;
}  // namespace

KT_COMPONENT_FIELDS(PlainSeat) {
  Frameworks::MVC::NotificationFields(t).Name("Kelto.View.MVCSeatButtonView").Field("seatId", &PlainSeat::seatId);
}

}  // namespace Kelto::View
