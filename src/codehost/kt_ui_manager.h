// KTUIManager: the persistent UI-manager singleton, bound to the downloaded
// class "Orvik.UI.UIManage". It forwards its lifecycle moments (each with an
// empty argument array) into one instance of that class, and CallMethod lets
// other code call any method of it.
//
// Order seen by the downloaded UI manager with the module loaded: "OnEnable",
// then "InitTrans"(scene node), "Awake" and "Start" from a task that waits, end
// of frame by end of frame, until the module is loaded (only on the singleton's
// own instance), "OnDisable"/"OnEnable" as it is switched, "OnGUI" in UI passes
// and "OnDestroy" last (after its tasks are stopped). Every call is skipped, and
// CallMethod answers null, while ScriptsManager::ProjectLoaded() is false.
// Errors raised inside the downloaded methods reach the caller.
//
// Relies on Singleton<T> (boot/core) and the code-module runtime. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "boot/core/singleton.h"
#include "platform/codemodule/code_module.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

// A named dialog template for the downloaded UI manager to look up.
struct DialogHolderInfomation {
  std::string name;
  kt::Ref<kt::GameObject> templateObject;
};

namespace Kelto::Manager {

class KTUIManager : public Singleton<KTUIManager> {
 public:
  std::string scriptName = "Orvik.UI.UIManage";
  // Scene data; read only by the downloaded UI manager.
  std::vector<DialogHolderInfomation> dialogTemplates;

  // The downloaded method's result, or null (see the file comment). An array whose
  // only element is itself an array passes that inner array as the arguments; a
  // null `obj` stands for one null argument.
  kt::Value CallMethod(const std::string& methodName, const kt::ValueArray* obj);
  kt::Value CallMethod(const std::string& methodName, const kt::ValueArray& obj) { return CallMethod(methodName, &obj); }

 protected:
  void Awake() override;
  void Start() override;
  void OnEnable() override;
  void OnDisable() override;
  void OnGUI() override;
  void OnDestroy() override;

 private:
  kt::Routine WaitForModule();

  static inline std::shared_ptr<const kt::CodeModule> env;
  static inline kt::Value context;  // never used
  const kt::CodeType* wantType = nullptr;
  kt::Value mTypeObj;
};

}  // namespace Kelto::Manager
#pragma GCC visibility pop
