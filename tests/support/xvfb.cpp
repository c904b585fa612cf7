#include "support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kt::test {
namespace {

struct Server {
  pid_t pid = -1;
  std::string display, why;
  Server() {
    std::string xvfb;
    for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
      if (std::filesystem::exists(p)) xvfb = p;
    if (xvfb.empty()) {
      why = "Xvfb is not installed (Debian package xvfb)";
      return;
    }
    // Xvfb writes the display number it took to the descriptor given.
    int fds[2];
    if (::pipe(fds) != 0) {
      why = "no pipe";
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execl(xvfb.c_str(), xvfb.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "2560x1440x24", "-nolisten",
              "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    ::close(fds[0]);
    if (number.empty()) {
      why = "Xvfb did not start";
      return;
    }
    display = ":" + number;
  }
  ~Server() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

std::string SharedXvfb(std::string* why) {
  static Server server;
  if (why) *why = server.why;
  return server.display;
}

}  // namespace kt::test
