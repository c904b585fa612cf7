// Controller: the element that receives the notifications of its application.
// The base ignores them; subclasses act (the script bridge's controller forwards
// them into downloaded code). Delivery order and re-entrancy: base_application.h.
#pragma once

#include <string>

#include "mvc/element.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

template <>
class Controller<void> : public Element<> {
 public:
  static constexpr const char* NOTIFY_SCENE_LOADED = "scene.load";

  // Every notification of the application; exceptions reach the sender.
  virtual void OnNotification(const std::string& p_event, kt::Object* p_target, const kt::ValueArray& p_data) {
    (void)p_event;
    (void)p_target;
    (void)p_data;
  }
};

// app() typed as T (see Element<T>).
template <typename T>
class Controller : public Controller<> {
 public:
  T* app() { return detail::ConvertOrThrow<T>(AppComponent()); }
};

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
