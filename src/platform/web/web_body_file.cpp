// Body files and resume: the strand of jobs that hashes a body as it arrives,
// writes it to a temporary file beside its destination and commits it by a
// rename (or a link of an unnamed file) once its digests match; the sidecar
// that lets a later attempt or run resume a large body with a Range request.
// Strands run as drain tasks on the platform's worker pool.
#include "platform/web/web_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "platform/engine/worker_pool.h"

namespace kt {
namespace detail {

std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{}-{}-{:08x}", ::getpid(), counter++, static_cast<unsigned>(rng()));
}

std::string Sidecar::Text() const {
  return fmt::format("url={}\netag={}\nlast-modified={}\nmd5={}\ntotal={}\n", url, etag, last_modified, md5, total);
}

std::optional<Sidecar> Sidecar::Read(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Sidecar s;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "url") s.url = v;
    else if (k == "etag") s.etag = v;
    else if (k == "last-modified") s.last_modified = v;
    else if (k == "md5") s.md5 = v;
    else if (k == "total") s.total = std::strtoull(v.c_str(), nullptr, 10);
  }
  return s;
}

namespace {

[[noreturn]] void FailIo(const char* what, const std::string& path, int err) {
  throw IoError(fmt::format("Could not {} \"{}\": {}", what, path, std::strerror(err)));
}

void WriteAll(int fd, const std::uint8_t* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailIo("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void CloseFile(detail::FileState& f) {
  if (f.fd >= 0) ::close(std::exchange(f.fd, -1));
}

void OpenFile(detail::FileState& f, std::uint64_t keep, const std::string& sidecar_text) {
  CloseFile(f);
  f.failure.clear();
  f.md5 = std::make_unique<crypto::Md5>();
  f.sha256 = f.spec->sha256 ? std::make_unique<crypto::Sha256>() : nullptr;
  f.size = 0;
  if (f.spec->create_folder) {
    auto folder = Files::DirectoryName(f.spec->path);
    if (!folder.empty() && !Files::DirectoryExists(folder)) Files::CreateDirectories(folder);
  }
  if (keep > 0) {
    // Resuming: hash the bytes already there, then append.
    f.fd = ::open(f.temp.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0) FailIo("open", f.temp, errno);
    std::vector<std::uint8_t> buf(1u << 20);
    std::uint64_t left = keep;
    while (left > 0) {
      ssize_t n = ::read(f.fd, buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) FailIo("read", f.temp, n < 0 ? errno : EIO);
      f.md5->Update({buf.data(), static_cast<size_t>(n)});
      if (f.sha256) f.sha256->Update({buf.data(), static_cast<size_t>(n)});
      left -= static_cast<std::uint64_t>(n);
    }
    if (::ftruncate(f.fd, static_cast<off_t>(keep)) != 0 || ::lseek(f.fd, static_cast<off_t>(keep), SEEK_SET) < 0)
      FailIo("write", f.temp, errno);
    f.size = keep;
    f.resumable = true;
  } else {
    f.unnamed = false;
    if (sidecar_text.empty()) {
      // Nothing to resume: a file without a name, linked under the target only
      // once it is whole. A crash leaves nothing behind, and a new file costs
      // the folder one entry instead of a create and a rename.
      auto folder = Files::DirectoryName(f.spec->path);
      f.fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      f.unnamed = f.fd >= 0;
      if (f.unnamed && f.stable && f.sidecar_seen) ::unlink(f.temp.c_str());  // an old partial we do not resume
    }
    if (!f.unnamed) {
      int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (f.stable ? 0 : O_EXCL);
      f.fd = ::open(f.temp.c_str(), flags, 0666);
    }
    if (f.fd < 0) FailIo("write", f.spec->path, errno);
    if (f.stable && (f.resumable || f.sidecar_seen)) ::unlink(f.sidecar.c_str());
    f.resumable = f.sidecar_seen = false;
  }
  if (f.stable && !sidecar_text.empty() && keep == 0) {
    // Written beside the partial file, after it exists: a sidecar never
    // describes bytes that are not there.
    int fd = ::open(f.sidecar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      try {
        WriteAll(fd, reinterpret_cast<const std::uint8_t*>(sidecar_text.data()), sidecar_text.size(), f.sidecar);
        f.resumable = true;
      } catch (const IoError&) {
        ::unlink(f.sidecar.c_str());
      }
      ::close(fd);
    }
  }
}

// Gives an unnamed file the target's name: a link where the target is new, a
// link under the temporary name and a rename over an existing target.
int LinkUnnamed(int fd, detail::FileState& f) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, f.spec->path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != EEXIST) return errno;
  ::unlink(f.temp.c_str());
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, f.temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  if (::rename(f.temp.c_str(), f.spec->path.c_str()) != 0) {
    int err = errno;
    ::unlink(f.temp.c_str());
    return err;
  }
  return 0;
}

}  // namespace

