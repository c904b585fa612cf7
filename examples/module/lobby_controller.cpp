// The notification receiver of the example's applications (ScripteController).
#include "example.h"

#include "platform/engine/log.h"

namespace Orvik::Example {

// A notification may come without a target, which is logged as "nothing" before ToString is
// reached; the data array is wrapped in one kt::Value so the whole list prints in one go.
void LobbyController::OnNotification(const std::string& event, kt::Value target, const kt::ValueArray& data) {
  kt::Log::Info("[Example] LobbyController.OnNotification " + event + " from " +
                (target.IsNull() ? std::string("nothing") : target.ToString()) + " with " +
                kt::Value(data).ToString());
}

}  // namespace Orvik::Example

KT_CLASS(Orvik::Example::LobbyController, "Orvik.Example.LobbyController") {
  c.Method("OnNotification", &Orvik::Example::LobbyController::OnNotification);
}
