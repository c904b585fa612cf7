// The clipboard in a game window is the desktop's: xclip, another X client,
// reads what the game copied and the game reads what xclip copied. Headless it
// stays inside the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop.h"
#include "platform/device/device.h"
#include "platform/render/window.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

// Runs xclip with `args`, `input` on its standard input, while the window
// answers the X server; its output, or nullopt when it did not end in time.
std::optional<std::string> Xclip(render::Window& window, const std::vector<std::string>& args, const std::string& input,
                                 const std::filesystem::path& dir) {
  const auto in = dir / "in", out = dir / "out";
  std::ofstream(in) << input;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(in.c_str(), O_RDONLY), 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    std::vector<char*> argv{const_cast<char*>("xclip")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("xclip", argv.data());
    ::_exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    window.PumpEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream o(out);
  std::stringstream ss;
  ss << o.rdbuf();
  return ss.str();
}

TEST(ClipboardInAWindow, TheGameAndOtherProgramsShareTheDesktopsClipboard) {
  if (!test::Desktop().available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  if (::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is not installed (Debian package xclip)";
  test::TempDir dir;
  Clipboard::ResetForTests();
  std::string why;
  auto window = render::Window::Open(320, 200, "clipboard test", &why);
  ASSERT_TRUE(window) << why;
  ASSERT_TRUE(Clipboard::IsSystem());

  // Another X client sees a change of owner only once the server has it: a few tries.
  auto paste = [&] {
    std::optional<std::string> got;
    for (int i = 0; i < 20 && !got; ++i) {
      window->PumpEvents();
      got = Xclip(*window, {"-o", "-selection", "clipboard"}, "", dir.path());
    }
    return got;
  };
  const std::string promo = "Kode promo: ÄBC-100 \xF0\x9F\x8E\xB2";
  Clipboard::SetText(promo);
  EXPECT_EQ(paste(), promo);

  // xclip keeps serving its text from the background until another copy takes it over.
  ASSERT_TRUE(Xclip(*window, {"-i", "-selection", "clipboard"}, "from the desktop", dir.path()));
  for (int i = 0; i < 200 && Clipboard::GetText() != "from the desktop"; ++i) {
    window->PumpEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Clipboard::GetText(), "from the desktop");
  Clipboard::SetText("taken back");
  EXPECT_EQ(paste(), "taken back");

  window.reset();
  EXPECT_FALSE(Clipboard::IsSystem());
  Clipboard::SetText("inside");
  EXPECT_EQ(Clipboard::GetText(), "inside");
}

}  // namespace
}  // namespace kt
