// A module built against a changed public header (tests/CMakeLists.txt builds
// it over a copy of the headers with one type added): its static initialiser
// says so if the loader lets any of its code run.
#include "codehost/sdk/game_module.h"

namespace {
const bool kRan = [] {
  kt::Log::Info("abi module: its code ran");
  return true;
}();
}  // namespace

KT_GAME_MODULE("Abi.Changed", "1.0.0");
