#include "platform/web/delta_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/engine/frame_hooks.h"
#include "platform/engine/log.h"
#include "platform/engine/worker_pool.h"
#include "platform/io/chunk_index.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"

namespace kt {

namespace {

struct DigestHash {
  size_t operator()(const Sha256Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// The temporary file being assembled; closed by its last holder. Workers and
// the main thread write to it at different offsets.
struct TempFile {
  int fd = -1;
  std::string path;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Work on the pool; the main thread polls `done`.
struct Job {
  std::atomic<bool> done{false};
  std::atomic<bool> canceled{false};
  std::string error;
  ChunkIndex local;         // chunking
  std::string md5, sha256;  // verifying
  bool committed = false;
};

// How much of the older copy is read before it counts as sharing nothing.
constexpr std::uint64_t kSampleBytes = 2u << 20;

struct Copy {
  std::uint64_t to, from;
  std::uint32_t length;
};

struct Range {
  std::uint64_t from, length;
};

std::string ErrnoText(const char* what, const std::string& path, int err) {
  return fmt::format("Could not {} \"{}\": {}", what, path, std::strerror(err));
}

bool PwriteAll(int fd, const std::uint8_t* p, size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

}  // namespace

struct DeltaFetch::Impl {
  enum class Step { Index, Chunking, Assembling, Verifying, Whole, Done };

  std::string url;
  WebBodyFile file;
  DeltaSource source;
  std::function<void()> on_change;

  Step step = Step::Index;
  Stats stats;
  bool done = false;
  float progress = 0;
  std::string error, md5, sha256, store_error;

  ScopedPollHook hook;
  std::unique_ptr<WebRequest> index_request, whole_request;
  ChunkIndex index;
  std::shared_ptr<Job> job, copy_job;
  std::shared_ptr<TempFile> temp;

  struct Running {
    Range range;
    std::unique_ptr<WebRequest> request;
    std::uint64_t got = 0;
    bool overflow = false, write_failed = false;
  };
  std::vector<Copy> copies;
  std::deque<Range> todo;
  std::vector<std::unique_ptr<Running>> running;
  std::uint64_t fetched_now = 0;  // of the ranges, as they arrive

  void Notify() {
    if (on_change) try {
        on_change();
      } catch (...) {
        // must not throw (web_request.h); nothing here depends on it
      }
  }

  void Start() {
    index_request = WebRequest::Get(source.index_url, WebRequest::Options{{}, {}, HttpVersion::Any, true, std::nullopt, {}});
    hook = ScopedPollHook([this] { Advance(); });
  }

  void Advance() {
    const Step before = step;
    const float was = progress;
    switch (step) {
      case Step::Index: OnIndex(); break;
      case Step::Chunking: OnChunked(); break;
      case Step::Assembling: OnAssembling(); break;
      case Step::Verifying: OnVerified(); break;
      case Step::Whole: OnWhole(); break;
      case Step::Done: break;
    }
    if (step != before || progress != was) Notify();
  }

  void OnIndex() {
    if (!index_request->IsDone()) return;
    const auto& bytes = index_request->Bytes();
    stats.index_bytes = bytes.size();
    if (!index_request->Error().empty())
      return Whole(fmt::format("the chunk index {} could not be fetched ({})", source.index_url, index_request->Error()), true);
    if (crypto::Sha256Hex(bytes) != source.index_sha256)
      return Whole(fmt::format("the chunk index {} does not have the SHA-256 the manifest gives", source.index_url), true);
    if (auto why = ReadChunkIndex(bytes, index); !why.empty())
      return Whole(fmt::format("the chunk index {} is refused: {}", source.index_url, why), true);
    index_request.reset();
    job = std::make_shared<Job>();
    auto wanted = std::make_shared<std::unordered_set<Sha256Digest, DigestHash>>();
    wanted->reserve(index.chunks.size());
    for (const auto& c : index.chunks) wanted->insert(c.sha256);
    WorkerPool::Shared().Post([j = job, path = source.previous_path, params = index.params, wanted] {
      try {
        // A copy that shares nothing in its first few megabytes is taken for
        // one that changed completely: the whole file then starts at once
        // instead of after a read of all of it.
        std::uint64_t seen = 0;
        bool shared = false;
        if (!j->canceled)
          j->local = ChunkFileWhile(path, params, [&](const Chunk& c) {
            shared = shared || wanted->count(c.sha256) > 0;
            seen += c.length;
            return !j->canceled && (shared || seen < kSampleBytes);
          });
        if (!shared && seen >= kSampleBytes) j->error = "shares nothing with the new version";
      } catch (const std::exception& e) {
        j->error = e.what();
      }
      j->done = true;
      Web::Wake();
    });
    step = Step::Chunking;
  }

  void OnChunked() {
    if (!job->done) return;
    auto local = std::move(job);
    if (!local->error.empty()) return Whole("", false);  // no older copy to build from
    std::unordered_map<Sha256Digest, const Chunk*, DigestHash> have;
    have.reserve(local->local.chunks.size());
    for (const auto& c : local->local.chunks) have.try_emplace(c.sha256, &c);
    std::uint64_t reused = 0;
    for (const auto& c : index.chunks) {
      auto it = have.find(c.sha256);
      if (it != have.end() && it->second->length == c.length) {
        copies.push_back({c.offset, it->second->offset, c.length});
        reused += c.length;
        continue;
      }
      if (!todo.empty() && todo.back().from + todo.back().length == c.offset &&
          todo.back().length + c.length <= kMaxRangeBytes)
        todo.back().length += c.length;  // adjacent: one range
      else
        todo.push_back({c.offset, c.length});
    }
    if (reused * 4 < index.file_size) return Whole("", false);  // not worth the ranges
    stats.reused_bytes = reused;

    temp = std::make_shared<TempFile>();
    const auto target = std::filesystem::path(file.path);
    static std::atomic<unsigned> counter{0};
    temp->path = (target.parent_path() / fmt::format(".{}.tmp-delta-{}-{}", target.filename().string(), ::getpid(),
                                                    counter++))
                     .string();
    temp->fd = ::open(temp->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temp->fd < 0 || ::ftruncate(temp->fd, static_cast<off_t>(index.file_size)) != 0) {
      const int err = errno;
      return Whole(ErrnoText("write", temp->path, err), true);
    }
    copy_job = std::make_shared<Job>();
    WorkerPool::Shared().Post([j = copy_job, t = temp, path = source.previous_path, list = std::move(copies)] {
      try {
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw IoError(ErrnoText("read", path, errno));
        std::vector<std::uint8_t> buf;
        for (const auto& c : list) {
          if (j->canceled) break;
          buf.resize(c.length);
          size_t got = 0;
          while (got < c.length) {
            const ssize_t n = ::pread(in, buf.data() + got, c.length - got, static_cast<off_t>(c.from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              const int err = n < 0 ? errno : EIO;
              ::close(in);
              throw IoError(ErrnoText("read", path, err));
            }
            got += static_cast<size_t>(n);
          }
          if (!PwriteAll(t->fd, buf.data(), c.length, c.to)) {
            const int err = errno;
            ::close(in);
            throw IoError(ErrnoText("write", t->path, err));
          }
        }
        ::close(in);
      } catch (const std::exception& e) {
        j->error = e.what();
      }
      j->done = true;
      Web::Wake();
    });
    copies.clear();
    step = Step::Assembling;
    StartRanges();
    OnAssembling();
  }

  void StartRanges() {
    while (running.size() < static_cast<size_t>(kRangesInFlight) && !todo.empty()) {
      auto r = std::make_unique<Running>();
      r->range = todo.front();
      todo.pop_front();
      Running* rp = r.get();
      WebRequest::Options options;
      options.headers = {{"Range", fmt::format("bytes={}-{}", rp->range.from, rp->range.from + rp->range.length - 1)}};
      options.body_sink = [this, rp](std::span<const std::uint8_t> bytes) {
        // More than was asked for: the server ignores Range and sends it all.
        if (rp->got + bytes.size() > rp->range.length) {
          rp->overflow = true;
          return false;
        }
        if (!PwriteAll(temp->fd, bytes.data(), bytes.size(), rp->range.from + rp->got)) {
          rp->write_failed = true;
          return false;
        }
        rp->got += bytes.size();
        fetched_now += bytes.size();
        return true;
      };
      r->request = WebRequest::Get(url, std::move(options));
      ++stats.ranges;
      running.push_back(std::move(r));
    }
  }

  // Empty when a finished range request brought exactly its bytes.
  std::string CheckRange(const Running& r) const {
    const WebRequest& q = *r.request;
    if (r.overflow || q.StatusCode() == 200)
      return fmt::format("{} answered a Range request with the whole file (status {}); a server or CDN must support "
                         "Range for delta transfers",
                         url, q.StatusCode());
    if (r.write_failed) return ErrnoText("write", temp->path, errno);
    if (!q.Error().empty()) return fmt::format("a range of {} could not be fetched ({})", url, q.Error());
    unsigned long long a = 0, b = 0, total = 0;
    const std::string cr = q.ResponseHeader("Content-Range");
    if (q.StatusCode() != 206 || std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3 ||
        a != r.range.from || b + 1 != r.range.from + r.range.length || total != index.file_size ||
        r.got != r.range.length)
      return fmt::format("{} answered the range {}-{} with other bytes (status {}, Content-Range \"{}\")", url,
                         r.range.from, r.range.from + r.range.length - 1, q.StatusCode(), cr);
    return {};
  }

  void OnAssembling() {
    for (size_t i = 0; i < running.size();) {
      if (!running[i]->request->IsDone()) {
        ++i;
        continue;
      }
      if (auto why = CheckRange(*running[i]); !why.empty()) return Whole(why, true);
      stats.fetched_bytes += running[i]->got;
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
    StartRanges();
    if (index.file_size > 0)
      progress = 0.99f * static_cast<float>(static_cast<double>(stats.reused_bytes + fetched_now) /
                                            static_cast<double>(index.file_size));
    if (!running.empty() || !todo.empty() || !copy_job->done) return;
    if (!copy_job->error.empty()) return Whole(copy_job->error, true);
    copy_job.reset();
    job = std::make_shared<Job>();
    WorkerPool::Shared().Post([j = job, t = temp, spec = file] {
      try {
        // Read back as it will be kept: what was written is what is checked.
        crypto::Md5 md5;
        std::unique_ptr<crypto::Sha256> sha = spec.sha256 ? std::make_unique<crypto::Sha256>() : nullptr;
        std::vector<std::uint8_t> buf(1u << 20);
        for (off_t at = 0;;) {
          const ssize_t n = ::pread(t->fd, buf.data(), buf.size(), at);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw IoError(ErrnoText("read", t->path, errno));
          if (n == 0) break;
          md5.Update({buf.data(), static_cast<size_t>(n)});
          if (sha) sha->Update({buf.data(), static_cast<size_t>(n)});
          at += n;
        }
        j->md5 = md5.FinishHex();
        if (sha) j->sha256 = sha->FinishHex();
        const bool match = (!spec.md5 || j->md5 == *spec.md5) && (!spec.sha256 || j->sha256 == *spec.sha256);
        if (match && !j->canceled) {
          if (spec.flush == Flush::ToDisk && ::fsync(t->fd) != 0) throw IoError(ErrnoText("write", spec.path, errno));
          if (::rename(t->path.c_str(), spec.path.c_str()) != 0) throw IoError(ErrnoText("write", spec.path, errno));
          j->committed = true;
        }
      } catch (const std::exception& e) {
        j->error = e.what();
      }
      j->done = true;
      Web::Wake();
    });
    step = Step::Verifying;
  }

  void OnVerified() {
    if (!job->done) return;
    auto v = std::move(job);
    if (!v->error.empty()) {
      ::unlink(temp->path.c_str());
      temp.reset();
      error = store_error = v->error;
      return Finish();
    }
    if (!v->committed)
      return Whole(fmt::format("the file assembled from the chunks of {} does not have the expected digests", url), true);
    temp.reset();
    md5 = v->md5;
    sha256 = v->sha256;
    Finish();
  }

  // Fetches the file whole instead; `why` is warned about when it is a fault.
  void Whole(const std::string& why, bool warn) {
    Stop();
    if (warn) Log::Warning(fmt::format("Delta transfer of {} not used: {}; fetching the whole file", url, why));
    stats.whole = true;
    stats.why_whole = why;
    WebRequest::Options options;
    options.body_file = file;
    options.retry = true;
    whole_request = WebRequest::Get(url, std::move(options));
    step = Step::Whole;
    progress = 0;
  }

  void OnWhole() {
    progress = whole_request->Progress();
    if (!whole_request->IsDone()) return;
    error = whole_request->Error();
    md5 = whole_request->BodyMd5();
    sha256 = whole_request->BodySha256();
    store_error = whole_request->StoreError();
    stats.fetched_bytes += whole_request->BytesReceived();
    whole_request.reset();
    Finish();
  }

  void Finish() {
    done = true;
    progress = 1;
    step = Step::Done;
    hook.Reset();
  }

  // Ends what is in flight of the delta itself; its temporary goes.
  void Stop() {
    index_request.reset();
    running.clear();  // releases the range requests: no more sink calls
    todo.clear();
    for (auto* j : {&job, &copy_job})
      if (*j) (*j)->canceled = true;
    job.reset();
    copy_job.reset();
    if (temp) {
      ::unlink(temp->path.c_str());
      temp.reset();
    }
  }
};

DeltaFetch::DeltaFetch(std::string url, WebBodyFile file, DeltaSource source, std::function<void()> on_change)
    : impl_(std::make_shared<Impl>()) {
  impl_->url = std::move(url);
  impl_->file = std::move(file);
  impl_->source = std::move(source);
  impl_->on_change = std::move(on_change);
  impl_->Start();
}

DeltaFetch::~DeltaFetch() { Release(); }

bool DeltaFetch::IsDone() const { return impl_->done; }
float DeltaFetch::Progress() const { return impl_->progress; }
const std::string& DeltaFetch::Error() const { return impl_->error; }
const std::string& DeltaFetch::BodyMd5() const { return impl_->md5; }
const std::string& DeltaFetch::BodySha256() const { return impl_->sha256; }
const std::string& DeltaFetch::StoreError() const { return impl_->store_error; }
const DeltaFetch::Stats& DeltaFetch::stats() const { return impl_->stats; }

void DeltaFetch::Release() {
  if (impl_->done) return;
  impl_->Stop();
  impl_->whole_request.reset();
  if (impl_->error.empty()) impl_->error = "The request was released before it finished";
  impl_->Finish();
}

}  // namespace kt
