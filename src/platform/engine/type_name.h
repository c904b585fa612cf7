// Full type names in the dotted form the shell shows and looks up
// ("Kelto.Manager.KTUIManager"), derived from the C++ type.
#pragma once

#include <string>
#include <typeinfo>
#pragma GCC visibility push(default)

namespace kt {

// Demangled C++ name, e.g. "Kelto::Manager::KTUIManager".
std::string DemangledName(const std::type_info& type);
// The same with "::" written as ".", e.g. "Kelto.Manager.KTUIManager".
std::string DottedName(const std::type_info& type);
// The last segment of the dotted name, e.g. "KTUIManager".
std::string ShortName(const std::type_info& type);

template <typename T>
const std::string& FullTypeName() {
  static const std::string name = DottedName(typeid(T));
  return name;
}

}  // namespace kt
#pragma GCC visibility pop
