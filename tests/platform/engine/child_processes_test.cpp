// Child processes the engine starts: the desktop opener behind OpenURL and the
// exit reports, reaped by the frame loop without waiting in a frame.
#include "platform/engine/child_processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class ChildProcessesTest : public test::EngineTest {
 protected:
  // Real frames until every child is reaped (bounded: about 10 s).
  bool StepUntilReaped() {
    // Children are reaped by the frame loop, so waiting without Step would never bring the count
    // down. The short sleep gives the child processes real time to finish.
    for (int i = 0; i < 2000 && ChildProcesses::Running() > 0; ++i) {
      Step();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ChildProcesses::Running() == 0;
  }
  static bool NoChildLeft() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while a child still runs and a process id for one that has
    // ended but was not reaped. -1 with ECHILD means that no child exists. The call would itself
    // reap a finished child, so it belongs after StepUntilReaped.
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
  }
};

TEST_F(ChildProcessesTest, OpenUrlRunsTheDesktopOpenerAndLeavesNoZombie) {
  test::TempDir bin;
  auto got = bin / "got";
  {
    std::ofstream opener(bin / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << got.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
  LogCapture log;
  // The space, the semicolon and the $(...) would be split or run by a shell. Finding the text
  // unchanged in the file shows that it arrived as one plain argument.
  const std::string url = "https://example.test/a b;$(touch pwned)";
  for (int i = 0; i < 3; ++i) Application::OpenURL(url);
  EXPECT_TRUE(StepUntilReaped());
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_TRUE(NoChildLeft());
  std::ifstream in(got);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, url + "\n" + url + "\n" + url + "\n");
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(ChildProcessesTest, ExitIsReportedOnceAndFailuresToStartAtOnce) {
  std::vector<std::string> seen;
  auto report = [&](const ChildExit& e) { seen.push_back(e.Describe()); };
  EXPECT_GT(ChildProcesses::Spawn({"/bin/sh", "-c", "exit 0"}, report), 0);
  EXPECT_GT(ChildProcesses::Spawn({"/bin/sh", "-c", "exit 4"}, report), 0);
  // The shell expands $$ to its own process id, so it ends by signal 9 instead of an exit code.
  EXPECT_GT(ChildProcesses::Spawn({"/bin/sh", "-c", "kill -9 $$"}, report), 0);
  std::string why;
  // A program that cannot start returns 0 and fills in the reason; its report is not called, so
  // three entries are expected below.
  EXPECT_EQ(ChildProcesses::Spawn({"/nonexistent/program"}, report, &why), 0);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(ChildProcesses::Spawn({}, report, &why), 0);
  EXPECT_TRUE(StepUntilReaped());
  // Children may end in any order, so the reports are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"exit code 0", "exit code 4", "signal 9"}));
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace kt