void RunJob(Transfer& t, FileJob& job) {
  auto& f = t.file;
  try {
    switch (job.kind) {
      case FileJob::Open:
        OpenFile(f, job.keep, job.sidecar);
        break;
      case FileJob::Data:
        if (!f.failure.empty()) break;
        if (f.fd < 0) OpenFile(f, 0, {});
        f.md5->Update(job.bytes);
        if (f.sha256) f.sha256->Update(job.bytes);
        WriteAll(f.fd, job.bytes.data(), job.bytes.size(), f.spec->path);
        f.size += job.bytes.size();
        break;
      case FileJob::Finish: {
        if (!f.failure.empty()) throw IoError(f.failure);
        if (!job.keep) OpenFile(f, 0, {});  // no body byte came in this attempt
        t.body_md5 = f.md5->FinishHex();
        if (f.sha256) t.body_sha256 = f.sha256->FinishHex();
        const bool match =
            (!f.spec->md5 || t.body_md5 == *f.spec->md5) && (!f.spec->sha256 || t.body_sha256 == *f.spec->sha256);
        int fd = std::exchange(f.fd, -1);
        int err = 0;
        if (match && f.spec->flush == Flush::ToDisk && ::fsync(fd) != 0) err = errno;
        if (match && err == 0) {
          // No lock of ours around the folder's entries: the strands make and
          // link files side by side (a process-wide one made the first run of
          // 20,000 small files a fifth slower, in hand-offs between them).
          if (f.unnamed)
            err = LinkUnnamed(fd, f);  // before the close, which would free an unnamed file
          else if (::rename(f.temp.c_str(), f.spec->path.c_str()) != 0)
            err = errno;
        }
        if (::close(fd) != 0 && err == 0) err = errno;
        if (f.stable && f.resumable) ::unlink(f.sidecar.c_str());
        f.resumable = false;
        if ((!match || err != 0) && !f.unnamed) ::unlink(f.temp.c_str());
        if (err != 0) FailIo("write", f.spec->path, err);
        t.outcome = match ? FileOutcome::Committed : FileOutcome::Mismatch;
        break;
      }
      case FileJob::Keep:
        // Kept only where a sidecar lets a later attempt or run resume it.
        CloseFile(f);
        if (f.resumable && f.failure.empty()) {
          t.outcome = FileOutcome::Kept;
          break;
        }
        if (f.fd < 0 && !f.md5) {  // never opened in this run: an earlier run's partial stays
          t.outcome = FileOutcome::Kept;
          break;
        }
        if (!f.unnamed) ::unlink(f.temp.c_str());
        if (f.stable) ::unlink(f.sidecar.c_str());
        t.outcome = FileOutcome::Discarded;
        break;
      case FileJob::Discard:
        CloseFile(f);
        if (!f.unnamed) ::unlink(f.temp.c_str());
        if (f.stable) ::unlink(f.sidecar.c_str());
        t.outcome = FileOutcome::Discarded;
        break;
    }
  } catch (const std::exception& e) {
    if (f.failure.empty()) f.failure = e.what();
    CloseFile(f);
    if (!f.unnamed) ::unlink(f.temp.c_str());
    if (f.stable) ::unlink(f.sidecar.c_str());
    if (job.kind == FileJob::Finish || job.kind == FileJob::Keep || job.kind == FileJob::Discard)
      t.outcome = FileOutcome::Failed;
  }
}


namespace {

// One strand after another until none is ready.
void Drain(State& st) {
  for (;;) {
    TransferPtr t;
    {
      std::lock_guard lock(st.pool_mu);
      if (st.ready.empty()) {
        --st.strands_running;
        st.pool_cv.notify_all();
        return;
      }
      t = std::move(st.ready.front());
      st.ready.pop_front();
    }
    for (;;) {
      std::vector<FileJob> batch;
      {
        std::lock_guard lock(t->job_mu);
        if (t->jobs.empty()) {
          t->scheduled = false;
          break;
        }
        batch.swap(t->jobs);
      }
      for (auto& job : batch) {
        const size_t n = job.bytes.size();
        const bool ends = job.kind == FileJob::Finish || job.kind == FileJob::Keep || job.kind == FileJob::Discard;
        RunJob(*t, job);
        if (n) {
          std::lock_guard lock(st.pool_mu);
          st.backlog -= n;
          st.backlog_cv.notify_all();
          if (job.bytes.capacity() >= kStageBytes && st.free_buffers.size() < 32) {
            job.bytes.clear();
            st.free_buffers.push_back(std::move(job.bytes));
          }
        }
        job.bytes = {};
        if (ends) {
          std::lock_guard lock(st.mu);
          st.inbox_file_done.push_back(t);
          WakeNet(st);
        }
      }
    }
  }
}

}  // namespace

void PostStrands(State& st) {
  size_t n = 0;
  {
    std::lock_guard lock(st.pool_mu);
    const size_t want = std::min(st.strand_width, st.ready.size());
    if (want > st.strands_running) n = want - st.strands_running;
    st.strands_running += n;
  }
  for (size_t i = 0; i < n; ++i) WorkerPool::Shared().Post([&st] { Drain(st); });
}

void StopStrands(State& st) {
  std::unique_lock lock(st.pool_mu);
  st.pool_stop = true;
  st.backlog_cv.notify_all();
  st.pool_cv.wait(lock, [&] { return st.strands_running == 0; });
}

}  // namespace detail

std::string WebBodyFile::PartialPath(const std::string& path) {
  auto p = std::filesystem::path(path);
  return (p.parent_path() / ("." + p.filename().string() + detail::kPartialSuffix)).string();
}

std::string WebBodyFile::SidecarPath(const std::string& path) { return PartialPath(path) + ".resume"; }

}  // namespace kt
