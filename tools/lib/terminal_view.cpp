#include "tools/lib/terminal_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/culture/format.h"

namespace kt::tools {

namespace {

constexpr int kBarCells = 30;

// The result has at least one element, even for an empty text; Block and Progress rely on that
// when they take element 0.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string LogLine(const LogEntry& e) {
  std::string line = "[";
  line.append(ToString(e.level)).append("] ").append(e.text);
  return line;
}

// The launcher view's main text for a progress event.
std::string MainText(float progress, int current, int total, const std::string& unit) {
  return total <= 0 ? FormatString("{0:P2}", static_cast<double>(progress))
                    : FormatString("{0:P2}\n{1}/{2}{3}", static_cast<double>(progress), current, total, unit);
}

// Turns byte counts into the fraction to show, and gives 1 only when the files are done and the
// launcher's own progress has reached 1. Files of unknown length count with the mean of the known
// ones: 3 known files of 3000 bytes together and 1 unknown make an estimate of 4000, so 1000 bytes
// done show as 0.25.
float Shown(float progress, const Transfer& t) {
  if (t.files_total <= 0) return progress;
  if (t.files_done >= t.files_total && progress >= 1) return 1;
  const int known = t.files_total - t.unknown_lengths;
  // No length to estimate from, so the launcher's progress is used, held just below done.
  if (known <= 0 || t.bytes_total == 0) return std::min(progress, 0.999f);
  double mean = static_cast<double>(t.bytes_total) / known;
  double estimate = static_cast<double>(t.bytes_total) + mean * t.unknown_lengths;
  double f = std::min(1.0, static_cast<double>(t.bytes_done) / estimate);
  // The launcher may still begin files (bundles after the data): not done yet.
  if (t.files_done < t.files_total || progress < 1) f = std::min(f, 0.999);
  return static_cast<float>(f);
}

// "34.20%  1.2 MB / 3.5 MB  850 kB/s  0:03 left", or without a known total
// "1.2 MB  850 kB/s".
std::string BytesText(float shown, const Transfer& t) {
  if (!t.totals_known) {
    std::string line = FormatBytes(t.bytes_done);
    if (t.rate > 0) line += "  " + FormatBytes(static_cast<std::uint64_t>(t.rate)) + "/s";
    return line;
  }
  std::string line = FormatString("{0:P2}", static_cast<double>(shown));
  line += "  " + FormatBytes(t.bytes_done);
  if (t.bytes_total > 0) line += " / " + FormatBytes(std::max(t.bytes_total, t.bytes_done)) + (t.unknown_lengths > 0 ? "+" : "");
  if (t.rate > 0) {
    line += "  " + FormatBytes(static_cast<std::uint64_t>(t.rate)) + "/s";
    if (t.bytes_total > t.bytes_done && t.unknown_lengths == 0) line += "  " + FormatDuration(static_cast<double>(t.bytes_total - t.bytes_done) / t.rate) + " left";
  }
  return line;
}

std::string FilesText(const Transfer& t) {
  std::string line = "files " + std::to_string(std::min(t.files_done, t.files_total)) + "/" + std::to_string(t.files_total);
  if (!t.current.empty() && t.files_done < t.files_total) line += "  " + t.current;
  return line;
}

}  // namespace

namespace {
std::string Count(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }
}  // namespace

std::string DownloadSummary(const DownloadCounts& c) {
  char time[32], rate[48] = "";
  std::snprintf(time, sizeof time, "%.1f s", std::max(c.seconds, 0.0));
  if (c.seconds > 0)
    std::snprintf(rate, sizeof rate, " (%s/s)", FormatBytes(static_cast<std::uint64_t>(static_cast<double>(c.bytes) / c.seconds)).c_str());
  if (c.data_files == 0 && c.bundles == 0)
    return "Nothing to download: " + Count(c.from_cache, "file", "files") + " up to date or from the cache; " +
           (c.checks > 0 ? "the bundle manifest checked (" + FormatBytes(c.bytes) + ") in " + time
                         : std::string("nothing fetched")) +
           "; " + std::to_string(c.failed) + " failed";
  std::string what;
  if (c.data_files > 0) what = Count(c.data_files, "data file", "data files");
  if (c.bundles > 0) what += (what.empty() ? "" : " and ") + Count(c.bundles, "bundle", "bundles");
  return "Downloaded " + what + ", " + FormatBytes(c.bytes) + " in " + time + rate + "; " + std::to_string(c.failed) +
         " failed; " + std::to_string(c.from_cache) + " from the cache";
}

