// The chunk-index reader on arbitrary bytes: it must refuse or accept without
// crashing, and whatever it accepts must tile the file it describes and read
// back unchanged from its own written form.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/io/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  kt::ChunkIndex index;
  if (!kt::ReadChunkIndex(std::span(data, size), index).empty()) return 0;
  std::uint64_t end = 0;
  for (const auto& c : index.chunks) {
    if (c.offset != end || c.length == 0 || c.length > index.params.max) std::abort();
    end += c.length;
  }
  if (end != index.file_size) std::abort();
  const auto again = kt::WriteChunkIndex(index);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
