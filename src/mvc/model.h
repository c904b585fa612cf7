// Model: the element that holds an application's data. No behaviour of its own.
#pragma once

#include "mvc/element.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

template <>
class Model<void> : public Element<> {};

// app() typed as T (see Element<T>).
template <typename T>
class Model : public Model<> {
 public:
  T* app() { return detail::ConvertOrThrow<T>(AppComponent()); }
};

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
