// Declarations of the MVC framework's classes, with their default arguments.
//
// Each class exists in a plain and a typed form (`Element` and `Element<T>` ...).
// C++ cannot give a class and a class template one name, so the plain form is
// the template with its arguments left at void: `Element<>`, `BaseApplication<>`,
// `Controller<>`, `Model<>`, `View<>`, `NotificationView<>`. Display names drop
// the void arguments (kt::DisplayTypeName), so logs and scene data read
// "Frameworks.MVC.Element".
#pragma once
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

template <typename T = void>
class Element;
template <typename M = void, typename V = void, typename C = void>
class BaseApplication;
template <typename T = void>
class Controller;
template <typename T = void>
class Model;
template <typename T = void>
class View;
template <typename T = void>
class NotificationView;

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
