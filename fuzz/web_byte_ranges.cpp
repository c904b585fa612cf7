// The multipart/byteranges reader on arbitrary bodies, fed in pieces the first
// byte chooses: it must refuse or accept without crashing, give only bytes of
// the parts it announced, each at its next offset, and read the same whatever
// the pieces.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/web/byte_ranges.h"

namespace {

struct Result {
  bool ok;
  std::string log;
};

Result Read(std::span<const std::uint8_t> body, size_t piece) {
  Result r{false, {}};
  bool in_part = false;
  std::uint64_t next = 0, end = 0;
  kt::ByteRangesReader reader(
      "b",
      [&](const kt::ContentRange& cr) {
        if (in_part && next != end) std::abort();  // a part began before the last one ended
        if (cr.range.first > cr.range.last || cr.range.last >= cr.total) std::abort();
        in_part = true;
        next = cr.range.first;
        end = cr.range.last + 1;
        r.log += "part " + std::to_string(cr.range.first) + "\n";
        return cr.range.first % 7 != 3;  // refuse some
      },
      [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        if (!in_part || offset != next || bytes.empty() || bytes.size() > end - next) std::abort();
        next += bytes.size();
        r.log.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
      });
  bool fed = true;
  for (size_t at = 0; at < body.size() && fed; at += piece) fed = reader.Feed(body.subspan(at, std::min(piece, body.size() - at)));
  r.ok = fed && reader.Finish();
  if (r.ok && in_part && next != end) std::abort();  // accepted with a part cut short
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const Result whole = Read(body, body.size() + 1), pieces = Read(body, piece);
  if (whole.ok != pieces.ok || (whole.ok && whole.log != pieces.log)) std::abort();
  return 0;
}
