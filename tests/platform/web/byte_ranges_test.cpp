#include "platform/web/byte_ranges.h"

#include <gtest/gtest.h>

#include <map>

namespace kt {
namespace {

struct Read {
  bool ok = false;
  std::string error;
  std::map<std::uint64_t, std::string> parts;  // offset -> bytes
};

// Feeds `body` in pieces of `piece` bytes (0: whole).
Read ReadBody(const std::string& boundary, const std::string& body, size_t piece, std::uint64_t refuse_first = ~0ull) {
  Read out;
  std::uint64_t current = 0;
  ByteRangesReader reader(
      boundary,
      [&](const ContentRange& cr) {
        current = cr.range.first;
        return cr.range.first != refuse_first;
      },
      [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        auto& part = out.parts[current];
        EXPECT_EQ(offset, current + part.size());
        part.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
      });
  bool fed = true;
  const size_t step = piece ? piece : std::max<size_t>(body.size(), 1);
  for (size_t at = 0; at < body.size() && fed; at += step) {
    const std::string_view s = std::string_view(body).substr(at, step);
    fed = reader.Feed({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  out.ok = fed && reader.Finish();
  out.error = reader.error();
  return out;
}

// nginx's form: a line break before the first delimiter, a type per part.
const std::string kBody =
    "\r\n--00000000000000000002\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Range: bytes 0-9/500\r\n\r\n"
    "0123456789"
    "\r\n--00000000000000000002\r\n"
    "content-range:  bytes 100-104/500 \r\n\r\n"
    "--\r\n-"  // bytes that look like a delimiter are data: the length decides
    "\r\n--00000000000000000002--\r\n";

TEST(ByteRanges, MultipartBodyReadsTheSameInAnyPieces) {
  for (size_t piece : {0, 1, 2, 7, 64}) {
    const Read r = ReadBody("00000000000000000002", kBody, piece);
    ASSERT_TRUE(r.ok) << piece << ": " << r.error;
    EXPECT_EQ(r.parts, (std::map<std::uint64_t, std::string>{{0, "0123456789"}, {100, "--\r\n-"}})) << piece;
  }
  // Without the leading line break, with a preamble, with padding after a
  // boundary, and an epilogue after the close.
  const std::string other = "preamble\r\n--b \t\r\nContent-Range: bytes 5-6/9\r\n\r\nab\r\n--b--epilogue";
  const Read r = ReadBody("b", other, 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.parts, (std::map<std::uint64_t, std::string>{{5, "ab"}}));
  EXPECT_TRUE(ReadBody("b", "--b\r\nContent-Range: bytes 0-0/1\r\n\r\nx\r\n--b--", 0).ok);
}

TEST(ByteRanges, MalformedBodiesAreRefusedWithAReason) {
  const std::string head = "--b\r\nContent-Range: bytes 0-3/10\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    const char* reason;  // a fragment
  } cases[] = {
      {"no boundary at all", std::string(5000, 'x'), "does not start with its boundary"},
      {"part longer than its range", head + "abcdE\r\n--b--", "does not end where its Content-Range says"},
      {"part shorter than its range", head + "ab\r\n--b--", "does not end where its Content-Range says"},
      {"no Content-Range", "--b\r\nContent-Type: x\r\n\r\nabcd\r\n--b--", "no Content-Range"},
      {"a range past its total", "--b\r\nContent-Range: bytes 0-10/10\r\n\r\n", "Content-Range \"bytes 0-10/10\""},
      {"two Content-Ranges", "--b\r\nContent-Range: bytes 0-0/1\r\nContent-Range: bytes 0-0/1\r\n\r\n", "two"},
      {"headers without end", "--b\r\n" + std::string(10000, 'h'), "too long"},
      {"ends inside a part", head + "ab", "ended before its closing boundary"},
      {"ends without the close", head + "abcd\r\n--b\r\n", "ended before its closing boundary"},
      {"other bytes after a boundary", head + "abcd\r\n--bX\r\n", "followed by other bytes"},
      {"a part not asked for", "--b\r\nContent-Range: bytes 7-7/10\r\n\r\nx\r\n--b--", "was not asked for"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {0, 1}) {
      const Read r = ReadBody("b", c.body, piece, 7);
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.what << ": " << r.error;
    }
  }
}

TEST(ByteRanges, HeadersOfTheAnswer) {
  EXPECT_EQ(RangeHeader(std::vector<ByteRange>{{0, 9}, {100, 199}}), "bytes=0-9,100-199");
  EXPECT_EQ(ByteRangesBoundary("multipart/byteranges; boundary=00000000000000000002"), "00000000000000000002");
  EXPECT_EQ(ByteRangesBoundary("Multipart/ByteRanges;charset=x; Boundary=\"a b'c\""), "a b'c");
  for (const char* bad : {"application/octet-stream", "multipart/byteranges", "multipart/byteranges; boundary=",
                          "multipart/byteranges; boundary=a\"b", "multipart/mixed; boundary=x"})
    EXPECT_FALSE(ByteRangesBoundary(bad)) << bad;
  EXPECT_EQ(ByteRangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'a')), std::nullopt);

  const auto cr = ParseContentRange("bytes 10-19/100");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->range, (ByteRange{10, 19}));
  EXPECT_EQ(cr->total, 100u);
  for (const char* bad : {"bytes */100", "bytes 10-19/*", "bytes 19-10/100", "bytes 10-100/100", "items 1-2/3",
                          "bytes 1-2/3x", "bytes -1-2/3", "bytes 1-2/99999999999999999999999"})
    EXPECT_FALSE(ParseContentRange(bad)) << bad;
}

}  // namespace
}  // namespace kt
