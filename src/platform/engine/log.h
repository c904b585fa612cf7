// The one log of the process: info, warning, error and exception entries.
//
// Sinks receive every entry in the order written. The default sink writes to
// stderr; tests attach a LogCapture and assert exact lines. All calls happen on
// the main thread (the network layers queue their events there first), so sinks
// take no lock.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#pragma GCC visibility push(default)

namespace kt {

enum class LogLevel { Info, Warning, Error, Exception };

std::string_view ToString(LogLevel level);

struct LogEntry {
  LogLevel level;
  std::string text;
  bool operator==(const LogEntry&) const = default;
};

class Log {
 public:
  using Sink = std::function<void(const LogEntry&)>;
  using SinkId = int;

  static void Info(std::string_view text) { Write(LogLevel::Info, text); }
  static void Warning(std::string_view text) { Write(LogLevel::Warning, text); }
  static void Error(std::string_view text) { Write(LogLevel::Error, text); }
  static void Exception(std::string_view text) { Write(LogLevel::Exception, text); }
  // Writes the exception's type and message.
  static void Exception(const std::exception& e);
  // Writes the exception being handled; call it inside a catch block. Anything
  // that is no std::exception is written as "unknown exception" + `where`.
  static void CurrentException(std::string_view where = {});
  // The exception being handled has been written already, in words of the
  // catcher's own (which class and method threw it): CurrentException skips it
  // when it is rethrown to the engine, so it is told once.
  static void MarkCurrentReported();

  template <typename... Args>
  static void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Write(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static void Warningf(fmt::format_string<Args...> f, Args&&... args) {
    Write(LogLevel::Warning, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Write(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
  }

  static void Write(LogLevel level, std::string_view text);

  static SinkId AddSink(Sink sink);
  static void RemoveSink(SinkId id);
  // The stderr sink is on by default; the player may swap it for its own view.
  static void SetStderrEnabled(bool enabled);
  static bool StderrEnabled();
};

// Runs `f`, writing whatever it throws as an exception entry: how the engine
// calls hooks, handlers and lifecycle moments so that one failing callback never
// ends the frame. True when `f` returned normally.
template <typename F>
bool CallLogged(F&& f, std::string_view where = {}) {
  try {
    f();
    return true;
  } catch (...) {
    Log::CurrentException(where);
    return false;
  }
}

// Collects entries while alive (and, by default, silences stderr so expected
// errors do not clutter test output).
class LogCapture {
 public:
  explicit LogCapture(bool silence_stderr = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogEntry>& entries() const { return entries_; }
  std::vector<std::string> Lines() const;
  std::vector<std::string> Lines(LogLevel level) const;
  bool Contains(std::string_view text) const;                  // exact line
  bool ContainsSubstring(std::string_view fragment) const;     // anywhere in any line
  int Count(std::string_view text) const;
  void Clear() { entries_.clear(); }

 private:
  std::vector<LogEntry> entries_;
  Log::SinkId id_;
  bool restore_stderr_;
};

}  // namespace kt
#pragma GCC visibility pop
