/*
 * Parses the typed amount at the moment of a click, stores it and sends it as the click's payload.
 */
#include "mvc/ui/mvc_confirm_bet_button_view.h"

#include <optional>

#include "platform/culture/parse.h"
#include "platform/engine/component_type.h"
#include "platform/engine/errors.h"

namespace Kelto::View {

MVCConfirmBetButtonView<>::~MVCConfirmBetButtonView() = default;

void MVCConfirmBetButtonView<>::Click() {
  // Without a text field the click throws before anything is parsed or sent.
  if (!textField) throw kt::NullReferenceError("MVCConfirmBetButtonView: no textField to read the amount from");
  const std::string text = textField->text();
  std::optional<std::int32_t> parsed = kt::TryParseInt32(text, kt::NumberStyles::Integer);
  if (!parsed) throw kt::FormatError("\"" + text + "\" is not a 32-bit integer amount");
  // Must be stored before Send, because Payload reads this field: typing 250 sends [250].
  amount = *parsed;
  Send("@click");
}

namespace {
using PlainConfirm = MVCConfirmBetButtonView<>;
}  // namespace

KT_COMPONENT_FIELDS(PlainConfirm) {
  Frameworks::MVC::NotificationFields(t).Name("Kelto.View.MVCConfirmBetButtonView")
      .Field("amount", &PlainConfirm::amount)
      .Field("textField", &PlainConfirm::textField);
}

}  // namespace Kelto::View
