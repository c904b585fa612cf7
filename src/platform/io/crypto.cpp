#include "platform/io/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/engine/worker_pool.h"
#include "platform/io/file_ring.h"
#include "platform/io/files.h"
#include "platform/io/md5_lanes.h"

namespace kt::crypto {
namespace {

[[noreturn]] void FailCrypto(std::string_view what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw CryptoError(fmt::format("{} failed: {}", what, reason));
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string Digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) FailCrypto("Digest");
  return ToHex({out, len});
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlongs
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return len;
}

// Reads an open file to its end into the digest and closes it.
void HashFdInto(int fd, const std::filesystem::path& path, EVP_MD_CTX* ctx) {
  // One buffer per thread: many small files cost no allocation each.
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[256 * 1024]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 256 * 1024);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw IoError(fmt::format("Could not read \"{}\": {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(n)) != 1) {
      ::close(fd);
      FailCrypto("Digest");
    }
  }
  ::close(fd);
}

void HashFileInto(const std::filesystem::path& path, EVP_MD_CTX* ctx) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError(fmt::format("Could not read \"{}\": {}", path.string(), std::strerror(errno)));
  HashFdInto(fd, path, ctx);
}

// Digests fetched once: OpenSSL's implicit fetch at every init takes a lock
// that many hashing threads contend for.
const EVP_MD* FetchedMd5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* FetchedSha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

void RegisterLibraryExit() {
  if (OPENSSL_init_crypto(0, nullptr) != 1) FailCrypto("Initialisation");
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string ToAscii(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(utf8, i);
    out.push_back('?');
    i += len == 0 ? 1 : len;
  }
  return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (!ctx || !FetchedMd5() || EVP_DigestInit_ex(ctx, FetchedMd5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    FailCrypto("MD5");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::Update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) FailCrypto("MD5");
}

std::array<std::uint8_t, 16> Md5::Finish() {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
    FailCrypto("MD5");
  return out;
}

std::string Md5::FinishHex() {
  auto d = Finish();
  return ToHex(d);
}

std::string Md5Hex(std::span<const std::uint8_t> bytes) { return Digest(EVP_md5(), bytes); }

std::string Md5FileHex(const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) FailCrypto("MD5");
  HashFileInto(path, ctx.get());
  unsigned char out[16];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) FailCrypto("MD5");
  return ToHex({out, len});
}

// ---- many files -------------------------------------------------------------------

FileStamp StampOf(const struct ::stat& sb) {
  FileStamp s;
  s.regular = S_ISREG(sb.st_mode);
  s.device = sb.st_dev;
  s.inode = sb.st_ino;
  s.size = sb.st_size;
  s.mtime_ns = sb.st_mtim.tv_sec * 1'000'000'000LL + sb.st_mtim.tv_nsec;
  s.ctime_ns = sb.st_ctim.tv_sec * 1'000'000'000LL + sb.st_ctim.tv_nsec;
  return s;
}


namespace {

// Files above this wait for phase two, where they go largest first: one large
// file taken last would otherwise keep a single worker busy after all others.
// Below it, files share the MD5 lanes, slower per file but far cheaper per byte.
constexpr std::int64_t kLargeFile = 4 << 20;
// Small files opened with plain system calls are bound by the kernel's lock
// on the process's file table: a few workers hash them faster than all the
// cores (through rings, every worker helps: see RingsServe). A file of this
// size or more brings another worker, up to the limit, since its digest is
// what then takes the time.
constexpr unsigned kSmallFileWorkers = 4;
constexpr std::int64_t kBusyFile = 1 << 20;
constexpr size_t kReadChunk = 256 * 1024;

[[noreturn]] void FailRead(const std::filesystem::path& path, int err) {
  throw IoError(fmt::format("Could not read \"{}\": {}", path.string(), std::strerror(err)));
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads an open regular file once into every digest asked for.
FileDigests HashOpenFile(int fd, const std::filesystem::path& path, const FileStamp& stamp, unsigned digests) {
  FdCloser closer{fd};
  // One buffer and context per thread: many small files cost no allocation each.
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadChunk]);
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md5(EVP_MD_CTX_new());
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> sha(EVP_MD_CTX_new());
  EVP_MD_CTX* ctx[2] = {(digests & kMd5) ? md5.get() : nullptr, (digests & kSha256) ? sha.get() : nullptr};
  const EVP_MD* md[2] = {FetchedMd5(), FetchedSha256()};
  for (int k = 0; k < 2; ++k)
    if (ctx[k] && (!md[k] || EVP_DigestInit_ex(ctx[k], md[k], nullptr) != 1)) FailCrypto("digest");
  if (stamp.size >= kLargeFile) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailRead(path, errno);
    }
    if (n == 0) break;
    for (auto* c : ctx)
      if (c && EVP_DigestUpdate(c, buf.get(), static_cast<size_t>(n)) != 1) FailCrypto("digest");
    total += n;
    // A short read of a regular file is its end; past the size seen, no second
    // read just to be told so (a file that grew since is read to its new end).
    if (static_cast<size_t>(n) < kReadChunk && total >= stamp.size) break;
  }
  FileDigests out;
  out.stamp = stamp;
  std::string* hex[2] = {&out.md5, &out.sha256};
  for (int k = 0; k < 2; ++k) {
    if (!ctx[k]) continue;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx[k], d, &len) != 1) FailCrypto("digest");
    *hex[k] = ToHex({d, len});
  }
  return out;
}

}  // namespace

