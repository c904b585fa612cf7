/*
 * Wraps POSIX calls and std::filesystem so that whole files are read in one call and replaced in
 * one step. Reads share one template that loops until end of file. The whole-file writes go
 * through AtomicFileWriter: Write opens a temporary file on first use and appends to it, and
 * Commit flushes, closes and renames it. Until that rename, Discard, also run by the destructor,
 * can drop the work. System errors are turned into IoError by the two Fail overloads, while the
 * existence checks just answer false.
 */
#include "platform/io/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kt {
namespace {

[[noreturn]] void Fail(std::string_view what, const std::filesystem::path& path, int err) {
  throw IoError(fmt::format("Could not {} \"{}\": {}", what, path.string(), std::strerror(err)));
}

[[noreturn]] void Fail(std::string_view what, const std::filesystem::path& path, const std::error_code& ec) {
  throw IoError(fmt::format("Could not {} \"{}\": {}", what, path.string(), ec.message()));
}

// Reads a whole file into any contiguous byte container.
template <typename Buffer>
Buffer ReadWhole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("read", path, errno);
  Buffer out;
  struct stat st {};
  // A folder can be opened read-only, so it is caught here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    Fail("read", path, EISDIR);
  }
  // The size is only a hint to save reallocations; the loop reads to end of file, so a file that
  // grows or reports size 0 is still read whole.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      Fail("read", path, err);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return out;
}

void WriteFully(int fd, const std::uint8_t* data, size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // A write may accept fewer bytes than asked, so the loop advances by n; an interrupted call is
    // simply repeated.
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  // One generator per thread needs no lock; the atomic counter keeps names distinct between
  // threads of this process.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{}-{}-{:08x}", ::getpid(), counter++, static_cast<unsigned>(rng()));
}

}  // namespace

bool Files::Exists(const Path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool Files::DirectoryExists(const Path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::string Files::ReadAllText(const Path& path) { return ReadWhole<std::string>(path); }

std::vector<std::uint8_t> Files::ReadAllBytes(const Path& path) { return ReadWhole<std::vector<std::uint8_t>>(path); }

void Files::WriteAllBytes(const Path& path, std::span<const std::uint8_t> bytes, Flush flush) {
  AtomicFileWriter writer(path, flush);
  writer.Write(bytes);
  writer.Commit();
}

void Files::WriteAllText(const Path& path, std::string_view text, Flush flush) {
  WriteAllBytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, flush);
}

void Files::WriteOwnerOnlyText(const Path& path, std::string_view text) {
  AtomicFileWriter writer(path, Flush::ToDisk, 0600);
  writer.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  writer.Commit();
}

void Files::Delete(const Path& path) {
  // errno is ENOENT when nothing is there, which already is the wanted result.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail("delete", path, errno);
}

void Files::CreateDirectories(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) Fail("create the folder", path, ec);
  if (!DirectoryExists(path)) Fail("create the folder", path, ENOTDIR);
}

std::vector<Files::Path> Files::Enumerate(const Path& folder, std::string_view wildcard) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) Fail("list the folder", folder, ec);
  // fnmatch needs a NUL-terminated pattern, which a string_view does not promise.
  const std::string pattern(wildcard);
  std::vector<Path> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) Fail("list the folder", folder, ec);
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen here.
  if (ec) Fail("list the folder", folder, ec);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Files::DirectoryName(std::string_view path) {
  return std::filesystem::path(path).parent_path().string();
}

bool Files::IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, Flush flush, unsigned mode)
    : target_(std::move(target)), flush_(flush), mode_(mode) {}

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

void AtomicFileWriter::Open() {
  if (committed_) throw IoError(fmt::format("Could not write \"{}\": the file was already committed", target_.string()));
  // Same folder as the target, so the final rename never crosses file systems.
  auto name = target_.filename().string();
  if (name.empty()) Fail("write", target_, EISDIR);
  // Target "/a/b.txt" gives a name like "/a/.b.txt.tmp-812-0-0000beef". The leading dot hides it
  // from Enumerate with "*".
  temp_ = target_.parent_path() / ("." + name + TempSuffix());
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode_));
  if (fd_ < 0) {
    int err = errno;
    // Nothing was created, so Discard must not unlink a file of that name owned by someone else.
    temp_.clear();
    Fail("write", target_, err);
  }
}

void AtomicFileWriter::Write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) Open();
  try {
    WriteFully(fd_, bytes.data(), bytes.size(), target_);
  } catch (...) {
    Discard();
    throw;
  }
  size_ += bytes.size();
}

void AtomicFileWriter::Commit() {
  if (fd_ < 0) Open();
  // Taking the descriptor out first means a later Discard cannot close the same number again.
  int fd = std::exchange(fd_, -1);
  int err = 0;
  if (flush_ == Flush::ToDisk && ::fsync(fd) != 0) err = errno;
  // Close runs even after a failed fsync, and the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp_.c_str());
    temp_.clear();
    Fail("write", target_, err);
  }
  // With the name cleared, the destructor has nothing left to unlink.
  temp_.clear();
  committed_ = true;
}

void AtomicFileWriter::Discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace kt
