#include "platform/io/chunk_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/io/crypto.h"
#include "platform/io/files.h"

namespace kt {

namespace {

constexpr char kMagic[8] = {'K', 'T', 'C', 'D', 'C', '1', '\0', '\0'};
constexpr size_t kHeaderSize = 40;
constexpr size_t kEntrySize = 44;

// The gear table: fixed for the format (a different table cuts elsewhere), so
// drawn from a fixed seed rather than at random.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> g{};
  std::uint64_t x = 0x6b7463646331ULL;  // splitmix64
  for (auto& v : g) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr auto kGear = MakeGear();

// A mask of `bits` ones in the top of the word: the gear hash's top bits
// depend on the last 64 bytes, its low bits on only the last few.
constexpr std::uint64_t TopMask(int bits) { return bits <= 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// Fetched once: a digest named by EVP_sha256() is looked up in the provider
// store at every init (every chunk), under a lock that workers chunking at the
// same time would queue on.
const EVP_MD* FetchedMd(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw crypto::CryptoError(fmt::format("no {} digest", name));
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = FetchedMd("SHA256");
  return md;
}
const EVP_MD* Md5Md() {
  static const EVP_MD* md = FetchedMd("MD5");
  return md;
}

Ctx NewCtx(const EVP_MD* md) {
  Ctx c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), md, nullptr) != 1) throw crypto::CryptoError("digest setup failed");
  return c;
}

// Builds an index from bytes fed in pieces.
class Builder {
 public:
  Builder(const ChunkParams& params, bool md5, const std::function<bool(const Chunk&)>* more = nullptr)
      : chunker_(params), sha_(NewCtx(Sha256Md())), more_(more) {
    index_.params = params;
    if (md5) md5_ = NewCtx(Md5Md());
  }

  // False once `more` asked to stop.
  bool Feed(std::span<const std::uint8_t> bytes) {
    if (md5_ && EVP_DigestUpdate(md5_.get(), bytes.data(), bytes.size()) != 1) throw crypto::CryptoError("MD5");
    while (!bytes.empty()) {
      bool cut = false;
      const size_t n = chunker_.Scan(bytes, cut);
      if (EVP_DigestUpdate(sha_.get(), bytes.data(), n) != 1) throw crypto::CryptoError("SHA-256");
      length_ += n;
      if (cut && !End()) return false;
      bytes = bytes.subspan(n);
    }
    return true;
  }

  // Chunks then count from `offset` (a window of a file).
  void StartAt(std::uint64_t offset) { index_.file_size = offset; }

  ChunkIndex Finish(std::string* md5_hex, bool keep_tail = true) {
    if (length_ > 0 && keep_tail) (void)End();
    if (md5_hex) {
      unsigned char d[16];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(md5_.get(), d, &len) != 1) throw crypto::CryptoError("MD5");
      *md5_hex = crypto::ToHex({d, len});
    }
    return std::move(index_);
  }

 private:
  bool End() {
    Chunk c;
    c.offset = index_.file_size;
    c.length = static_cast<std::uint32_t>(length_);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(sha_.get(), c.sha256.data(), &len) != 1 ||
        EVP_DigestInit_ex(sha_.get(), Sha256Md(), nullptr) != 1)
      throw crypto::CryptoError("SHA-256");
    index_.file_size += length_;
    index_.chunks.push_back(c);
    length_ = 0;
    return !more_ || (*more_)(c);
  }

  Chunker chunker_;
  Ctx sha_, md5_;
  ChunkIndex index_;
  std::uint64_t length_ = 0;
  const std::function<bool(const Chunk&)>* more_;
};

}  // namespace

std::string CheckChunkParams(const ChunkParams& p) {
  if (p.min < 64 || p.min > p.avg || p.avg > p.max || p.max > (16u << 20))
    return fmt::format("chunk sizes {}/{}/{} are not 64 <= min <= avg <= max <= 16 MB", p.min, p.avg, p.max);
  if (!std::has_single_bit(p.avg)) return fmt::format("average chunk size {} is not a power of two", p.avg);
  return {};
}