// A worker's handle on the folder of its last file: names are then looked up
// from there, not walked from the root for every file.
struct FolderCache {
  std::string path;
  std::string joined;  // a whole path For may point into
  int fd = -1;
  ~FolderCache() {
    if (fd >= 0) ::close(fd);
  }
  // The folder to resolve `leaf` from, and `leaf`, for the path.
  int For(const std::string& full, const char*& leaf) {
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) {
      leaf = full.c_str();
      return AT_FDCWD;
    }
    std::string_view folder(full.data(), slash == 0 ? 1 : slash);
    if (fd < 0 || folder != path) {
      if (fd >= 0) ::close(fd);
      path.assign(folder);
      fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {  // the open of the whole path reports what is wrong
      leaf = full.c_str();
      return AT_FDCWD;
    }
    leaf = full.c_str() + slash + 1;
    return fd;
  }
};

bool HoldsAll(const FileDigests& d, unsigned digests) {
  if (!d.stamp.regular) return true;  // no file there: no digest to have
  return (!(digests & kMd5) || !d.md5.empty()) && (!(digests & kSha256) || !d.sha256.empty());
}

struct FilesHashJob::State {
  std::vector<HashItem> items;
  unsigned digests = 0;
  std::vector<FileDigests> results;
  std::vector<std::exception_ptr> errors;
  std::atomic<size_t> next{0};        // phase one: the next item in list order
  std::atomic<size_t> unresolved{0};  // phase-one items neither hashed nor set aside yet
  std::atomic<bool> stop{false};
  std::atomic<bool> fresh_from_now{false};
  std::atomic<unsigned> workers_started{0};  // calls of Work() posted or made, up to workers_max
  unsigned workers_max = 1;
  std::weak_ptr<State> self;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::int64_t, size_t>> large;  // (size, item), a max-heap; under mu
  // Calls of Work() under way (started on a worker, or a caller's); changed
  // under mu.
  std::atomic<unsigned> running{0};
  bool closed = false;  // posted calls that start from now on do nothing; under mu
  std::filesystem::path base;  // item paths are relative to it when not empty
  int base_fd = -1;

