#include "platform/web/byte_ranges.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace kt {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, the whole of `s`, no overflow.
std::optional<std::uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool BoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::string RangeHeader(std::span<const ByteRange> ranges) {
  std::string out = "bytes=";
  for (size_t i = 0; i < ranges.size(); ++i) out += fmt::format("{}{}-{}", i ? "," : "", ranges[i].first, ranges[i].last);
  return out;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = Trim(value);
  constexpr std::string_view unit = "bytes ";
  if (value.size() < unit.size() || !EqualNoCase(value.substr(0, unit.size()), unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  const size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = Number(value.substr(0, dash));
  auto last = Number(value.substr(dash + 1, slash - dash - 1));
  auto total = Number(value.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{{*first, *last}, *total};
}

std::optional<std::string> ByteRangesBoundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  if (!EqualNoCase(Trim(content_type.substr(0, semi)), "multipart/byteranges")) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    std::string_view param = Trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !EqualNoCase(Trim(param.substr(0, eq)), "boundary")) continue;
    std::string_view b = Trim(param.substr(eq + 1));
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    if (b.empty() || b.size() > 70 || b.back() == ' ') return std::nullopt;
    for (char c : b)
      if (!BoundaryChar(c)) return std::nullopt;
    return std::string(b);
  }
  return std::nullopt;
}

ByteRangesReader::ByteRangesReader(std::string boundary, std::function<bool(const ContentRange&)> on_part,
                                   std::function<bool(std::uint64_t, std::span<const std::uint8_t>)> on_data)
    : delimiter_("\r\n--" + boundary), on_part_(std::move(on_part)), on_data_(std::move(on_data)) {
  // The first delimiter may open the body without the line break before it.
  buf_ = "\r\n";
}

bool ByteRangesReader::Fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
  buf_.clear();
  return false;
}

bool ByteRangesReader::EndHead() {
  // buf_ holds the part's header lines, each ending in CRLF.
  std::optional<ContentRange> range;
  std::string_view head = buf_;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualNoCase(Trim(line.substr(0, colon)), "Content-Range")) continue;
    if (range) return Fail("a part has two Content-Range headers");
    range = ParseContentRange(line.substr(colon + 1));
    if (!range) return Fail(fmt::format("a part has the Content-Range \"{}\"", Trim(line.substr(colon + 1))));
  }
  if (!range) return Fail("a part has no Content-Range");
  ++parts_;
  if (!on_part_(*range)) return Fail(fmt::format("the part of bytes {}-{} was not asked for", range->range.first,
                                                 range->range.last));
  buf_.clear();
  at_ = range->range.first;
  left_ = range->range.last - range->range.first + 1;
  state_ = State::Data;
  return true;
}

bool ByteRangesReader::Feed(std::span<const std::uint8_t> bytes) {
  const char* p = reinterpret_cast<const char*>(bytes.data());
  size_t n = bytes.size();
  while (n > 0) {
    switch (state_) {
      case State::Failed: return false;
      case State::Done: return true;  // the epilogue, ignored
      case State::Preamble: {
        const size_t keep = buf_.size();
        const size_t take = std::min(n, kMaxPreamble + delimiter_.size() + 2 - std::min(keep, kMaxPreamble + delimiter_.size() + 2));
        buf_.append(p, take);
        const size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          if (take < n) return Fail("the body does not start with its boundary");
          p += take;
          n -= take;
          continue;
        }
        // Bytes after the delimiter go back to the input.
        const size_t used = at + delimiter_.size() - keep;
        p += used;
        n -= used;
        buf_.clear();
        state_ = State::AfterDelimiter;
        continue;
      }
      case State::Delimiter: {
        while (n > 0 && matched_ < delimiter_.size()) {
          if (*p != delimiter_[matched_]) return Fail("a part does not end where its Content-Range says");
          ++p, --n, ++matched_;
        }
        if (matched_ == delimiter_.size()) {
          matched_ = 0;
          buf_.clear();
          state_ = State::AfterDelimiter;
        }
        continue;
      }
      case State::AfterDelimiter: {
        // "--" closes the body; otherwise optional padding and a line break.
        buf_.push_back(*p++);
        --n;
        if (buf_ == "--") {
          state_ = State::Done;
          continue;
        }
        if (buf_.size() >= 2 && buf_.compare(buf_.size() - 2, 2, "\r\n") == 0) {
          for (size_t i = 0; i + 2 < buf_.size(); ++i)
            if (buf_[i] != ' ' && buf_[i] != '\t') return Fail("a boundary is followed by other bytes");
          buf_ = "\r\n";  // so that a part without headers ends at the first blank line
          state_ = State::Head;
        } else if (buf_.size() > 80 || (buf_.size() == 2 && buf_[0] == '-')) {
          return Fail("a boundary is followed by other bytes");
        }
        continue;
      }
      case State::Head: {
        const size_t from = buf_.size() >= 3 ? buf_.size() - 3 : 0;
        const size_t take = std::min(n, kMaxPartHead + 2 - std::min(buf_.size(), kMaxPartHead + 2));
        buf_.append(p, take);
        const size_t end = buf_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          if (take < n) return Fail("a part's headers are too long");
          p += take;
          n -= take;
          continue;
        }
        const size_t used = end + 4 - (buf_.size() - take);
        p += used;
        n -= used;
        buf_ = buf_.substr(2, end);  // the lines without the leading CRLF and the blank line
        if (!EndHead()) return false;
        continue;
      }
      case State::Data: {
        const size_t take = static_cast<size_t>(std::min<std::uint64_t>(n, left_));
        if (!on_data_(at_, {reinterpret_cast<const std::uint8_t*>(p), take}))
          return Fail(fmt::format("the bytes at {} could not be stored", at_));
        at_ += take;
        left_ -= take;
        p += take;
        n -= take;
        if (left_ == 0) state_ = State::Delimiter;
        continue;
      }
    }
  }
  return state_ != State::Failed;
}

bool ByteRangesReader::Finish() {
  if (state_ == State::Failed) return false;
  if (state_ != State::Done) return Fail("the body ended before its closing boundary");
  return true;
}

}  // namespace kt
