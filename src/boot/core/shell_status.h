// Where the cold-start road stopped for good: the boot check passed no server,
// the preload scene could not load the game's code or find its entry class.
// After such a stop nothing moves on until a person acts or the shell restarts,
// so a player that nobody watches (a test, a build machine) ends on it.
//
// Raised on the main thread, after the shell's own log lines for the failure.
// The reason is a short text for a status line; it never holds a key or token.
#pragma once

#include <string>

#include "platform/engine/event.h"
#pragma GCC visibility push(default)

namespace Kelto::Boot {

class ShellStatus {
 public:
  // (stage, reason): stage "boot", "launcher" or "preload".
  using OnStoppedDelegate = kt::Event<void(const std::string& stage, const std::string& reason)>;
  static OnStoppedDelegate& OnStopped();
  static void Stopped(const std::string& stage, const std::string& reason) { OnStopped().Raise(stage, reason); }
};

}  // namespace Kelto::Boot
#pragma GCC visibility pop
