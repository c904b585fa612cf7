// ScripteApplication and ScripteController; see scripte_application.h.
#include "codehost/scripte_application.h"

#include "platform/engine/component_type.h"

// Registers the scene fields of two components and passes each notification to the linked
// instance's "OnNotification" as three arguments, the data array staying nested as the third; with
// no instance linked the notification is dropped.
KT_COMPONENT_FIELDS(ScripteApplication) { t.Field("verbose", &ScripteApplication::verbose); }
KT_COMPONENT_FIELDS(ScripteController) { t.Field("_scripteInstance", &ScripteController::_scripteInstance); }

void ScripteController::OnNotification(const std::string& p_event, kt::Object* p_target,
                                       const kt::ValueArray& p_data) {
  ScripteInstance* receiver = _scripteInstance.get();
  if (!receiver) return;
  receiver->CallMethod("OnNotification", kt::ValueArray{kt::Value(p_event), kt::Value(p_target), kt::Value(p_data)});
}
