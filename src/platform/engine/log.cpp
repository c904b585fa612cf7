#include "platform/engine/log.h"

#include <algorithm>
#include <cstdio>
#include <typeinfo>
#include <utility>

#include "platform/engine/type_name.h"

namespace kt {
namespace {

struct Sinks {
  std::vector<std::pair<Log::SinkId, Log::Sink>> list;
  // Ids only grow and are not reused, so removing an old id cannot hit a newer sink.
  Log::SinkId next = 1;
  bool stderr_enabled = true;
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

}  // namespace

// The views point at string literals and stay valid for the whole run.
std::string_view ToString(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Exception: return "exception";
  }
  return "?";
}

void Log::Exception(const std::exception& e) {
  // typeid on a reference to a polymorphic type gives the thrown type, not std::exception.
  Write(LogLevel::Exception, DemangledName(typeid(e)) + ": " + e.what());
}

namespace {
thread_local std::exception_ptr g_reported;
}  // namespace

void Log::MarkCurrentReported() { g_reported = std::current_exception(); }

void Log::CurrentException(std::string_view where) {
  if (std::exception_ptr now = std::current_exception(); now && now == g_reported) {
    g_reported = nullptr;
    return;
  }
  try {
    throw;
  } catch (const std::exception& e) {
    Exception(e);
  } catch (...) {
    std::string text = "unknown exception";
    if (!where.empty()) text.append(" ").append(where);
    Write(LogLevel::Exception, text);
  }
}

void Log::Write(LogLevel level, std::string_view text) {
  auto& s = sinks();
  if (s.stderr_enabled) {
    // A string_view need not end in a null character, so the length is passed along.
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(ToString(level).size()), ToString(level).data(),
                 static_cast<int>(text.size()), text.data());
  }
  if (s.list.empty()) return;
  LogEntry entry{level, std::string(text)};
  // A sink may remove itself while we call it.
  auto copy = s.list;
  for (auto& [id, sink] : copy) sink(entry);
}

Log::SinkId Log::AddSink(Sink sink) {
  auto& s = sinks();
  s.list.emplace_back(s.next, std::move(sink));
  return s.next++;
}

void Log::RemoveSink(SinkId id) {
  auto& l = sinks().list;
  // An unknown id removes nothing.
  l.erase(std::remove_if(l.begin(), l.end(), [id](auto& p) { return p.first == id; }), l.end());
}

void Log::SetStderrEnabled(bool enabled) { sinks().stderr_enabled = enabled; }
bool Log::StderrEnabled() { return sinks().stderr_enabled; }

// Remembers whether this capture is the one that turns stderr off. A nested capture finds it
// already off and leaves it off when it ends.
LogCapture::LogCapture(bool silence_stderr) : restore_stderr_(silence_stderr && Log::StderrEnabled()) {
  // The sink holds this object's address, so the destructor has to remove it and copying is
  // disabled.
  id_ = Log::AddSink([this](const LogEntry& e) { entries_.push_back(e); });
  if (silence_stderr) Log::SetStderrEnabled(false);
}

LogCapture::~LogCapture() {
  Log::RemoveSink(id_);
  if (restore_stderr_) Log::SetStderrEnabled(true);
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  for (auto& e : entries_) out.push_back(e.text);
  return out;
}

std::vector<std::string> LogCapture::Lines(LogLevel level) const {
  std::vector<std::string> out;
  for (auto& e : entries_)
    if (e.level == level) out.push_back(e.text);
  return out;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

bool LogCapture::ContainsSubstring(std::string_view fragment) const {
  // An empty fragment matches as soon as there is one entry.
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const LogEntry& e) { return e.text.find(fragment) != std::string::npos; });
}

int LogCapture::Count(std::string_view text) const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& e) { return e.text == text; }));
}

}  // namespace kt
