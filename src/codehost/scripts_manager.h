// ScriptsManager: the process-wide owner of the downloaded code's load state
// (the main module and ProjectLoaded), the gate every forwarding call of the
// script bridge tests first, and a few helpers offered to the downloaded code.
//
// Instance() finds the live manager or creates it on a scene object of its own
// named "ScriptsManager" that survives scene loads. The state changes only in
// Init (through a fresh CodeLibLoader) and ForceClear; modules once loaded stay
// in the process, ForceClear only makes the bridge forget them.
//
// The three log operations are gated by the static logLevel (Error at start:
// nothing is written, errors included).
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/codemodule/code_module.h"
#include "platform/engine/component.h"
#include "platform/engine/object.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

enum class L_DebugLevel : std::int32_t { Error = 0, Warn = 1, Void = 2, ALL = 3 };

class ScriptsManager : public kt::Component {
 public:
  static ScriptsManager* Instance();
  // Whether a live manager has the module loaded. The same answer as
  // Instance()->ProjectLoaded(), without creating a manager (the bridge asks from
  // destruction steps too, when the scene may be going away).
  static bool IsProjectLoaded() {
    ScriptsManager* live = instance_.get();
    return live && live->ProjectLoaded_;
  }

  const std::shared_ptr<const kt::CodeModule>& HotfixAssembly() const { return HotfixAssembly_; }
  bool ProjectLoaded() const { return ProjectLoaded_; }

  static inline L_DebugLevel logLevel = L_DebugLevel::Error;
  // Offered to the downloaded code; the shell reads nothing from it.
  static inline bool useSystemAssm = false;

  // Loads the modules from the resource folder (CodeLibLoader, main module "CodeLib").
  void Init();
  // Forgets the loaded module: every later forwarding call is skipped until Init.
  void ForceClear();

  // The method of `type` named `methodName` whose parameters match `paramTypes`
  // (null entries and kt::Value: the general object type), public or not,
  // instance or static; null when `type` is null or nothing matches.
  static const kt::CodeMethod* MakeMethod(const kt::CodeType* type, const std::string& methodName,
                                          const std::vector<const std::type_info*>* paramTypes);
  static const kt::CodeMethod* MakeMethod(const kt::CodeType* type, const std::string& methodName,
                                          const std::vector<const std::type_info*>& paramTypes) {
    return MakeMethod(type, methodName, &paramTypes);
  }
  // An argument array passed on as one argument.
  static kt::Value MakeParam(const kt::ValueArray& args) { return kt::Value(args); }
  static kt::Value CustMakeParam(const kt::ValueArray& args) { return kt::Value(args); }
  static kt::Value MakeParamByType(const kt::Value& arg) { return arg; }

  static void Log(const std::string& str);
  static void Log_Warning(const std::string& str);
  static void Log_Error(const std::string& str);

 private:
  std::shared_ptr<const kt::CodeModule> HotfixAssembly_;
  bool ProjectLoaded_ = false;
  static inline kt::Ref<ScriptsManager> instance_;
};
#pragma GCC visibility pop