  // Opens item i for phase one. Returns the open file to hash now (its stamp in
  // `stamp`), or -1 when there is nothing to hash here: the result is set (a
  // known digest that stands, no file there) or, with `aside`, it is large and
  // waits for phase two.
  int Claim(size_t i, FolderCache& folder, FileStamp& stamp, bool& aside, bool& fresh) {
    const HashItem& item = items[i];
    const char* leaf = nullptr;
    const int at = Resolve(item, folder, leaf);
    if (item.known && HoldsAll(*item.known, digests)) {
      struct stat sb {};
      if (::fstatat(at, leaf, &sb, 0) == 0 ? StampOf(sb) == item.known->stamp && item.known->stamp.regular
                                           : (errno == ENOENT || errno == ENOTDIR) && item.known->stamp == FileStamp{}) {
        results[i] = *item.known;
        return -1;
      }
    }
    // Read before the open: a mark that comes between leaves the file not fresh.
    fresh = fresh_from_now.load(std::memory_order_acquire);
    int fd = ::openat(at, leaf, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO in its place must not block
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR) FailRead(Shown(item), errno);
      results[i].fresh = fresh;  // nothing there, as of then
      return -1;  // nothing there: an empty result
    }
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ::close(fd);
      return -1;
    }
    stamp = StampOf(sb);
    if (stamp.size >= kBusyFile) AddWorker();
    if (stamp.size >= kLargeFile) {
      ::close(fd);
      aside = true;
      SetAside(i, stamp.size);
      return -1;
    }
    return fd;
  }

  // Phase one a file at a time.
  void FirstOneByOne(FolderCache& folder) {
    for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < items.size();) {
      bool aside = false;
      try {
        FileStamp stamp;
        bool fresh = false;
        if (int fd = Claim(i, folder, stamp, aside, fresh); fd >= 0) {
          results[i] = HashOpenFile(fd, Shown(items[i]), stamp, digests);
          results[i].fresh = fresh;
        }
      } catch (...) {
        errors[i] = std::current_exception();
      }
      if (!aside) Resolved();
    }
  }

  // As Claim, for a ring that opens and reads the file itself: no descriptor
  // here, only the stat, taken before the ring's open. A file replaced in
  // between has a stamp older than the bytes read, so wherever the stamp is
  // compared it is hashed again, never trusted. True when the file is to be
  // read now.
  bool ClaimStat(size_t i, int dir, FileStamp& stamp, bool& aside, bool& fresh) {
    const HashItem& item = items[i];
    // Read before the stat that stands for "nothing there" and before the open.
    fresh = fresh_from_now.load(std::memory_order_acquire);
    struct stat sb {};
    const int err = ::fstatat(dir, item.path.c_str(), &sb, 0) == 0 ? 0 : errno;
    if (item.known && HoldsAll(*item.known, digests) &&
        (err == 0 ? StampOf(sb) == item.known->stamp && item.known->stamp.regular
                  : (err == ENOENT || err == ENOTDIR) && item.known->stamp == FileStamp{})) {
      results[i] = *item.known;
      return false;
    }
    if (err != 0) {
      if (err != ENOENT && err != ENOTDIR) FailRead(Shown(item), err);
      results[i].fresh = fresh;
      return false;
    }
    if (!S_ISREG(sb.st_mode)) return false;  // an empty result, as when it is opened and found no file
    stamp = StampOf(sb);
    if (stamp.size >= kBusyFile) AddWorker();
    if (stamp.size >= kLargeFile) {
      aside = true;
      SetAside(i, stamp.size);
      return false;
    }
    return true;
  }

  void SetAside(size_t i, std::int64_t size) {
    std::lock_guard lock(mu);
    large.emplace_back(size, i);
    std::push_heap(large.begin(), large.end());
    if (unresolved.fetch_sub(1) == 1)
      cv.notify_all();  // the last of phase one: waiting workers may end
    else
      cv.notify_one();
  }

  // Phase one sixteen files at a time, their MD5s side by side in the lanes of
  // one register set (md5_lanes.h); a SHA-256 asked for too is fed from the
  // same reads. With the thread's ring (file_ring.h), the lanes' opens and
  // reads go to the kernel together, a batch per system call, and open no
  // descriptor of the process.
  void FirstInLanes(FolderCache& folder) {
    using detail::kLanes;
    static_assert(detail::FileRing::kSlots >= kLanes);
    constexpr size_t kChunk = 32 * 1024;      // read at a time, a multiple of 64
    constexpr size_t kStride = kChunk + 192;  // + a partial block carried over and the padding
    // One buffer per thread, taken at the first file to read (a pass of known
    // digests reads none) and left unwritten: only the pages the files fill
    // count, a few per lane for small files.
    thread_local std::unique_ptr<std::uint8_t[]> lane_buf;
    std::uint8_t* buf = nullptr;
    // Items relative to one folder handle only: the ring's requests name it
    // after the lookup that chose it, so it must not change meanwhile.
    detail::FileRing* ring = base_fd >= 0 ? detail::FileRing::ForThisThread() : nullptr;
    // The folder again, a handle of this worker's own: every lookup from a
    // handle counts a reference on it, and one handle shared by all workers
    // makes that count a line of memory they all fight over.
    const int own_dir = ring ? ::openat(base_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    const int dir = own_dir >= 0 ? own_dir : base_fd;
    struct RingCloser {
      detail::FileRing* ring;
      int dir;
      ~RingCloser() {
        if (ring) ring->CloseAll();
        if (dir >= 0) ::close(dir);
      }
    } ring_closer{ring, own_dir};
    struct Lane {
      int fd = -1;  // with a ring, the lane's slot while it has a file
      size_t item = 0;
      FileStamp stamp;
      bool fresh = false;
      std::int64_t total = 0;
      size_t pos = 0, end = 0;  // the bytes in its stretch of buf still to go through MD5
      bool last = false;        // the padding is in
      bool asked = false;       // a ring request is out for it
    } lanes[kLanes];
    detail::Md5LaneState state;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> sha[kLanes];
    if (digests & kSha256)
      for (auto& ctx : sha) ctx.reset(EVP_MD_CTX_new());

    // What a read of lane k brought (n bytes after those it kept).
    auto took = [&](int k, size_t n) {
      Lane& l = lanes[k];
      std::uint8_t* at = buf + k * kStride;
      if (sha[k] && EVP_DigestUpdate(sha[k].get(), at + l.end, n) != 1) FailCrypto("digest");
      l.total += static_cast<std::int64_t>(n);
      l.end += n;
      // A short read of a regular file is its end (see HashOpenFile).
      if (n == 0 || (n < kChunk && l.total >= l.stamp.size)) {
        const size_t whole = l.end & ~size_t{63};
        l.end = whole + detail::Md5Pad(at + whole, l.end - whole, static_cast<std::uint64_t>(l.total));
        l.last = true;
      }
    };
    auto refill = [&](int k) {
      Lane& l = lanes[k];
      std::uint8_t* at = buf + k * kStride;
      const size_t keep = l.end - l.pos;  // less than a block
      std::memmove(at, at + l.pos, keep);
      l.pos = 0;
      l.end = keep;
      if (ring) {
        ring->Read(static_cast<unsigned>(k), at + keep, kChunk, static_cast<std::uint64_t>(l.total));
        l.asked = true;
        return;
      }
      ssize_t n;
      do n = ::read(l.fd, at + keep, kChunk);
      while (n < 0 && errno == EINTR);
      if (n < 0) FailRead(Shown(items[l.item]), errno);
      took(k, static_cast<size_t>(n));
    };
    auto drop = [&](int k, std::exception_ptr error) {
      Lane& l = lanes[k];
      if (error) errors[l.item] = error;
      if (!ring) ::close(l.fd);  // a slot stays until its next open replaces it
      l.fd = -1;
      l.asked = false;
      Resolved();
    };
    // The ring's answers for the lanes that asked.
    auto answered = [&](int k) {
      Lane& l = lanes[k];
      l.asked = false;
      const auto& out = ring->Of(static_cast<unsigned>(k));
      if (out.open < 0) {
        if (-out.open != ENOENT && -out.open != ENOTDIR) FailRead(Shown(items[l.item]), -out.open);
        results[l.item] = {};
        results[l.item].fresh = l.fresh;  // gone since its stat: nothing there, as of then
        drop(k, nullptr);
        return;
      }
      if (out.read < 0) FailRead(Shown(items[l.item]), -out.read);
      took(k, static_cast<size_t>(out.read));
    };
    auto finish = [&](int k) {
      Lane& l = lanes[k];
      FileDigests& out = results[l.item];
      std::uint8_t md[EVP_MAX_MD_SIZE];
      state.Digest(k, md);
      out.md5 = ToHex({md, 16});
      unsigned int len = 0;
      if (sha[k]) {
        if (EVP_DigestFinal_ex(sha[k].get(), md, &len) != 1) FailCrypto("digest");
        out.sha256 = ToHex({md, len});
      }
      out.stamp = l.stamp;
      out.fresh = l.fresh;
    };

    bool more = true;
    for (;;) {
      for (int k = 0; k < kLanes && more; ++k) {
        while (lanes[k].fd < 0 && more) {
          size_t i;
          if (stop.load(std::memory_order_relaxed) || (i = next.fetch_add(1)) >= items.size()) {
            more = false;
            break;
          }
          bool aside = false;
          try {
            FileStamp stamp;
            bool fresh = false;
            const int fd = ring ? (ClaimStat(i, dir, stamp, aside, fresh) ? k : -1) : Claim(i, folder, stamp, aside, fresh);
            if (fd < 0) {
              if (!aside) Resolved();
              continue;
            }
            if (!buf) {
              if (!lane_buf) lane_buf.reset(new std::uint8_t[kStride * kLanes]);
              buf = lane_buf.get();
            }
            lanes[k] = Lane{fd, i, stamp, fresh};
            state.Reset(k);
            if (sha[k] && EVP_DigestInit_ex(sha[k].get(), FetchedSha256(), nullptr) != 1) FailCrypto("digest");
            if (ring) {
              ring->OpenAndRead(static_cast<unsigned>(k), dir, items[i].path.c_str(), buf + k * kStride, kChunk);
              lanes[k].asked = true;
            } else {
              refill(k);
            }
          } catch (...) {
            if (lanes[k].fd >= 0 && lanes[k].item == i) {
              drop(k, std::current_exception());
            } else {
              errors[i] = std::current_exception();
              if (!aside) Resolved();
            }
          }
        }
      }
      if (ring) {
        ring->Run();
        for (int k = 0; k < kLanes; ++k) {
          if (!lanes[k].asked) continue;
          try {
            answered(k);
          } catch (...) {
            drop(k, std::current_exception());
          }
        }
      }
      size_t blocks = SIZE_MAX;
      std::uint32_t offset[kLanes];
      for (int k = 0; k < kLanes; ++k) {
        offset[k] = static_cast<std::uint32_t>(k * kStride);  // an idle lane hashes what lies there, unread
        if (lanes[k].fd < 0) continue;
        offset[k] += static_cast<std::uint32_t>(lanes[k].pos);
        blocks = std::min(blocks, (lanes[k].end - lanes[k].pos) / 64);
      }
      if (blocks == SIZE_MAX) {
        if (more) continue;  // the ring's files all failed or went: fill the lanes again
        break;               // no lane busy, no file left
      }
      if (stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < kLanes; ++k)
          if (lanes[k].fd >= 0) drop(k, nullptr);
        break;
      }
      detail::Md5LaneBlocks(state, buf, offset, blocks);
      for (int k = 0; k < kLanes; ++k) {
        Lane& l = lanes[k];
        if (l.fd < 0) continue;
        l.pos += 64 * blocks;
        try {
          if (l.last && l.pos == l.end) {
            finish(k);
            drop(k, nullptr);
          } else if (l.end - l.pos < 64) {
            refill(k);
          }
        } catch (...) {
          drop(k, std::current_exception());
        }
      }
    }
  }

  void Second(size_t i, FolderCache& folder) {
    const HashItem& item = items[i];
    const char* leaf = nullptr;
    const int at = Resolve(item, folder, leaf);
    const bool fresh = fresh_from_now.load(std::memory_order_acquire);
    int fd = ::openat(at, leaf, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO in its place must not block
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR) FailRead(Shown(item), errno);
      results[i] = {};
      results[i].fresh = fresh;
      return;  // gone since phase one
    }
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ::close(fd);
      results[i] = {};
      results[i].fresh = fresh;
      return;
    }
    results[i] = HashOpenFile(fd, Shown(item), StampOf(sb), digests);
    results[i].fresh = fresh;
  }

  void AddWorker() {
    for (unsigned n = workers_started.load(std::memory_order_relaxed); n < workers_max;)
      if (workers_started.compare_exchange_weak(n, n + 1)) {
        if (auto me = self.lock()) WorkerPool::Shared().Post([me] { me->Posted(); });
        return;
      }
  }

  void Resolved() {
    if (unresolved.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  void Work() {
    FolderCache folder;
    if ((digests & kMd5) && detail::Md5LanesSupported())
      FirstInLanes(folder);
    else
      FirstOneByOne(folder);
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !large.empty() || unresolved.load() == 0 || stop.load(); });
        if (large.empty() || stop.load()) break;
        std::pop_heap(large.begin(), large.end());
        i = large.back().second;
        large.pop_back();
      }
      try {
        Second(i, folder);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
    Ended();
  }

  void Ended() {
    std::lock_guard lock(mu);
    if (running.fetch_sub(1, std::memory_order_release) == 1) cv.notify_all();
  }

  // A call posted to the pool: nothing once the job is closed (its caller did
  // the work itself, or it stopped), so that a busy pool never holds it up.
  void Posted() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      running.fetch_add(1);
    }
    Work();
  }

  bool Done() {
    std::lock_guard lock(mu);
    return running.load() == 0 && unresolved.load() == 0 && large.empty();
  }

  // Phase one goes through the workers' rings (see FirstInLanes).
  bool RingsServe() const {
    return base_fd >= 0 && (digests & kMd5) && detail::Md5LanesSupported() && detail::FileRing::Usable();
  }

  // Where to look up the item's path from, and the path to look up.
  int Resolve(const HashItem& item, FolderCache& cache, const char*& leaf) {
    if (base_fd >= 0) {
      leaf = item.path.c_str();
      return base_fd;
    }
    if (base.empty()) return cache.For(item.path.native(), leaf);
    cache.joined = (base / item.path).native();  // the folder could not be opened: its open reports why
    return cache.For(cache.joined, leaf);
  }
  std::filesystem::path Shown(const HashItem& item) const { return base.empty() ? item.path : base / item.path; }

  // Posts the workers' calls of Work() to the pool; with `caller_works`, the
  // caller's own call is counted too and it makes it next (when `running`).
  void Begin(std::vector<HashItem> list, unsigned which, unsigned max_threads, bool caller_works,
             const std::filesystem::path& folder, const std::shared_ptr<State>& self) {
    base = folder;
    // Looked up from one handle on the folder: no walk from the root per file.
    if (!base.empty()) base_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    items = std::move(list);
    digests = which;
    results.assign(items.size(), {});
    errors.assign(items.size(), nullptr);
    unresolved = items.size();
    unsigned n = max_threads ? max_threads : std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
    n = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(n, items.size())));
    if (items.empty()) return;
    this->self = self;
    workers_max = n;
    // More join as large files turn up; where the files open through rings,
    // the process's descriptor table is no wall and every worker helps.
    if (!max_threads && !RingsServe()) n = std::min(n, kSmallFileWorkers);
    workers_started = n;
    running = caller_works ? 1 : 0;
    for (unsigned t = caller_works ? 1 : 0; t < n; ++t) WorkerPool::Shared().Post([self] { self->Posted(); });

  }

  // Makes a call of Work() on this thread too, so that a busy pool never keeps
  // the job waiting, then waits for the calls that started.
  void Join(bool help) {
    if (help && !Done()) {
      {
        std::lock_guard lock(mu);
        running.fetch_add(1);
      }
      Work();
    }
    std::unique_lock lock(mu);
    closed = true;
    cv.wait(lock, [&] { return running.load() == 0; });
    lock.unlock();
    if (base_fd >= 0) ::close(base_fd);
    base_fd = -1;
    std::vector<HashItem>().swap(items);  // nothing reads them now: the results stand alone
  }

  void RethrowFirst() const {
    for (const auto& e : errors)
      if (e) std::rethrow_exception(e);
  }
};