Chunker::Chunker(ChunkParams params) : p_(params) {
  // Normalised chunking: harder to cut before the average, easier after, so
  // that sizes gather around it.
  const int bits = std::countr_zero(p_.avg);
  mask_small_ = TopMask(bits + 2);
  mask_large_ = TopMask(bits - 2);
}

size_t Chunker::Scan(std::span<const std::uint8_t> bytes, bool& cut) {
  cut = false;
  const std::uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  // No cut before min: those bytes are not even hashed.
  if (length_ < p_.min) {
    const size_t skip = static_cast<size_t>(std::min<std::uint64_t>(n, p_.min - length_));
    length_ += skip;
    i = skip;
    if (length_ < p_.min) return i;
  }
  std::uint64_t h = hash_;
  std::uint64_t len = length_;
  // Before the average with the small mask, then the large one, up to max.
  while (i < n && len < p_.avg) {
    h = (h << 1) + kGear[p[i++]];
    ++len;
    if (!(h & mask_small_)) goto found;
  }
  while (i < n && len < p_.max) {
    h = (h << 1) + kGear[p[i++]];
    ++len;
    if (!(h & mask_large_)) goto found;
  }
  if (len >= p_.max) goto found;
  hash_ = h;
  length_ = len;
  return i;
found:
  cut = true;
  hash_ = 0;
  length_ = 0;
  return i;
}

ChunkIndex ChunkBytes(std::span<const std::uint8_t> bytes, const ChunkParams& params) {
  if (auto why = CheckChunkParams(params); !why.empty()) throw std::invalid_argument(why);
  Builder b(params, false);
  b.Feed(bytes);
  return b.Finish(nullptr);
}

namespace {

[[noreturn]] void FailRead(const std::filesystem::path& path) {
  throw IoError(fmt::format("Could not read \"{}\": {}", path.string(), std::strerror(errno)));
}

// A file open for reading for the length of a scope.
struct ReadOnly {
  explicit ReadOnly(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) FailRead(path);
  }
  ~ReadOnly() { ::close(fd); }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;
  const int fd;
};

ChunkIndex ChunkFd(const std::filesystem::path& path, const ChunkParams& params, std::string* md5_hex,
                   const std::function<bool(const Chunk&)>* more) {
  if (auto why = CheckChunkParams(params); !why.empty()) throw std::invalid_argument(why);
  const ReadOnly file(path);
  const int fd = file.fd;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Builder b(params, md5_hex != nullptr, more);
  constexpr size_t kRead = 1u << 20;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kRead]);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kRead);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailRead(path);
    }
    if (n == 0) break;
    if (!b.Feed({buf.get(), static_cast<size_t>(n)})) return b.Finish(nullptr);
  }
  return b.Finish(md5_hex);
}

}  // namespace

ChunkIndex ChunkFile(const std::filesystem::path& path, const ChunkParams& params, std::string* md5_hex) {
  return ChunkFd(path, params, md5_hex, nullptr);
}

ChunkIndex ChunkFileWhile(const std::filesystem::path& path, const ChunkParams& params,
                          const std::function<bool(const Chunk&)>& more) {
  return ChunkFd(path, params, nullptr, &more);
}

