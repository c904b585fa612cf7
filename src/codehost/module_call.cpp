// ReportModuleException; see module_call.h.
#include "codehost/module_call.h"

#include <exception>
#include <typeinfo>

#include "boot/core/shell_status.h"
#include "platform/engine/log.h"
#include "platform/engine/type_name.h"

namespace kt {

namespace {
thread_local std::exception_ptr g_told;
}  // namespace

void ReportModuleException(const std::string& className, const std::string& methodName) {
  std::exception_ptr now = std::current_exception();
  // A method that called a method that threw: the innermost one was named already.
  if (!now || now == g_told) return;
  g_told = now;
  std::string what;
  try {
    throw;
  } catch (const std::exception& e) {
    what = kt::DemangledName(typeid(e)) + ": " + e.what();
  } catch (...) {
    what = "an exception that is not a std::exception";
  }
  const std::string text = className + "." + methodName + " threw " + what;
  kt::Log::Write(kt::LogLevel::Exception, text);
  kt::Log::MarkCurrentReported();
  Kelto::Boot::ShellStatus::Stopped("game", text);
}

}  // namespace kt
