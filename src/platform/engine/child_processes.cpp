/*
 * Starts programs with posix_spawnp and lists the running ones with their exit callbacks. The
 * first successful start registers a single poll hook, which from then on asks about every listed
 * child without blocking. A child that has ended leaves the list before its callback runs. Nothing
 * here is locked, so starting and reaping belong on one thread.
 */
#include "platform/engine/child_processes.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/engine/frame_hooks.h"
#include "platform/engine/log.h"

extern char** environ;

namespace kt {
namespace {

struct Child {
  pid_t pid;
  std::function<void(const ChildExit&)> on_exit;
};

struct State {
  std::vector<Child> children;
  FrameHooks::Id hook = 0;
};

State& state() {
  static State* s = new State();  // children may still run while statics go
  return *s;
}

}  // namespace

std::string ChildExit::Describe() const {
  if (exited) return "exit code " + std::to_string(code);
  return signal ? "signal " + std::to_string(signal) : "an unknown status";
}

int ChildProcesses::Spawn(const std::vector<std::string>& argv, std::function<void(const ChildExit&)> on_exit,
                          std::string* error) {
  if (argv.empty() || argv.front().empty()) {
    if (error) *error = "no program given";
    return 0;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The array holds pointers into argv's own strings and must end with a null pointer.
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return 0;
  }
  auto& s = state();
  s.children.push_back({pid, std::move(on_exit)});
  if (!s.hook) s.hook = FrameHooks::AddPoll([] { Reap(); });
  return pid;
}

int ChildProcesses::Running() { return static_cast<int>(state().children.size()); }

void ChildProcesses::Reap() {
  auto& list = state().children;
  for (size_t i = 0; i < list.size();) {
    int status = 0;
    pid_t r = waitpid(list[i].pid, &status, WNOHANG);
    // Zero means the child still runs; after an interrupted call it stays listed for the next
    // poll.
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ++i;
      continue;
    }
    Child done = std::move(list[i]);
    // Erasing moves the next child to index i, so i is not advanced: if B of A, B, C ended, C is
    // now at index 1 and comes next.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (!done.on_exit) continue;
    ChildExit e;
    e.pid = done.pid;
    if (r < 0) {
      // Reaped by someone else (a SIGCHLD handler of the host): the status is lost.
      e.exited = false;
    } else if (WIFEXITED(status)) {
      e.exited = true;
      e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      e.signal = WTERMSIG(status);
    }
    // The callback may spawn again; `list` may grow under us, the index stays right.
    CallLogged([&] { done.on_exit(e); }, "in a child process's exit handler");
  }
}

}  // namespace kt
