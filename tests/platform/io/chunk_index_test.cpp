#include "platform/io/chunk_index.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

std::vector<std::uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Bytes of `after`'s chunks that `before` has no chunk for (by SHA-256).
std::uint64_t NewBytes(const ChunkIndex& before, const ChunkIndex& after) {
  std::set<Sha256Digest> have;
  for (const auto& c : before.chunks) have.insert(c.sha256);
  std::uint64_t n = 0;
  for (const auto& c : after.chunks)
    if (!have.count(c.sha256)) n += c.length;
  return n;
}

TEST(ChunkIndex, ChunksStayWithinTheirSizesAndOnlyEditedOnesChange) {
  const auto base = RandomBytes(4u << 20, 1);
  const ChunkParams p;
  const auto idx = ChunkBytes(base, p);
  ASSERT_GT(idx.chunks.size(), 20u);
  for (size_t i = 0; i + 1 < idx.chunks.size(); ++i) {
    EXPECT_GE(idx.chunks[i].length, p.min);
    EXPECT_LE(idx.chunks[i].length, p.max);
  }
  const double avg = static_cast<double>(base.size()) / idx.chunks.size();
  EXPECT_GT(avg, p.avg / 2.0);
  EXPECT_LT(avg, p.avg * 2.0);

  struct Edit {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t max_new;
  };
  auto overwritten = base;
  std::memcpy(overwritten.data() + 2'000'000, "12345678", 8);
  auto inserted = base;
  inserted.insert(inserted.begin() + 100, 1000, 0x5a);  // every later byte moves
  auto removed = base;
  removed.erase(removed.begin() + 3'000'000, removed.begin() + 3'000'000 + 70'000);
  const Edit edits[] = {
      {"8 bytes overwritten", overwritten, 2 * p.max},
      {"1000 bytes inserted near the start", inserted, 2 * p.max},
      {"70 kB removed", removed, 2 * p.max},
  };
  for (const auto& e : edits) EXPECT_LE(NewBytes(idx, ChunkBytes(e.bytes, p)), e.max_new) << e.what;
}

TEST(ChunkIndex, FileChunkingMatchesBytesAndGivesTheMd5OfTheSameRead) {
  test::TempDir dir;
  const auto bytes = RandomBytes(3'500'001, 2);
  const auto path = dir.path() / "f.bin";
  Files::WriteAllBytes(path, bytes);
  std::string md5;
  const auto from_file = ChunkFile(path, {}, &md5);
  EXPECT_EQ(from_file, ChunkBytes(bytes));
  EXPECT_EQ(md5, crypto::Md5Hex(bytes));
  const auto& c = from_file.chunks[1];
  EXPECT_EQ(crypto::ToHex(c.sha256), crypto::Sha256Hex(std::span(bytes).subspan(c.offset, c.length)));
  ChunkIndex back;
  EXPECT_EQ(ReadChunkIndex(WriteChunkIndex(from_file), back), "");
  EXPECT_EQ(back, from_file);
  EXPECT_THROW(ChunkFile(dir.path() / "missing"), IoError);
}

// Each window of the sample, read on its own, falls into step with the cut
// points of the whole chunking before it starts, so it finds the same chunks
// there; a file no larger than the windows is all in window 0.
TEST(ChunkIndex, SampleWindowsFindTheWholeChunkingsChunks) {
  test::TempDir dir;
  const auto path = dir.path() / "f.bin";
  const auto bytes = RandomBytes(6'000'003, 4);
  Files::WriteAllBytes(path, bytes);
  std::set<std::pair<std::uint64_t, std::uint32_t>> cuts;
  for (const auto& c : ChunkBytes(bytes).chunks) cuts.insert({c.offset, c.length});
  constexpr std::uint32_t kWindow = 256u << 10;
  for (int w = 0; w < 4; ++w) {
    const auto sample = SampleWindow(path, {}, w, 4, kWindow);
    ASSERT_FALSE(sample.empty()) << "window " << w;
    const std::uint64_t from = bytes.size() / 4 * static_cast<std::uint64_t>(w);
    EXPECT_EQ(sample.front().offset == 0, w == 0) << "window " << w;
    size_t found = 0;
    for (const auto& c : sample) {
      found += cuts.contains({c.offset, c.length});
      EXPECT_GE(c.offset, from);
      EXPECT_LE(c.offset + c.length, from + kWindow);
      EXPECT_EQ(crypto::ToHex(c.sha256), crypto::Sha256Hex(std::span(bytes).subspan(c.offset, c.length)));
    }
    EXPECT_EQ(found, sample.size()) << "window " << w << " out of step with the whole chunking";
  }
  const auto small = dir.path() / "small.bin";
  const auto few = RandomBytes(600'000, 5);
  Files::WriteAllBytes(small, few);
  EXPECT_EQ(SampleWindow(small, {}, 0, 4, kWindow), ChunkBytes(few).chunks);
  EXPECT_TRUE(SampleWindow(small, {}, 1, 4, kWindow).empty());
  EXPECT_THROW(SampleWindow(dir.path() / "missing", {}, 0, 4, kWindow), IoError);
}

// Indexes a hostile store could serve; each must be refused as a whole.
TEST(ChunkIndex, ReaderRefusesIndexesThatDoNotTileOneFile) {
  const auto good = ChunkBytes(RandomBytes(1u << 20, 3));
  ASSERT_GE(good.chunks.size(), 4u);
  ChunkIndex out;
  ASSERT_EQ(ReadChunkIndex(WriteChunkIndex(good), out), "");

  using Mutate = void (*)(ChunkIndex&);
  struct Case {
    const char* what;
    Mutate mutate;
  };
  const Case cases[] = {
      {"overlapping", [](ChunkIndex& i) { i.chunks[2].offset -= 1; }},
      {"out of order", [](ChunkIndex& i) { std::swap(i.chunks[1], i.chunks[2]); }},
      {"a gap", [](ChunkIndex& i) { i.chunks[3].offset += 1; }},
      {"past the file", [](ChunkIndex& i) { i.file_size -= 1; }},
      {"short of the file", [](ChunkIndex& i) { i.file_size += 1; }},
      {"an empty chunk", [](ChunkIndex& i) { i.chunks.back().length = 0; }},
      {"a chunk over max", [](ChunkIndex& i) { i.params.max = i.params.avg; }},
      {"tiny chunks", [](ChunkIndex& i) {
         // The same bytes cut into 64-byte pieces under a claimed min of 16 kB.
         std::vector<Chunk> tiny;
         for (std::uint64_t o = 0; o < i.file_size; o += 64) tiny.push_back({o, 64, {}});
         i.chunks = tiny;
       }},
      {"average not a power of two", [](ChunkIndex& i) { i.params.avg = 60000; }},
      {"min over avg", [](ChunkIndex& i) { i.params.min = i.params.avg * 2; }},
  };
  for (const auto& c : cases) {
    ChunkIndex bad = good;
    c.mutate(bad);
    EXPECT_NE(ReadChunkIndex(WriteChunkIndex(bad), out), "") << c.what;
    EXPECT_TRUE(out.chunks.empty()) << c.what;
  }

  // Damaged bytes: truncated, a wrong header, and a count of a billion in a
  // few bytes (refused before anything is sized by it).
  auto bytes = WriteChunkIndex(good);
  auto truncated = bytes;
  truncated.pop_back();
  auto magic = bytes;
  magic[0] = 'X';
  std::vector<std::uint8_t> billion(bytes.begin(), bytes.begin() + 40);
  const std::uint64_t count = 1'000'000'000;
  std::memcpy(billion.data() + 32, &count, 8);
  for (const auto* b : {&truncated, &magic, &billion}) EXPECT_NE(ReadChunkIndex(*b, out), "");
  EXPECT_NE(ReadChunkIndex({}, out), "");
}

}  // namespace
}  // namespace kt