FilesHashJob::FilesHashJob(std::vector<HashItem> items, unsigned digests, unsigned max_threads,
                           const std::filesystem::path& folder, bool fresh)
    : state_(std::make_shared<State>()) {
  state_->fresh_from_now = fresh;
  state_->Begin(std::move(items), digests, max_threads, false, folder, state_);
}

FilesHashJob::~FilesHashJob() {
  if (joined_) return;
  state_->stop = true;
  {
    std::lock_guard lock(state_->mu);
    state_->cv.notify_all();
  }
  state_->Join(false);
}

bool FilesHashJob::Ready() const { return state_->Done(); }

void FilesHashJob::MarkFresh() { state_->fresh_from_now.store(true, std::memory_order_release); }

const std::vector<FileDigests>& FilesHashJob::Results() {
  if (!joined_) {
    state_->Join(true);
    joined_ = true;
  }
  state_->RethrowFirst();
  return state_->results;
}

std::vector<FileDigests> HashFiles(std::vector<HashItem> items, unsigned digests, unsigned max_threads,
                                   const std::filesystem::path& folder) {
  auto st = std::make_shared<FilesHashJob::State>();
  st->Begin(std::move(items), digests, max_threads, true, folder, st);
  if (st->running.load() > 0) st->Work();
  st->Join(false);
  st->RethrowFirst();
  return std::move(st->results);
}

