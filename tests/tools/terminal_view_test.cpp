// The player's terminal: progress in place below the log on a terminal, plain
// lines in tenths on a pipe.
#include "tools/lib/terminal_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
  // Block lines stay within the width, so the cursor arithmetic stays right:
  // an error (said once) is wrapped whole, progress lines are cut.
  view.Error(std::string(80, 'e'));
  EXPECT_EQ(out.Take(), "\r\x1b[3A\x1b[J" + std::string(59, 'e') + "\n" + std::string(21, 'e') + "\nDownload game.apk\n");
  view.Status(std::string(70, 's'));
  EXPECT_EQ(out.Take(), "\r\x1b[3A\x1b[J" + std::string(59, 'e') + "\n" + std::string(21, 'e') + "\n" + std::string(59, 's') + "\n");
  // Once frozen the block stays put: later lines go below it.
  view.Freeze();
  view.Log({LogLevel::Info, "ScriptsManager loaded! Init scene loader!"});
  EXPECT_EQ(out.Take(), "[info] ScriptsManager loaded! Init scene loader!\n");
}

TEST(TerminalView, SizesAndDurations) {
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"}, {999, "999 B"}, {1000, "1.0 kB"}, {12345, "12.3 kB"}, {999499, "999 kB"}, {5300000, "5.3 MB"}, {1200000000, "1.2 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(tools::FormatBytes(bytes), text) << bytes;
  const std::pair<double, const char*> durations[] = {
      {0, "0:00"}, {7.4, "0:07"}, {754, "12:34"}, {3723, "1:02:03"}, {-5, "0:00"}, {INFINITY, "0:00"}, {1e12, "99:59:59"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(tools::FormatDuration(seconds), text) << seconds;
}

TEST(TerminalView, RateOverTheLastSeconds) {
  tools::RateMeter m(3.0);
  EXPECT_EQ(m.Rate(), 0);
  m.Add(0, 0);
  EXPECT_EQ(m.Rate(), 0);  // one sample: no rate yet
  m.Add(1, 1000);
  EXPECT_DOUBLE_EQ(m.Rate(), 1000);
  m.Add(2, 1000);
  m.Add(10, 9000);  // the old samples fall out of the window
  m.Add(11, 12000);
  EXPECT_DOUBLE_EQ(m.Rate(), 3000);
}

TEST(TerminalView, TransfersShowBytesRateTimeLeftAndFiles) {
  Memory out;
  TerminalView view(out.file(), /*interactive=*/true, /*width=*/100);
  tools::Transfer t;
  t.files_total = 4;
  t.files_done = 1;
  t.bytes_done = 1000000;
  t.bytes_total = 4000000;
  t.rate = 500000;
  t.current = "coredatas/CodeLib.dll.file";
  view.Progress(0.3f, 0, 2, " package", t);
  // Bytes, not the launcher's fraction; 3 MB left at 500 kB/s is 6 seconds.
  EXPECT_EQ(out.Take(), Bar(7) + " 25.00%  1.0 MB / 4.0 MB  500 kB/s  0:06 left\nfiles 1/4  coredatas/CodeLib.dll.file\n");
  // A file begun whose length is not known: no total, so bytes and counts only (the bar holds).
  t.files_total = 5;
  t.unknown_lengths = 1;
  t.totals_known = false;
  view.Progress(0.3f, 0, 2, " package", t);
  EXPECT_EQ(out.Take(), "\r\x1b[2A\x1b[J" + Bar(7) + " 1.0 MB  500 kB/s\nfiles 1/5  coredatas/CodeLib.dll.file\n");
}

TEST(TerminalView, APercentageThatNeverStepsBackAndATotalThatNeverShrinks) {
  Memory out;
  TerminalView view(out.file(), /*interactive=*/false);
  struct Step {
    int files_done, files_total;
    std::uint64_t done, total;
    bool known;
    float launcher;
    const char* line;
  };
  // The data files are done before the bundles begin: no total yet, so no
  // percentage; then the total is known and the percentage only climbs, even
  // where a late file still makes the total grow.
  const Step steps[] = {
      {0, 3, 0, 3000, false, 0.0f, " 0 B  files 0/3"},
      {3, 3, 3000, 3000, false, 0.5f, " 3.0 kB  files 3/3"},
      {3, 7, 3000, 12000, true, 0.5f, " 25.00%  3.0 kB / 12.0 kB  files 3/7"},
      {6, 7, 11000, 11000, true, 0.9f, " 91.67%  11.0 kB / 12.0 kB  files 6/7"},  // the total is kept
      {6, 8, 11000, 14000, true, 0.9f, " 91.67%  11.0 kB / 14.0 kB  files 6/8"},  // the percentage is held
      {8, 8, 14000, 14000, true, 1.0f, " 100.00%  14.0 kB / 14.0 kB  files 8/8"},
  };
  float last = 0;
  for (const auto& st : steps) {
    tools::Transfer t;
    t.files_done = st.files_done;
    t.files_total = st.files_total;
    t.bytes_done = st.done;
    t.bytes_total = st.total;
    t.totals_known = st.known;
    view.Progress(st.launcher, 0, 2, " package", t);
    const std::string line = out.Take();
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(st.line), std::string::npos);
    if (st.known) {
      const float shown = std::stof(line.substr(33));
      EXPECT_GE(shown, last);
      last = shown;
    }
  }
}

TEST(TerminalView, DownloadSummaryLine) {
  using tools::DownloadCounts;
  const struct {
    DownloadCounts counts;
    const char* line;
  } cases[] = {
      {{200, 3, 0, 82600000, 20.1, 0, 12}, "Downloaded 200 data files and 3 bundles, 82.6 MB in 20.1 s (4.1 MB/s); 0 failed; 12 from the cache"},
      {{1, 0, 1, 0, 0, 1, 0}, "Downloaded 1 data file, 0 B in 0.0 s; 1 failed; 0 from the cache"},
      {{0, 1, 2, 5000, 0.5, 0, 2}, "Downloaded 1 bundle, 5.0 kB in 0.5 s (10.0 kB/s); 0 failed; 2 from the cache"},
      // Only the bundle manifest and its signature came: nothing was downloaded.
      {{0, 0, 2, 795, 0.2, 0, 7}, "Nothing to download: 7 files up to date or from the cache; the bundle manifest checked (795 B) in 0.2 s; 0 failed"},
      {{0, 0, 0, 0, 0.0, 1, 1}, "Nothing to download: 1 file up to date or from the cache; nothing fetched; 1 failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::DownloadSummary(c.counts), c.line);
}

TEST(TerminalView, EveryByteHereButTheLauncherNotDoneIsNotAHundred) {
  Memory out;
  TerminalView view(out.file(), /*interactive=*/true, /*width=*/100);
  tools::Transfer t;
  t.files_total = t.files_done = 2;
  t.bytes_done = t.bytes_total = 2000;
  view.Progress(0.5f, 1, 2, " package", t);
  EXPECT_EQ(out.Take(), Bar(29) + " 99.90%  2.0 kB / 2.0 kB\nfiles 2/2\n");
  view.Progress(1.0f, 2, 2, " package", t);
  EXPECT_EQ(out.Take(), "\r\x1b[2A\x1b[J" + Bar(30) + " 100.00%  2.0 kB / 2.0 kB\nfiles 2/2\n");
}

TEST(TerminalView, PlainTransferLinesAndTheLogFilter) {
  Memory out;
  TerminalView view(out.file(), /*interactive=*/false);
  view.SetMinLevel(LogLevel::Warning);
  view.SetMaxLine(20);
  view.Log({LogLevel::Info, "hidden"});
  view.Log({LogLevel::Error, "short"});
  view.Log({LogLevel::Warning, std::string(100, 'w')});
  tools::Transfer t;
  t.files_total = 3;
  t.bytes_total = 3000;
  view.Progress(0, 0, 2, " package", t);
  t.bytes_done = 200;
  view.Progress(0.1f, 0, 2, " package", t);  // 6.67 %: same tenth, same files: no line
  t.files_done = 1;
  t.bytes_done = 1000;
  t.current = "common";
  view.Progress(0.2f, 0, 2, " package", t);
  EXPECT_EQ(out.Take(), "[error] short\n[warning] " + std::string(10, 'w') + " ... (90 more characters; -v shows whole lines)\n" +
                            Bar(0) + " 0.00%  0 B / 3.0 kB  files 0/3\n" + Bar(10) + " 33.33%  1.0 kB / 3.0 kB  files 1/3  common\n");
}

}  // namespace
}  // namespace kt
