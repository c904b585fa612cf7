// The player's terminal: log lines scroll, and the launcher's progress view
// (bar with percentage, count line, status line) stays below them.
//
// Interactive (a terminal): the progress block is redrawn in place whenever
// its text changes, and a log line erases it, prints, and draws it again.
// Plain (a pipe or file): log lines as they come, and a progress line only
// when the count line changes or the percentage passes another tenth, so a
// log file does not get one line per frame. Freeze() ends the progress view
// (the launcher is done): the last block stays on screen, later lines follow it.
//
// The texts are those of the launcher's own view: "{0:P2}" for the percentage,
// "{1}/{2}{3}" for the count line, the error text in place of both. Main
// thread only, like the log.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/engine/log.h"

namespace kt::tools {

class TerminalView {
 public:
  // `width`: columns of an interactive terminal (lines are cut to it); 0 asks the terminal.
  TerminalView(std::FILE* out, bool interactive, int width = 0);

  void Log(const LogEntry& entry);
  void Progress(float progress, int current, int total, const std::string& unit);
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
  bool active_ = false;   // the launcher's view is showing
  float progress_ = 0;
  std::string main_;      // percentage and count line, or the error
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
