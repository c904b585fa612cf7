// Runs a program as a child process (posix_spawn, never through a shell) and
// waits for it with a deadline: SIGTERM when the deadline passes, SIGKILL when
// it still runs a few seconds later, so a wait never hangs. The child inherits
// stdout and stderr unless its output is captured (both streams into one pipe,
// read while waiting), and no other descriptor.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kt::tools {

struct ChildResult {
  int exit_code = -1;   // the exit status, or 128 + signal when a signal ended it
  bool timed_out = false;
  std::string output;   // captured stdout and stderr, when asked for
};

// Throws std::runtime_error when the program cannot be started.
ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds deadline, bool capture = false);

}  // namespace kt::tools
