// Small MVC participants for the framework's tests: an application class and a
// controller that records what it receives.
#pragma once

#include <string>
#include <vector>

#include "mvc/base_application.h"

namespace mvc_test {

using namespace Frameworks::MVC;

struct Received {
  std::string controller;  // the controller's object name
  std::string event;
  kt::Object* target;
  kt::ValueArray data;
};

inline std::vector<Received>& Inbox() {
  static std::vector<Received> inbox;
  return inbox;
}

inline std::vector<std::string> Events() {
  std::vector<std::string> out;
  for (auto& r : Inbox()) out.push_back(r.controller + ":" + r.event);
  return out;
}

class TestApp : public BaseApplication<> {};
class OtherApp : public BaseApplication<> {};

class Recorder : public Controller<> {
 public:
  std::function<void(const std::string&)> also;  // runs after recording
  void OnNotification(const std::string& e, kt::Object* target, const kt::ValueArray& data) override {
    Inbox().push_back({name(), e, target, data});
    if (also) also(e);
  }
};

}  // namespace mvc_test
