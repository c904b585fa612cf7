#include "tools/lib/terminal_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/culture/format.h"

namespace kt::tools {

namespace {

constexpr int kBarCells = 30;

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

}  // namespace

std::string ProgressBar(float progress, int cells) {
  float p = std::isfinite(progress) ? std::clamp(progress, 0.0f, 1.0f) : 0.0f;
  int full = static_cast<int>(std::floor(p * static_cast<float>(cells) + 1e-4f));
  std::string bar = "[";
  bar.append(static_cast<size_t>(full), '#').append(static_cast<size_t>(cells - full), '-').push_back(']');
  return bar;
}

TerminalView::TerminalView(std::FILE* out, bool interactive, int width)
    : out_(out), interactive_(interactive), width_(width) {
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
  std::vector<std::string> lines = SplitLines(main_);
  lines[0] = ProgressBar(progress_, kBarCells) + " " + lines[0];
  if (!status_.empty()) lines.push_back(status_);
  return lines;
}

void TerminalView::Erase() {
  if (!interactive_ || drawn_ == 0) return;
  // To the start of the block, then clear everything below.
  std::fprintf(out_, "\r\x1b[%dA\x1b[J", drawn_);
  drawn_ = 0;
}

void TerminalView::Draw() {
  if (!active_) return;
  auto block = Block();
  if (interactive_) {
    if (drawn_ > 0 && block == last_block_) return;
    Erase();
    for (const auto& l : block) std::fprintf(out_, "%s\n", Cut(l).c_str());
    drawn_ = static_cast<int>(block.size());
  }
  last_block_ = block;
  std::fflush(out_);
}

void TerminalView::Log(const LogEntry& entry) { Line(LogLine(entry)); }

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

void TerminalView::Progress(float progress, int current, int total, const std::string& unit) {
  active_ = true;
  progress_ = progress;
  main_ = MainText(progress, current, total, unit);
  if (interactive_) {
    Draw();
    return;
  }
  std::string count = total > 0 ? std::to_string(current) + "/" + std::to_string(total) + unit : std::string();
  int tenth = std::isfinite(progress) ? static_cast<int>(std::floor(std::clamp(progress, 0.0f, 1.0f) * 10)) : 0;
  if (count == last_count_ && tenth == last_tenth_) return;
  last_count_ = count;
  last_tenth_ = tenth;
  std::string line = ProgressBar(progress, kBarCells) + " " + SplitLines(main_)[0];
  if (!count.empty()) line += "  " + count;
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void TerminalView::Status(const std::string& status) {
  active_ = true;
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
  main_ = error;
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
