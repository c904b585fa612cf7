// The player's terminal: log lines scroll, and the launcher's progress view
// stays below them, in the form people know from download tools:
//
//   [##########--------------------]  34.20%  1.2 MB / 3.5 MB  850 kB/s  0:03 left
//   files 3/7  scene_lobby
//   Download game.apk                       (the launcher's status line)
//
// Bytes, rate, time left, files and the current file come from a Transfer the
// player measures; without one (total files 0) the block shows the launcher's
// own texts: "{0:P2}" and the count line "{1}/{2}{3}". The percentage is of
// bytes over the run's total, which only grows (sizes from the manifest come
// first), so the percentage never steps back; it stays below 100 % until every
// file is done. Until every file's size is known there is no total: bytes and
// counts only.
//
// Interactive (a terminal): the block is redrawn in place whenever its text
// changes, and a log line erases it, prints, and draws it again. Plain (a pipe
// or file): log lines as they come, and one progress line when the file count
// changes or the percentage passes another tenth. Freeze() ends the progress
// view (the launcher is done): the last block stays on screen, later lines
// follow it.
//
// Log lines longer than `max_line` are cut with a note of how much was left out
// (0: never cut). Main thread only, like the log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/log.h"

namespace kt::tools {

struct Transfer {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;  // announced lengths of the files begun so far
  int unknown_lengths = 0;        // files begun whose length is not known yet
  int files_done = 0;
  int files_total = 0;            // 0: no transfer measured
  double rate = 0;                // bytes per second; 0: not known yet
  std::string current;            // the file being fetched
  // Every file of the run has begun or has a size from the manifest: only then
  // is there a total, and a percentage, to show.
  bool totals_known = true;
};

// What the content phase fetched: the data files and bundles, and the
// requests that only checked (the bundle manifest and its signature).
struct DownloadCounts {
  int data_files = 0;
  int bundles = 0;
  int checks = 0;
  std::uint64_t bytes = 0;  // of every request, the checks included
  double seconds = 0;
  int failed = 0;
  int from_cache = 0;  // data files already up to date, and bundles taken from the cache
};
// "Downloaded 3 data files and 4 bundles, 900 kB in 0.2 s (4.9 MB/s); 0 failed; 0 from the cache",
// or, with no content fetched, "Nothing to download: 7 files up to date or from the cache; the
// bundle manifest checked (795 B) in 0.2 s; 0 failed"
std::string DownloadSummary(const DownloadCounts& c);

// Bytes per second over the last few seconds of samples.
class RateMeter {
 public:
  explicit RateMeter(double window_seconds = 3.0) : window_(window_seconds) {}
  void Add(double seconds, std::uint64_t bytes);
  double Rate() const;

 private:
  double window_;
  std::deque<std::pair<double, std::uint64_t>> samples_;
};

// "0 B", "950 B", "12.3 kB", "4.5 MB", "1.2 GB" (powers of 1000).
std::string FormatBytes(std::uint64_t bytes);
// "0:07", "12:34", "1:02:03".
std::string FormatDuration(double seconds);

class TerminalView {
 public:
  // `width`: columns of an interactive terminal (block lines are cut to it); 0 asks the terminal.
  TerminalView(std::FILE* out, bool interactive, int width = 0);

  void SetMinLevel(LogLevel level) { min_level_ = level; }
  void SetMaxLine(size_t chars) { max_line_ = chars; }

  void Log(const LogEntry& entry);
  void Progress(float progress, int current, int total, const std::string& unit, const Transfer& transfer = {});
  void Status(const std::string& status);
  void Error(const std::string& error);
  void Freeze();
  // Prints a line of the player's own (not a log entry).
  void Line(const std::string& text);

  bool active() const { return active_; }

 private:
  std::vector<std::string> Block() const;
  void Draw();
  void Erase();
  std::string Cut(const std::string& line) const;

  std::FILE* out_;
  bool interactive_;
  int width_;
  LogLevel min_level_ = LogLevel::Info;
  size_t max_line_ = 0;
  bool active_ = false;   // the launcher's view is showing
  float progress_ = 0;
  // Of the run being shown: the percentage never steps back, the total never shrinks.
  float shown_progress_ = 0;
  std::uint64_t shown_total_ = 0;
  std::string main_;      // the progress lines, or the error
  bool error_ = false;    // main_ holds an error
  std::string status_;
  int drawn_ = 0;         // lines of the block on screen
  std::vector<std::string> last_block_;
  // plain mode: what was printed last
  std::string last_count_;
  int last_tenth_ = -1;
};

// "[#####-----]" of `cells` cells.
std::string ProgressBar(float progress, int cells);

}  // namespace kt::tools
