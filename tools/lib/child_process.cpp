/*
 * Starts the child, then alternates between a non-blocking waitpid and reading the pipe until
 * waitpid stops the loop. Both happen in the same loop because a child that fills an unread pipe
 * would block and never exit. That loop also compares a steady clock with the deadline and sends
 * the signals. Afterwards the rest of the pipe is drained and the wait status becomes the exit
 * code.
 */
#include "tools/lib/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kt::tools {

ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds deadline, bool capture) {
  if (argv.empty()) throw std::runtime_error("no program to run");
  // These pointers borrow the strings in argv, which outlive the spawn; the list must end with a
  // null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  }
  // Only the standard streams go over: an inherited listening socket (a game
  // server's, say) would keep its port taken after the parent closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // posix_spawn returns its error instead of setting errno, and takes args[0] as a path without
  // searching PATH.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read would never report end of file. O_NONBLOCK
  // ends the read loops once the pipe is empty, so they cannot block past the deadline.
  if (capture) {
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  }
  if (rc != 0) {
    if (capture) ::close(fds[0]);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
  }

  ChildResult result;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + deadline;
  auto kill_at = Clock::time_point::max();
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    auto now = Clock::now();
    if (!result.timed_out && now >= end) {
      result.timed_out = true;
      ::kill(pid, SIGTERM);
      // With a deadline of 2000 ms, SIGTERM goes out at about 2 s and SIGKILL at about 7 s.
      kill_at = now + std::chrono::seconds(5);
    } else if (result.timed_out && now >= kill_at) {
      ::kill(pid, SIGKILL);
      kill_at = Clock::time_point::max();
    }
    if (capture && fds[0] >= 0) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
        // Zero means that no write end is open any more. The child may still be running, so later
        // turns sleep instead of polling.
        if (n == 0) {
          ::close(fds[0]);
          fds[0] = -1;
        }
      }
    } else {
      ::usleep(20000);
    }
  }
  if (capture && fds[0] >= 0) {
    // What the child wrote just before it ended (grandchildren holding the pipe
    // are not waited for).
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace kt::tools
