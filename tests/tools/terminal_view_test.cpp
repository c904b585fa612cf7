// The player's terminal: progress in place below the log on a terminal, plain
// lines in tenths on a pipe.
#include "tools/lib/terminal_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace kt {
namespace {

using tools::TerminalView;

class Memory {
 public:
  Memory() : file_(open_memstream(&data_, &size_)) {}
  ~Memory() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string Take() {
    std::fflush(file_);
    std::string out(data_, size_);
    std::rewind(file_);
    size_ = 0;
    return out;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

std::string Bar(int full) { return "[" + std::string(full, '#') + std::string(30 - full, '-') + "]"; }

TEST(TerminalView, ProgressBarCells) {
  EXPECT_EQ(tools::ProgressBar(0, 4), "[----]");
  EXPECT_EQ(tools::ProgressBar(0.5f, 4), "[##--]");
  EXPECT_EQ(tools::ProgressBar(0.74f, 4), "[##--]");
  EXPECT_EQ(tools::ProgressBar(1, 4), "[####]");
  EXPECT_EQ(tools::ProgressBar(3, 4), "[####]");
  EXPECT_EQ(tools::ProgressBar(-1, 4), "[----]");
  EXPECT_EQ(tools::ProgressBar(std::nanf(""), 4), "[----]");
}

TEST(TerminalView, PlainLinesOnlyWhenTheCountOrTheTenthChanges) {
  Memory out;
  TerminalView view(out.file(), /*interactive=*/false);
  view.Log({LogLevel::Info, "Download count: 3"});
  view.Progress(0, 0, 2, " package");
  view.Progress(0.04f, 0, 2, " package");  // same tenth, same count: nothing
  view.Progress(0.5f, 1, 2, " package");
  view.Status("Download game.apk");
  view.Status("Download game.apk");
  view.Error("Could not connect to server. Try again");
  view.Log({LogLevel::Warning, "two\nlines"});
  EXPECT_EQ(out.Take(), "[info] Download count: 3\n" + Bar(0) + " 0.00%  0/2 package\n" + Bar(15) +
                            " 50.00%  1/2 package\n"
                            "Download game.apk\n"
                            "Could not connect to server. Try again\n"
                            "[warning] two\nlines\n");
}

TEST(TerminalView, InteractiveBlockIsRedrawnBelowEachLogLine) {
  Memory out;
  TerminalView view(out.file(), /*interactive=*/true, /*width=*/60);
  view.Progress(0.5f, 1, 2, " package");
  EXPECT_EQ(out.Take(), Bar(15) + " 50.00%\n1/2 package\n");
  view.Progress(0.5f, 1, 2, " package");
  EXPECT_EQ(out.Take(), "");  // unchanged: not drawn again
  view.Status("Download game.apk");
  EXPECT_EQ(out.Take(), "\r\x1b[2A\x1b[J" + Bar(15) + " 50.00%\n1/2 package\nDownload game.apk\n");
  // A log line takes the block's place and the block follows it, whole even when it is long.
  std::string longer(100, 'x');
  view.Log({LogLevel::Info, longer});
  EXPECT_EQ(out.Take(), "\r\x1b[3A\x1b[J[info] " + longer + "\n" + Bar(15) + " 50.00%\n1/2 package\nDownload game.apk\n");
  // Block lines are cut to the width, so the cursor arithmetic stays right.
  view.Error(std::string(80, 'e'));
  EXPECT_EQ(out.Take(), "\r\x1b[3A\x1b[J" + (Bar(15) + " " + std::string(80, 'e')).substr(0, 59) + "\nDownload game.apk\n");
  // Once frozen the block stays put: later lines go below it.
  view.Freeze();
  view.Log({LogLevel::Info, "ScriptsManager loaded! Init scene loader!"});
  EXPECT_EQ(out.Take(), "[info] ScriptsManager loaded! Init scene loader!\n");
}

}  // namespace
}  // namespace kt
