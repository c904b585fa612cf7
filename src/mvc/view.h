// View and NotificationView: the elements that show things and report what the
// user did. A NotificationView's `notification` is the base name of everything
// it sends: views send "<notification>@<action>" through their own Notify, so
// the target is the view itself. Names are compared exactly.
#pragma once

#include <string>

#include "mvc/element.h"
#include "platform/engine/component_type.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

template <>
class View<void> : public Element<> {};

// app() typed as T (see Element<T>).
template <typename T>
class View : public View<> {
 public:
  T* app() { return detail::ConvertOrThrow<T>(AppComponent()); }
};

template <typename T>
class NotificationView : public View<T> {
 public:
  // Base name of every notification the view sends; scene data.
  std::string notification;
};

// The plain form reports to any application.
template <>
class NotificationView<void> : public NotificationView<BaseApplication<>> {};

// Adds the scene-data field "notification" to the registration of a view type.
// (ComponentFields::Inherit would copy whatever the base registered by then,
// which depends on the order of static initialisation across files.)
template <typename T>
kt::ComponentFields<T>& NotificationFields(kt::ComponentFields<T>& t) {
  return t.Field("notification", &NotificationView<BaseApplication<>>::notification);
}

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
