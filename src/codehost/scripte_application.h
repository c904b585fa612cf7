// ScripteApplication and ScripteController: an MVC application whose controller
// hands every notification of the application to a ScripteInstance, so that the
// notifications of a scene end in the downloaded code's "OnNotification"
// (event text, target, data array as one argument).
//
// The controller drops notifications while its instance is not a live component.
// Relies on the MVC core (mvc/) and the script bridge (scripte_instance.h).
#pragma once

#include <string>

#include "codehost/scripte_instance.h"
#include "mvc/base_application.h"
#pragma GCC visibility push(default)

class ScripteController;

class ScripteApplication
    : public Frameworks::MVC::BaseApplication<Frameworks::MVC::Element<>, Frameworks::MVC::Element<>, ScripteController> {
};

class ScripteController : public Frameworks::MVC::Controller<ScripteApplication> {
 public:
  // The receiver of every notification; scene data.
  kt::Ref<ScripteInstance> _scripteInstance;

  void OnNotification(const std::string& p_event, kt::Object* p_target, const kt::ValueArray& p_data) override;
};
#pragma GCC visibility pop