namespace {
std::vector<std::string> HexOfFiles(const std::vector<std::filesystem::path>& paths, unsigned max_threads, unsigned which) {
  std::vector<HashItem> items;
  items.reserve(paths.size());
  for (const auto& p : paths) items.push_back({p, nullptr});
  auto digests = HashFiles(std::move(items), which, max_threads);
  std::vector<std::string> out;
  out.reserve(digests.size());
  for (auto& d : digests) out.push_back(std::move(which == kMd5 ? d.md5 : d.sha256));
  return out;
}
}  // namespace

std::vector<std::string> Md5FilesHex(const std::vector<std::filesystem::path>& paths, unsigned max_threads) {
  return HexOfFiles(paths, max_threads, kMd5);
}

std::vector<std::string> Sha256FilesHex(const std::vector<std::filesystem::path>& paths, unsigned max_threads) {
  return HexOfFiles(paths, max_threads, kSha256);
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) { return Digest(EVP_sha256(), bytes); }

std::string Sha256FileHex(const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) FailCrypto("SHA-256");
  HashFileInto(path, ctx.get());
  unsigned char out[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) FailCrypto("SHA-256");
  return ToHex({out, len});
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    FailCrypto("SHA-256");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) FailCrypto("SHA-256");
}

std::string Sha256::FinishHex() {
  unsigned char out[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1 || len != sizeof out) FailCrypto("SHA-256");
  return ToHex({out, len});
}

