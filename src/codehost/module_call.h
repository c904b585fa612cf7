// Calls into the downloaded code. What it throws is written once, naming the
// class and method ("Studio.Dice.Entry.Awake threw std::runtime_error: ..."),
// the shell's status says the game stopped (a player run with --exit-on-error
// ends on it), and the exception goes on to the caller unchanged.
#pragma once

#include <string>

namespace kt {

// Inside a catch block only.
void ReportModuleException(const std::string& className, const std::string& methodName);

template <typename F>
decltype(auto) CallIntoModule(const std::string& className, const std::string& methodName, F&& call) {
  try {
    return call();
  } catch (...) {
    ReportModuleException(className, methodName);
    throw;
  }
}

}  // namespace kt
