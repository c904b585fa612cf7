// Programs the engine hands work to (the desktop's URL opener, the package
// installer): started without a shell and reaped without blocking a frame.
//
// Guarantees: Spawn returns as soon as the program runs; its end is noticed by
// a frame hook (waitpid with WNOHANG on the children started here, never on
// anyone else's), so no child is left a zombie while frames run and no frame
// waits for one. `on_exit` runs on the main thread, once, in the first poll
// after the child ended; what it throws is logged like any hook's exception.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kt {

struct ChildExit {
  int pid = 0;
  bool exited = false;  // true: normal exit with `code`; false: ended by `signal`
  int code = 0;
  int signal = 0;
  bool Succeeded() const { return exited && code == 0; }
  // "exit code 3", "signal 9".
  std::string Describe() const;
};

class ChildProcesses {
 public:
  // Starts argv[0] (searched on PATH) with the other entries as its arguments.
  // Returns the child's pid, or 0 when it could not be started (`error` says why).
  static int Spawn(const std::vector<std::string>& argv, std::function<void(const ChildExit&)> on_exit = {},
                   std::string* error = nullptr);
  // Children started here that have not been reaped yet.
  static int Running();
  // Reaps the children that ended; the frame hook calls it every frame, tools
  // without a frame loop may call it themselves.
  static void Reap();
};

}  // namespace kt
