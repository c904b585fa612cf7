// The real window under a real X server: a private Xvfb, `kt demo
// --window` with the example content, and a click injected through the XTest
// extension on the lobby's Ceme button, which the downloaded example module
// must receive; on the GPU, drawing nothing while the lobby rests.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_fixture.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts a program with its output in `log` and `env` added; returns its pid.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits up to `timeout` for the process to end; its exit code, or -1.
int WaitFor(pid_t pid, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  if (WaitFor(pid, std::chrono::seconds(5)) == -1) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

bool WaitForText(const fs::path& log, const std::string& text, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (Slurp(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(WindowUnderXvfb, AClickOnALobbyButtonReachesTheDownloadedModule) {
  kt::test::Xvfb server(1280, 720);
  if (!server.available()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
  const fs::path kt_tool = fs::path(KT_BINARY_DIR) / "tools/kt";
  ASSERT_TRUE(fs::exists(kt_tool)) << kt_tool;
  kt::test::TempDir dir;
  const std::string display = server.display();

  kt::test::PrepareWebKitSandbox();
  const fs::path log = dir / "demo.log";
  pid_t demo = Spawn({kt_tool.string(), "demo", "--window", "--size", "1280x720", "--linger", "6", "--timeout", "90",
                      "--screenshot", (dir / "lobby.png").string()},
                     // X and the message bus, loaded by SDL, keep a few blocks to the end; leaks of the
                     // player itself are checked by the headless player tests.
                     log, {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"});
  const bool lobby = WaitForText(log, "ktshell: scene scene_lobby loaded", std::chrono::seconds(90));
  bool clicked = false, received = false;
  if (lobby) {
    // The Ceme button sits 210 units below the middle of a 1280 x 720 lobby:
    // (640, 570) from the top-left corner of the screen, where the window is.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clicked = server.Click(640, 570);
    received = WaitForText(log, "[Example] LobbyController.OnNotification TableCeme@click", std::chrono::seconds(10));
  }
  const int code = lobby ? WaitFor(demo, std::chrono::seconds(120)) : -1;
  if (code == -1) Stop(demo);

  const std::string out = Slurp(log);
  ASSERT_TRUE(lobby) << out;
  EXPECT_TRUE(clicked) << "could not reach the X server at " << display;
  EXPECT_TRUE(received) << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("ktshell: window frames drawn in"), std::string::npos) << out;
  EXPECT_NE(out.find("render: drawing on the GPU"), std::string::npos) << out;
  // At rest in the lobby nothing is drawn: over the six seconds there, most
  // frames of the two lobby runs stand (the casino-war table after them plays
  // and draws). The lines read "...; N drawn, M at rest (gpu)", one a run.
  std::vector<std::pair<long long, long long>> runs;
  for (size_t at = out.find("ktshell: window frames drawn in"); at != std::string::npos;
       at = out.find("ktshell: window frames drawn in", at + 1)) {
    long long d = 0, r = 0;
    const size_t semi = out.find("; ", at);
    if (semi != std::string::npos && std::sscanf(out.c_str() + semi, "; %lld drawn, %lld at rest", &d, &r) == 2)
      runs.emplace_back(d, r);
  }
  ASSERT_GE(runs.size(), 2u) << out;
  for (int i = 0; i < 2; ++i) EXPECT_GT(runs[i].second, 3 * runs[i].first) << "lobby run " << i + 1 << "\n" << out;
  EXPECT_TRUE(fs::exists(dir / "lobby.png"));
}

}  // namespace
