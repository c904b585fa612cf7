// Chunk indexes for delta transfers: a content-defined chunker (a FastCDC-style
// gear hash with normalised chunking), the index of a file (each chunk's
// offset, length and SHA-256), its binary form, and a reader that refuses any
// index it cannot trust to describe one file.
//
// Cut points depend only on the bytes, so an edit moves the boundaries of the
// chunks around it and no others: a new version of a file shares every chunk
// outside its edits with the old one, wherever they moved to.
//
// Binary form (little-endian), ".chunks" beside the file it describes:
//   "KTCDC1\0\0"                      8 bytes
//   min, avg, max                     3 x u32 (the chunker's parameters)
//   0                                 u32
//   file size                         u64
//   count                             u64
//   count x { offset u64, length u32, SHA-256 32 bytes }
// 40 + 44 bytes per chunk: about 0.07 % of a file at the default 64 kB average.
//
// Contracts:
//  - Parameters: 64 <= min <= avg <= max <= 16 MB, avg a power of two. The same
//    parameters and bytes give the same chunks on every machine.
//  - ReadChunkIndex accepts only an index whose chunks tile the file exactly, in
//    order (the first at 0, each where the one before ends, the last ending at
//    the file size), every length within [1, max] and all but the last at least
//    min, at most kMaxChunks of them; anything else is refused with the reason,
//    before the caller acts on any of it.
//  - Thread-free: callers choose where chunking runs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kt {

struct ChunkParams {
  std::uint32_t min = 16u << 10;
  std::uint32_t avg = 64u << 10;
  std::uint32_t max = 256u << 10;
  bool operator==(const ChunkParams&) const = default;
};

// Files smaller than this get no index: a whole download costs little more.
inline constexpr std::uint64_t kChunkIndexMinFileSize = 1u << 20;
// 8 GB at the default average: an index is then at most 5.8 MB, and what a
// player holds for one (the index, its chunks and their lookup) stays far under
// the memory a hostile store may cost it.
inline constexpr std::uint64_t kMaxChunks = 1u << 17;
inline constexpr const char* kChunkIndexSuffix = ".chunks";

using Sha256Digest = std::array<std::uint8_t, 32>;

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Sha256Digest sha256{};
  bool operator==(const Chunk&) const = default;
};

struct ChunkIndex {
  ChunkParams params;
  std::uint64_t file_size = 0;
  std::vector<Chunk> chunks;
  bool operator==(const ChunkIndex&) const = default;
};

// The streaming chunker: feed bytes in any pieces, get the same cut points.
class Chunker {
 public:
  explicit Chunker(ChunkParams params = {});
  // Scans `bytes`; returns how many it consumed. When `cut` is set the current
  // chunk ends after those bytes; feed the rest again.
  size_t Scan(std::span<const std::uint8_t> bytes, bool& cut);

 private:
  ChunkParams p_;
  std::uint64_t mask_small_, mask_large_;
  std::uint64_t hash_ = 0;
  std::uint64_t length_ = 0;  // of the current chunk
};

// Chunks a file in one read, with each chunk's SHA-256; with `md5_hex`, also the
// MD5 of the whole file from the same read. Throws IoError when it cannot be read.
ChunkIndex ChunkFile(const std::filesystem::path& path, const ChunkParams& params = {}, std::string* md5_hex = nullptr);
// The same, calling `more` with each chunk as it is cut; when it answers false
// the read stops there and the chunks so far are returned.
ChunkIndex ChunkFileWhile(const std::filesystem::path& path, const ChunkParams& params,
                          const std::function<bool(const Chunk&)>& more);
// A quick look at a file without reading all of it: the chunks of window
// `window` of `windows` windows of `window_bytes` spread over it (the first at
// its start), but the window's first chunk (unless it is the file's) and its
// last when the window ends inside the file. Cut points depend only on the
// bytes, so past its first cut a window's chunks are mostly those a whole
// chunking finds there. Windows are independent: each may run on its own
// worker. When the file is no larger than the windows together, window 0 holds
// all of its chunks and the others none. Throws IoError when it cannot be read.
std::vector<Chunk> SampleWindow(const std::filesystem::path& path, const ChunkParams& params, int window, int windows,
                                std::uint32_t window_bytes);
ChunkIndex ChunkBytes(std::span<const std::uint8_t> bytes, const ChunkParams& params = {});

std::vector<std::uint8_t> WriteChunkIndex(const ChunkIndex& index);
// Empty on success, else why the bytes are not an index to trust.
std::string ReadChunkIndex(std::span<const std::uint8_t> bytes, ChunkIndex& out);

// "" when the parameters are ones the chunker takes, else why not.
std::string CheckChunkParams(const ChunkParams& params);

}  // namespace kt