void RateMeter::Add(double seconds, std::uint64_t bytes) {
  // Old samples leave the window, but two stay, so Rate still has a span to measure after a long
  // pause.
  samples_.emplace_back(seconds, bytes);
  while (samples_.size() > 2 && samples_.front().first < seconds - window_) samples_.pop_front();
}

double RateMeter::Rate() const {
  if (samples_.size() < 2) return 0;
  double dt = samples_.back().first - samples_.front().first;
  // The counts are unsigned, so a count that went back would wrap to a huge rate; it reads as 0
  // instead.
  if (dt <= 0 || samples_.back().second < samples_.front().second) return 0;
  return static_cast<double>(samples_.back().second - samples_.front().second) / dt;
}

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int unit = -1;
  // Values below 1000 have returned already, so this runs at least once and the unit index is
  // valid. 1234567 becomes "1.2 MB"; from TB on the number just grows.
  while (v >= 1000 && unit < 3) {
    v /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, v < 100 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  // The cap is 99:59:59, which keeps the rounding in range and the text within its buffer.
  // Negative, infinite and NaN input give "0:00", and 3725 gives "1:02:05".
  long s = std::isfinite(seconds) && seconds > 0 ? std::lround(std::min(seconds, 359999.0)) : 0;
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

std::string ProgressBar(float progress, int cells) {
  float p = std::isfinite(progress) ? std::clamp(progress, 0.0f, 1.0f) : 0.0f;
  // The small addition makes up for float products that land just under a whole cell. 0.342 of 30
  // cells is 10.26, so 10 are filled.
  int full = static_cast<int>(std::floor(p * static_cast<float>(cells) + 1e-4f));
  std::string bar = "[";
  bar.append(static_cast<size_t>(full), '#').append(static_cast<size_t>(cells - full), '-').push_back(']');
  return bar;
}

TerminalView::TerminalView(std::FILE* out, bool interactive, int width)
    : out_(out), interactive_(interactive), width_(width) {
  // A width given by the caller is kept; otherwise the terminal is asked, with 80 columns as the
  // fallback.
  if (interactive_ && width_ <= 0) {
    winsize ws{};
    width_ = ::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  }
}

std::string TerminalView::Cut(const std::string& line) const {
  // A line that wraps would throw the cursor arithmetic off by one.
  if (!interactive_ || width_ <= 1 || static_cast<int>(line.size()) < width_) return line;
  return line.substr(0, static_cast<size_t>(width_ - 1));
}

std::vector<std::string> TerminalView::Block() const {
  std::vector<std::string> lines;
  if (error_) {
    // Said once, so shown whole: wrapped to the width rather than cut.
    const size_t cells = interactive_ && width_ > 1 ? static_cast<size_t>(width_ - 1) : std::string::npos;
    for (const auto& line : SplitLines(main_))
      for (size_t at = 0; at == 0 || at < line.size(); at += cells) lines.push_back(line.substr(at, cells));
  } else {
    lines = SplitLines(main_);
    lines[0] = ProgressBar(progress_, kBarCells) + " " + lines[0];
  }
  if (!status_.empty()) lines.push_back(status_);
  return lines;
}

void TerminalView::Erase() {
  // With no rows drawn the escape must not be sent: terminals take a move up by 0 as a move by 1,
  // which would wipe a line above.
  if (!interactive_ || drawn_ == 0) return;
  // To the start of the block, then clear everything below.
  std::fprintf(out_, "\r\x1b[%dA\x1b[J", drawn_);
  drawn_ = 0;
}

void TerminalView::Draw() {
  if (!active_) return;
  auto block = Block();
  if (interactive_) {
    // An unchanged block is left alone to avoid flicker, but only while it is still on the screen.
    if (drawn_ > 0 && block == last_block_) return;
    Erase();
    for (const auto& l : block) std::fprintf(out_, "%s\n", Cut(l).c_str());
    drawn_ = static_cast<int>(block.size());
  }
  last_block_ = block;
  std::fflush(out_);
}

void TerminalView::Log(const LogEntry& entry) {
  if (entry.level < min_level_) return;
  std::string line = LogLine(entry);
  // The slack of 40 spares lines that are barely too long: with a limit of 200, a line of 240 is
  // printed whole and one of 300 is cut with "100 more characters".
  if (max_line_ > 0 && line.size() > max_line_ + 40) {
    size_t left = line.size() - max_line_;
    line = line.substr(0, max_line_) + " ... (" + std::to_string(left) + " more characters; -v shows whole lines)";
  }
  Line(line);
}

void TerminalView::Line(const std::string& text) {
  Erase();
  // Whole, even when it wraps: only the block below is redrawn.
  std::fprintf(out_, "%s\n", text.c_str());
  if (interactive_ && active_) {
    last_block_.clear();
    Draw();
  }
  std::fflush(out_);
}

void TerminalView::Progress(float progress, int current, int total, const std::string& unit, const Transfer& t) {
  active_ = true;
  error_ = false;
  const bool measured = t.files_total > 0;
  Transfer shown = t;
  if (measured && t.totals_known) {
    shown_total_ = std::max({shown_total_, t.bytes_total, t.bytes_done});
    shown.bytes_total = shown_total_;
    shown_progress_ = std::max(shown_progress_, Shown(progress, shown));
    progress_ = shown_progress_;
  } else if (!measured) {
    progress_ = progress;
  }
  main_ = measured ? BytesText(progress_, shown) + "\n" + FilesText(t) : MainText(progress, current, total, unit);
  if (interactive_) {
    Draw();
    return;
  }
  std::string count = measured ? "files " + std::to_string(t.files_done) + "/" + std::to_string(t.files_total)
                     : total > 0 ? std::to_string(current) + "/" + std::to_string(total) + unit
                                 : std::string();
  int tenth = std::isfinite(progress_) ? static_cast<int>(std::floor(std::clamp(progress_, 0.0f, 1.0f) * 10)) : 0;
  if (count == last_count_ && tenth == last_tenth_) return;
  last_count_ = count;
  last_tenth_ = tenth;
  std::string line = ProgressBar(progress_, kBarCells) + " ";
  if (measured) {
    line += BytesText(progress_, shown) + "  " + FilesText(t);
  } else {
    line += SplitLines(main_)[0];
    if (!count.empty()) line += "  " + count;
  }
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void TerminalView::Status(const std::string& status) {
  active_ = true;
  // Repeated texts print nothing. An empty status takes its line out of the block and is not
  // printed in a plain stream.
  if (status == status_) return;
  status_ = status;
  if (interactive_) {
    Draw();
  } else if (!status.empty()) {
    std::fprintf(out_, "%s\n", status.c_str());
    std::fflush(out_);
  }
}

void TerminalView::Error(const std::string& error) {
  active_ = true;
  error_ = true;
  main_ = error;
  // A fixed run starts over.
  shown_progress_ = 0;
  shown_total_ = 0;
  if (interactive_) {
    Draw();
  } else {
    std::fprintf(out_, "%s\n", error.c_str());
    last_count_.clear();
    last_tenth_ = -1;
    std::fflush(out_);
  }
}

void TerminalView::Freeze() {
  if (!active_) return;
  active_ = false;
  drawn_ = 0;  // the block stays where it is; later lines go below it
  last_count_.clear();
  last_tenth_ = -1;
}

}  // namespace kt::tools
