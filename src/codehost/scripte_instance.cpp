// ScripteInstance; see scripte_instance.h.
#include "codehost/scripte_instance.h"

#include "codehost/module_call.h"
#include "codehost/scripts_manager.h"
#include "platform/engine/component_type.h"
#include "platform/engine/transform.h"

// Forwards engine lifecycle moments and explicit calls, by method name, to an object created from
// the downloaded module. Each instance call passes the CanForward gate, resolves the type and
// object when still unset, finds a method fitting the arguments and invokes it, and it returns
// quietly if one of these steps finds nothing. The _isInited flag keeps creation from being
// forwarded twice.
KT_COMPONENT_FIELDS(ScripteInstance) { t.Field("scriptName", &ScripteInstance::scriptName); }

bool ScripteInstance::CanForward(const std::string& methodName) const {
  return IsHaveScript() && !methodName.empty() && ScriptsManager::IsProjectLoaded();
}

// Only unset members are filled, so later calls reach the same object and its state carries over.
void ScripteInstance::Ctor() {
  env = ScriptsManager::Instance()->HotfixAssembly();
  if (!env) return;
  if (!wantType) wantType = env->GetType(scriptName);
  if (mTypeObj.IsNull() && wantType) mTypeObj = wantType->CreateInstance();
}

void ScripteInstance::CallMethod(const std::string& methodName) {
  if (!CanForward(methodName)) return;
  Ctor();
  if (!wantType) return;
  const kt::CodeMethod* method = wantType->GetMethod(methodName, kt::ValueArray());
  if (!method) return;
  kt::CallIntoModule(scriptName, methodName, [&] { method->Invoke(mTypeObj, kt::ValueArray()); });
}

void ScripteInstance::CallMethod(const std::string& methodName, const kt::ValueArray* obj) {
  const kt::ValueArray args = obj ? *obj : kt::ValueArray::OfSize(1);
  if (!CanForward(methodName)) return;
  Ctor();
  if (!wantType) return;
  const kt::CodeMethod* method = wantType->GetMethod(methodName, args);
  if (!method) return;
  kt::CallIntoModule(scriptName, methodName, [&] { method->Invoke(mTypeObj, args); });
}

void ScripteInstance::CallStaticMethod(const std::string& methodName) {
  if (!CanForward(methodName)) return;
  if (!wantType) {
    if (!env) return;
    wantType = env->GetType(scriptName);
  }
  if (!wantType) return;
  const kt::CodeMethod* method = wantType->GetMethod(methodName, kt::ValueArray());
  if (!method) return;
  kt::CallIntoModule(scriptName, methodName, [&] { method->Invoke(kt::Value(), kt::ValueArray()); });
}

void ScripteInstance::ForwardCreation() {
  // Set before the calls, so creation code that re-enters Awake does not repeat it.
  _isInited = true;
  CallMethod("InitTrans", kt::ValueArray{kt::Value(transform())});
  CallMethod("Awake");
}

void ScripteInstance::Awake() {
  if (!_isInited) ForwardCreation();
}

void ScripteInstance::Start() { StartRoutine(WaitForModule()); }

kt::Routine ScripteInstance::WaitForModule() {
  while (!ScriptsManager::IsProjectLoaded()) co_await kt::EndOfFrame{};
  // Awake can be overridden, so creation may not have been forwarded yet.
  if (!_isInited) ForwardCreation();
  CallMethod("Start");
}

void ScripteInstance::OnEnable() { CallMethod("OnEnable"); }

void ScripteInstance::OnDisable() { CallMethod("OnDisable"); }

void ScripteInstance::OnGUI() { CallMethod("OnGUI"); }

void ScripteInstance::OnDestroy() {
  // Must precede the clearing below; afterwards a call would resolve the type again and create a
  // new object.
  CallMethod("OnDestroy");
  env = nullptr;
  context = kt::Value();
  wantType = nullptr;
  mTypeObj = kt::Value();
}
