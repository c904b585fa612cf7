// ScripteInstance: a component that stands in for a class of the downloaded
// module named by `scriptName`. It resolves the class once, creates one instance
// of it, and forwards its lifecycle moments and explicit calls as method calls
// looked up by name and argument types.
//
// Forwarded, with the module loaded: "InitTrans"(scene node) and "Awake" at
// creation, "OnEnable", "Start" (from a task that waits, end of frame by end of
// frame, until the module is loaded), "OnDisable", "OnGUI", and "OnDestroy" last.
// Every call is skipped silently while ScriptsManager::ProjectLoaded() is false,
// `scriptName` is empty, the class is not in the module or no method matches.
// Errors raised inside the downloaded methods, a class without a parameterless
// constructor and ambiguous matches reach the caller (the frame loop logs them
// for lifecycle moments).
//
// Subclasses may replace any of the six lifecycle operations; the base's
// creation operation stays reachable as ScripteInstance::Awake() (InitAwake runs
// the overridable one). Main thread only.
#pragma once

#include <string>

#include "platform/codemodule/code_module.h"
#include "platform/engine/component.h"
#include "platform/engine/routine.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

class ScripteInstance : public kt::Component {
 public:
  // Full name (namespace and class) of the downloaded class; scene data.
  std::string scriptName;

  void CallMethod(const std::string& methodName);
  // `obj` is the argument array; a null one stands for one null argument.
  void CallMethod(const std::string& methodName, const kt::ValueArray* obj);
  void CallMethod(const std::string& methodName, const kt::ValueArray& obj) { CallMethod(methodName, &obj); }
  void CallStaticMethod(const std::string& methodName);

  // Runs this component's creation operation (the overridable one) on demand.
  void InitAwake() { Awake(); }

 protected:
  bool IsHaveScript() const { return !scriptName.empty(); }

  void Awake() override;
  void Start() override;
  void OnEnable() override;
  void OnDisable() override;
  void OnGUI() override;
  void OnDestroy() override;

  std::shared_ptr<const kt::CodeModule> env;
  const kt::CodeType* wantType = nullptr;
  kt::Value mTypeObj;
  kt::Value context;  // free for subclasses; cleared on destruction

 private:
  bool CanForward(const std::string& methodName) const;
  void Ctor();
  void ForwardCreation();
  kt::Routine WaitForModule();

  bool _isInited = false;
};
#pragma GCC visibility pop
