// HTTP byte ranges beyond a single one: the Range header for several ranges,
// and a streaming reader of the "multipart/byteranges" body a server answers
// it with (each part: its own headers with a Content-Range, then exactly those
// bytes, between boundary delimiters).
//
// Contracts:
//  - The reader takes the body in pieces of any size and gives each part's
//    bytes on as they come, never holding more than one header block (at most
//    kMaxPartHead bytes) or the preamble (at most kMaxPreamble); a part's length
//    comes from its Content-Range, and the delimiter must follow it at once.
//  - Anything malformed (no boundary, a part without a usable Content-Range,
//    bytes where a delimiter belongs, a body that ends inside a part) ends the
//    reading with a reason; so does a callback answering false.
//  - Thread-free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive, as on the wire
  bool operator==(const ByteRange&) const = default;
};

// "bytes=a-b,c-d,..." for ranges given in the order to ask them.
std::string RangeHeader(std::span<const ByteRange> ranges);

// "bytes <first>-<last>/<total>"; nullopt when the value is not exactly that.
struct ContentRange {
  ByteRange range;
  std::uint64_t total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type (quoted
// or not); nullopt for any other type or a boundary RFC 2046 does not allow.
std::optional<std::string> ByteRangesBoundary(std::string_view content_type);

class ByteRangesReader {
 public:
  static constexpr size_t kMaxPreamble = 1024;
  static constexpr size_t kMaxPartHead = 8192;

  // `on_part` with each part's Content-Range before its bytes (false refuses
  // it); `on_data` with the part's bytes and the file offset they belong at.
  ByteRangesReader(std::string boundary, std::function<bool(const ContentRange&)> on_part,
                   std::function<bool(std::uint64_t offset, std::span<const std::uint8_t>)> on_data);

  // False once the body cannot be read (see error()); later calls do nothing.
  bool Feed(std::span<const std::uint8_t> bytes);
  // At the end of the body: true when the closing delimiter was read.
  bool Finish();
  const std::string& error() const { return error_; }
  int parts() const { return parts_; }

 private:
  enum class State { Preamble, Delimiter, AfterDelimiter, Head, Data, Done, Failed };
  bool Fail(std::string why);
  bool EndHead();

  std::string delimiter_;  // CRLF "--" boundary
  std::function<bool(const ContentRange&)> on_part_;
  std::function<bool(std::uint64_t, std::span<const std::uint8_t>)> on_data_;
  State state_ = State::Preamble;
  std::string buf_;  // the preamble, a delimiter being matched, a head being read
  size_t matched_ = 0;  // bytes of the delimiter matched so far
  std::uint64_t at_ = 0, left_ = 0;  // the current part's next offset and bytes to come
  int parts_ = 0;
  std::string error_;
};

}  // namespace kt
