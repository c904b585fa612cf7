// ScriptsManager; see scripts_manager.h.
#include "codehost/scripts_manager.h"

#include "codehost/code_lib_loader.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"

// Holds the module reference and loaded flag that gate forwarded calls, along with method lookup
// and log helpers. Instance() makes a new manager whenever the stored reference no longer yields a
// live one, and Init must run on it before forwarding can start.
ScriptsManager* ScriptsManager::Instance() {
  if (ScriptsManager* live = instance_.get()) return live;
  kt::GameObject* go = kt::GameObject::Create("ScriptsManager");
  instance_ = go->AddComponent<ScriptsManager>();
  kt::DontDestroyOnLoad(go);
  return instance_.get();
}

// Both values are taken from the same loader, so a repeated Init replaces the earlier state as a
// pair.
void ScriptsManager::Init() {
  CodeLibLoader loader;
  loader.mainDll = "CodeLib";
  loader.LoadHotUpdateAssemblies();
  HotfixAssembly_ = loader.HotfixAssembly();
  ProjectLoaded_ = loader.ProjectLoaded();
}

void ScriptsManager::ForceClear() {
  HotfixAssembly_ = nullptr;
  ProjectLoaded_ = false;
  Log("ForceClear called, hotfix reset.");
}

const kt::CodeMethod* ScriptsManager::MakeMethod(const kt::CodeType* type, const std::string& methodName,
                                                 const std::vector<const std::type_info*>* paramTypes) {
  if (!type) return nullptr;
  // A null list means no parameters. Both branches of the conditional are const lvalues, so
  // neither vector is copied.
  static const std::vector<const std::type_info*> none;
  return type->GetMethodByTypes(methodName, paramTypes ? *paramTypes : none, kt::MethodScope::All);
}

void ScriptsManager::Log(const std::string& str) {
  if (logLevel == L_DebugLevel::ALL) kt::Log::Info("Scripting System:Log==>>" + str);
}

void ScriptsManager::Log_Warning(const std::string& str) {
  if (logLevel == L_DebugLevel::Void || logLevel == L_DebugLevel::ALL)
    kt::Log::Warning("Scripting System:Warning==>>" + str);
}

void ScriptsManager::Log_Error(const std::string& str) {
  if (logLevel != L_DebugLevel::Error) kt::Log::Error("Scripting System:Error==>>" + str);
}
