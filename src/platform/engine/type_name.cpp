/*
 * Turns a C++ type into readable names in stages, each built on the one before: demangled, dotted,
 * then the last segment.
 */
#include "platform/engine/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kt {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, hence std::free. If it fails, the raw name is returned.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(type.name());
}

std::string DottedName(const std::type_info& type) {
  std::string s = DemangledName(type);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ShortName(const std::type_info& type) {
  std::string s = DottedName(type);
  // Ignore dots inside template arguments: cut at the last '.' before any '<'.
  auto lt = s.find('<');
  auto head = s.substr(0, lt);
  auto dot = head.rfind('.');
  // "kt.Box<a.B>" is searched as "kt.Box" and gives "Box<a.B>".
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

}  // namespace kt
