#include "support/xvfb.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kt::test {
namespace {

bool WaitExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

Xvfb::Xvfb(int width, int height) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execl(xvfb, xvfb, "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
  ::close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  if (!WaitExit(pid_, std::chrono::seconds(5), &status)) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

bool Xvfb::Click(int x, int y) const {
  static void* x11 = ::dlopen("libX11.so.6", RTLD_NOW);
  static void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW);
  if (!x11 || !xtst) return false;
  auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<int (*)(void*)>(::dlsym(x11, "XCloseDisplay"));
  auto flush = reinterpret_cast<int (*)(void*)>(::dlsym(x11, "XFlush"));
  auto motion = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(::dlsym(xtst, "XTestFakeMotionEvent"));
  auto button = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst, "XTestFakeButtonEvent"));
  if (!open || !close || !flush || !motion || !button) return false;
  void* d = open(display_.c_str());
  if (!d) return false;
  motion(d, -1, x, y, 0);
  button(d, 1, 1, 30);
  button(d, 1, 0, 60);
  flush(d);
  close(d);
  return true;
}

bool Xvfb::Screenshot(const std::filesystem::path& png) const {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("import", "import", "-display", display_.c_str(), "-window", "root", png.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (!WaitExit(pid, std::chrono::seconds(20), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(png);
}

void PrepareWebKitSandbox() {
  static const bool usable =
      ::system("bwrap --unshare-all --die-with-parent --ro-bind / / true >/dev/null 2>&1") == 0;
  if (usable) return;
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  std::printf("note: bubblewrap cannot make its namespaces here, so WebKit's web-process sandbox is off for this test\n");
}

}  // namespace kt::test