// ---- Ed25519 ---------------------------------------------------------------------

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

Bio ReadBio(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) FailCrypto("Reading a key");
  return bio;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Pkey PrivateKey(std::string_view pem) {
  Bio bio = ReadBio(pem);
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) throw CryptoError("the private key is not a PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw CryptoError("the private key is not an Ed25519 key");
  return key;
}

Bytes RawPublic(EVP_PKEY* key) {
  Bytes raw(kEd25519PublicKeySize);
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size()) FailCrypto("Reading a public key");
  return raw;
}

}  // namespace

Ed25519KeyPair Ed25519Generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) FailCrypto("Ed25519 key generation");
  Bio priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1)
    FailCrypto("Writing an Ed25519 key");
  Ed25519KeyPair out{BioText(priv.get()), BioText(pub.get())};
  // The private text is left in the memory BIO; clear it before it is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(priv.get(), &data);
  if (data && n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
  return out;
}

std::vector<Bytes> Ed25519PublicKeysFromPem(std::string_view pem) {
  Bio bio = ReadBio(pem);
  std::vector<Bytes> out;
  for (;;) {
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) break;
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
      throw CryptoError("a public key in the text is not an Ed25519 key");
    out.push_back(RawPublic(key.get()));
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (out.empty()) throw CryptoError("no PEM public key (\"-----BEGIN PUBLIC KEY-----\") in the text");
  return out;
}

