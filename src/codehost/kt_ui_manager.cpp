// KTUIManager; see kt_ui_manager.h.
#include "codehost/kt_ui_manager.h"

#include "codehost/module_call.h"
#include "codehost/scripts_manager.h"
#include "platform/engine/component_type.h"
#include "platform/engine/transform.h"

namespace kt {
// Forwards a scene object's lifecycle into one instance of a downloaded class. All calls go
// through CallMethod, which binds on demand and keeps the type and the instance for later calls.
// Start leaves the opening calls to a routine that waits for the module; hooks that fire earlier
// are dropped, not queued. The codec here reads one dialog template from scene data.
template <>
struct FieldCodec<DialogHolderInfomation> {
  static void Read(const nlohmann::json& j, DialogHolderInfomation& out, const RefResolver& r) {
    if (!j.is_object()) throw FormatError("expected an object with \"name\" and \"templateObject\"");
    out.name = j.value("name", std::string());
    out.templateObject = nullptr;
    if (j.contains("templateObject")) FieldCodec<Ref<GameObject>>::Read(j.at("templateObject"), out.templateObject, r);
  }
};
}  // namespace kt

namespace Kelto::Manager {

KT_COMPONENT_FIELDS(KTUIManager) {
  t.Field("Persistent", &KTUIManager::Persistent)
      .Field("scriptName", &KTUIManager::scriptName)
      .Field("dialogTemplates", &KTUIManager::dialogTemplates);
}

kt::Value KTUIManager::CallMethod(const std::string& methodName, const kt::ValueArray* obj) {
  if (!ScriptsManager::IsProjectLoaded() || methodName.empty()) return kt::Value();
  kt::ValueArray args;
  if (!obj) {
    args = kt::ValueArray::OfSize(1);
  } else if (obj->size() == 1 && (*obj)[0].kind() == kt::Value::Kind::Array) {
    args = (*obj)[0].AsArray();
  } else {
    args = *obj;
  }
  env = ScriptsManager::Instance()->HotfixAssembly();
  if (env && !wantType) wantType = env->GetType(scriptName);
  if (mTypeObj.IsNull() && wantType) mTypeObj = wantType->CreateInstance();
  if (!wantType) return kt::Value();
  const kt::CodeMethod* method = wantType->GetMethod(methodName, args);
  if (!method) return kt::Value();
  return kt::CallIntoModule(scriptName, methodName, [&] { return method->Invoke(mTypeObj, args); });
}

void KTUIManager::Awake() { Singleton<KTUIManager>::Awake(); }

void KTUIManager::Start() {
  if (Instance() == this) StartRoutine(WaitForModule());
}

kt::Routine KTUIManager::WaitForModule() {
  while (!ScriptsManager::IsProjectLoaded()) co_await kt::EndOfFrame{};
  CallMethod("InitTrans", kt::ValueArray{kt::Value(transform())});
  CallMethod("Awake", kt::ValueArray());
  CallMethod("Start", kt::ValueArray());
}

void KTUIManager::OnEnable() { CallMethod("OnEnable", kt::ValueArray()); }

void KTUIManager::OnDisable() { CallMethod("OnDisable", kt::ValueArray()); }

void KTUIManager::OnGUI() { CallMethod("OnGUI", kt::ValueArray()); }

void KTUIManager::OnDestroy() {
  Singleton<KTUIManager>::OnDestroy();
  // Stops a WaitForModule still waiting, which could otherwise send "Awake" after "OnDestroy".
  StopAllRoutines();
  CallMethod("OnDestroy", kt::ValueArray());
}

}  // namespace Kelto::Manager