std::vector<Chunk> SampleWindow(const std::filesystem::path& path, const ChunkParams& params, int window, int windows,
                                std::uint32_t window_bytes) {
  if (auto why = CheckChunkParams(params); !why.empty()) throw std::invalid_argument(why);
  const ReadOnly file(path);
  const int fd = file.fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) FailRead(path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  windows = std::max(windows, 1);
  const bool all = size <= static_cast<std::uint64_t>(windows) * window_bytes;
  if (window < 0 || window >= windows || (all && window > 0)) return {};
  const std::uint64_t from = all ? 0 : size / static_cast<std::uint64_t>(windows) * static_cast<std::uint64_t>(window);
  const std::uint64_t to = all ? size : std::min(size, from + window_bytes);
  // A chunker started inside a chunk cuts elsewhere than a whole chunking
  // until one of its cuts meets one of the whole chunking's; from there on the
  // two agree. It meets one within a few cuts: started a window's length before
  // the window, and only looking for cuts there (no SHA-256), it is in step at
  // the window's start for all but a few windows in a hundred (a third without).
  // The window's first chunk begins at the first cut in it (but the file's
  // first); its last is cut short by the window's end (but the file's last).
  const std::uint64_t scan_from = from - std::min<std::uint64_t>(from, window_bytes);
  // Small reads: a window is read once, and a large buffer costs more in page
  // faults than its reads save.
  std::vector<std::uint8_t> buf(static_cast<size_t>(std::min<std::uint64_t>(to - scan_from, 64u << 10)));
  Chunker lead(params);
  bool in_lead = from > 0;
  Builder b(params, false);
  b.StartAt(from);
  std::uint64_t pos = scan_from;
  for (std::uint64_t at = scan_from; at < to;) {
    const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<std::uint64_t>(buf.size(), to - at)),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailRead(path);
    if (n == 0) break;  // shorter than it was: what was read is the sample
    std::span<const std::uint8_t> bytes{buf.data(), static_cast<size_t>(n)};
    while (in_lead && !bytes.empty()) {
      bool cut = false;
      const size_t k = lead.Scan(bytes, cut);
      pos += k;
      bytes = bytes.subspan(k);
      if (cut && pos >= from) {
        in_lead = false;
        b.StartAt(pos);
      }
    }
    if (!in_lead) b.Feed(bytes);
    at += static_cast<std::uint64_t>(n);
  }
  if (in_lead) return {};
  auto chunks = b.Finish(nullptr, to == size).chunks;
  return chunks;
}

std::vector<std::uint8_t> WriteChunkIndex(const ChunkIndex& index) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + kEntrySize * index.chunks.size());
  out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
  PutU32(out, index.params.min);
  PutU32(out, index.params.avg);
  PutU32(out, index.params.max);
  PutU32(out, 0);
  PutU64(out, index.file_size);
  PutU64(out, index.chunks.size());
  for (const auto& c : index.chunks) {
    PutU64(out, c.offset);
    PutU32(out, c.length);
    out.insert(out.end(), c.sha256.begin(), c.sha256.end());
  }
  return out;
}

std::string ReadChunkIndex(std::span<const std::uint8_t> bytes, ChunkIndex& out) {
  out = {};
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return "not a chunk index (no KTCDC1 header)";
  const std::uint8_t* p = bytes.data();
  ChunkParams params{GetU32(p + 8), GetU32(p + 12), GetU32(p + 16)};
  if (auto why = CheckChunkParams(params); !why.empty()) return why;
  if (GetU32(p + 20) != 0) return "unknown chunk index flags";
  const std::uint64_t file_size = GetU64(p + 24);
  const std::uint64_t count = GetU64(p + 32);
  // Checked before anything is sized from it: a count of a billion costs
  // nothing here.
  if (count > kMaxChunks) return fmt::format("{} chunks, more than the {} an index may hold", count, kMaxChunks);
  if ((bytes.size() - kHeaderSize) != count * kEntrySize)
    return fmt::format("{} bytes of entries for {} chunks", bytes.size() - kHeaderSize, count);
  if (count == 0 ? file_size != 0 : count > file_size / params.min + 1)
    return fmt::format("{} chunks cannot tile a file of {} bytes with chunks of at least {}", count, file_size,
                       params.min);
  ChunkIndex index;
  index.params = params;
  index.file_size = file_size;
  index.chunks.resize(static_cast<size_t>(count));
  std::uint64_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = p + kHeaderSize + i * kEntrySize;
    Chunk& c = index.chunks[i];
    c.offset = GetU64(e);
    c.length = GetU32(e + 8);
    std::memcpy(c.sha256.data(), e + 12, 32);
    if (c.offset != end) return fmt::format("chunk {} starts at {}, not where the one before ends ({})", i, c.offset, end);
    if (c.length == 0 || c.length > params.max || (c.length < params.min && i + 1 != count))
      return fmt::format("chunk {} is {} bytes long, outside {}..{}", i, c.length, params.min, params.max);
    if (c.length > file_size - end) return fmt::format("chunk {} ends past the file's {} bytes", i, file_size);
    end += c.length;
  }
  if (end != file_size) return fmt::format("the chunks cover {} of the file's {} bytes", end, file_size);
  out = std::move(index);
  return {};
}

}  // namespace kt