Bytes Ed25519PublicKeyOf(std::string_view private_pem) { return RawPublic(PrivateKey(private_pem).get()); }

Bytes Ed25519Sign(std::string_view private_pem, std::span<const std::uint8_t> message) {
  Pkey key = PrivateKey(private_pem);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    FailCrypto("Ed25519 signing");
  return sig;
}

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<Bytes> FromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Bytes RandomBytes(size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) FailCrypto("Random generator");
  return out;
}

namespace {
Bytes AesCbc(bool encrypt, std::span<const std::uint8_t> in, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> iv) {
  if (key.size() != kAes256KeySize) throw CryptoError("AES-256 needs a 32-byte key");
  if (iv.size() != kAesBlockSize) throw CryptoError("AES-CBC needs a 16-byte IV");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  const char* what = encrypt ? "AES encryption" : "AES decryption";
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    FailCrypto(what);
  Bytes out(in.size() + kAesBlockSize);
  int len = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) FailCrypto(what);
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) FailCrypto(what);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}
}  // namespace

Bytes Aes256CbcEncrypt(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv) {
  return AesCbc(true, plain, key, iv);
}

Bytes Aes256CbcDecrypt(std::span<const std::uint8_t> cipher, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv) {
  return AesCbc(false, cipher, key, iv);
}

Bytes Aes256CbcEncryptWithRandomKey(std::span<const std::uint8_t> plain) {
  Bytes key = RandomBytes(kAes256KeySize);
  Bytes iv = RandomBytes(kAesBlockSize);
  Bytes out;
  try {
    out = Aes256CbcEncrypt(plain, key, iv);
  } catch (...) {
    OPENSSL_cleanse(key.data(), key.size());
    throw;
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return out;
}

}  // namespace kt::crypto
