#include "platform/web/delta_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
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
#include "platform/web/byte_ranges.h"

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
  std::string md5, sha256;  // verifying
  bool committed = false;
};

// The sample: this many windows of this size spread over the older copy. A
// copy none of whose sampled chunks is in the new version is taken for one
// that changed completely: the whole file then starts at once instead of
// after a read of all of it.
constexpr int kSampleWindows = 4;
constexpr std::uint32_t kSampleWindowBytes = 256u << 10;

using Clock = std::chrono::steady_clock;

// Chunking the older copy: the sample's windows, each a task of its own so
// that all are read at once, and all of it beside them. It starts with the
// index request, with the parameters an index has unless it says otherwise, so
// that the sample is in about when the index is, and much of the whole
// chunking too.
struct LocalJob {
  ChunkParams params;
  std::atomic<bool> done{false}, canceled{false};
  std::array<std::atomic<bool>, kSampleWindows> sampled{};
  std::array<std::vector<Chunk>, kSampleWindows> sample;  // each written before its `sampled`
  std::array<std::string, kSampleWindows> sample_error;   // likewise: the copy cannot be read
  std::atomic<Clock::rep> sampled_at{0};                  // the last window's end
  ChunkIndex local;   // written before `done`
  std::string error;  // likewise
};

struct Copy {
  std::uint64_t to, from;
  std::uint32_t length;
};

struct Range {
  std::uint64_t from, length;
  std::uint64_t last() const { return from + length - 1; }
};

// Origins (scheme, host and port) that answered a multi-range request with
// something other than its parts; main thread only. Later transfers from them
// ask one range at a time.
std::unordered_set<std::string>& SingleRangeOrigins() {
  static auto* origins = new std::unordered_set<std::string>();
  return *origins;
}

std::string Origin(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t path = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
  return url.substr(0, path);
}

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
  std::shared_ptr<LocalJob> local;
  int windows_seen = 0;    // of the sample, looked at in order
  bool shares = false;        // a sampled chunk is in the new version
  bool sample_done = false;   // the sample said what it could
  std::unordered_set<Sha256Digest, DigestHash> wanted;  // the new version's chunks, while sampling
  size_t sample_chunks = 0;
  Clock::time_point started;
  std::shared_ptr<Job> job, copy_job;
  std::shared_ptr<TempFile> temp;

  // A range request in flight: one range, or several in one multi-range
  // request, in the order of the file.
  struct Running {
    std::vector<Range> asked;
    std::vector<std::uint64_t> stored;  // bytes stored of each asked range
    std::unique_ptr<WebRequest> request;
    enum class Answer { Unknown, Single, Multipart } answer = Answer::Unknown;
    std::optional<ByteRangesReader> reader;
    ByteRange span;            // a single 206: the bytes it brings
    std::uint64_t at = 0;      // of them, the next to come
    size_t part = 0;           // multipart: the asked range of the current part
    std::uint64_t body = 0;    // body bytes received
    bool whole_body = false;   // answered 200: the server ignored Range
    std::string fault;         // why the answer cannot be used
    int write_errno = 0;
    bool Complete(size_t i) const { return stored[i] == asked[i].length; }
  };
  std::vector<Copy> copies;
  std::deque<Range> todo;
  std::vector<std::unique_ptr<Running>> running;
  std::uint64_t fetched_now = 0;  // of the ranges, as they arrive
  bool multi_range = true;

  void Notify() {
    if (on_change) try {
        on_change();
      } catch (...) {
        // must not throw (web_request.h); nothing here depends on it
      }
  }

  double Since(Clock::time_point t) const { return std::chrono::duration<double>(t - started).count(); }

  void Start() {
    started = Clock::now();
    multi_range = !SingleRangeOrigins().contains(Origin(url));
    // The index first: the sample's windows take less than its round trip,
    // and a process's first request also starts the worker pool they run on.
    index_request = WebRequest::Get(source.index_url, WebRequest::Options{{}, {}, HttpVersion::Any, true, std::nullopt, {}});
    ChunkLocal(ChunkParams{});
    hook = ScopedPollHook([this] { Advance(); });
  }

  void ChunkLocal(const ChunkParams& params) {
    local = std::make_shared<LocalJob>();
    local->params = params;
    windows_seen = 0;
    sample_chunks = 0;
    wanted = {};
    auto& pool = WorkerPool::Shared();
    for (int w = 0; w < kSampleWindows; ++w)
      pool.Post([j = local, path = source.previous_path, w] {
        try {
          if (!j->canceled) j->sample[w] = SampleWindow(path, j->params, w, kSampleWindows, kSampleWindowBytes);
        } catch (const std::exception& e) {
          j->sample_error[w] = e.what();
        }
        const Clock::rep now = Clock::now().time_since_epoch().count();
        for (Clock::rep at = j->sampled_at; at < now && !j->sampled_at.compare_exchange_weak(at, now);) {
        }
        j->sampled[w] = true;
        Web::Wake();
      });
    pool.Post([j = local, path = source.previous_path] {
      try {
        if (!j->canceled) j->local = ChunkFileWhile(path, j->params, [&](const Chunk&) { return !j->canceled.load(); });
      } catch (const std::exception& e) {
        j->error = e.what();
      }
      j->done = true;
      Web::Wake();
    });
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
    stats.index_seconds = Since(Clock::now());
    if (!index_request->Error().empty())
      return Whole(fmt::format("the chunk index {} could not be fetched ({})", source.index_url, index_request->Error()), true);
    if (crypto::Sha256Hex(bytes) != source.index_sha256)
      return Whole(fmt::format("the chunk index {} does not have the SHA-256 the manifest gives", source.index_url), true);
    if (auto why = ReadChunkIndex(bytes, index); !why.empty())
      return Whole(fmt::format("the chunk index {} is refused: {}", source.index_url, why), true);
    index_request.reset();
    if (index.params != local->params) {
      local->canceled = true;
      ChunkLocal(index.params);
    }
    step = Step::Chunking;
    OnChunked();
  }

  // The sample's windows as they come, in order: any sampled chunk the new
  // version has decides for the delta; the whole file is chosen only once
  // every window was looked at and none had one, so a copy changed at its start
  // but not further on still goes by delta.
  void LookAtSample() {
    for (; windows_seen < kSampleWindows && !shares && local->sampled[windows_seen]; ++windows_seen) {
      auto& chunks = local->sample[windows_seen];
      if (wanted.empty()) {
        wanted.reserve(index.chunks.size());
        for (const auto& c : index.chunks) wanted.insert(c.sha256);
      }
      for (const auto& c : chunks) shares = shares || wanted.contains(c.sha256);
      sample_chunks += chunks.size();
      chunks = {};
    }
  }

  void OnChunked() {
    if (!sample_done) {
      for (int w = windows_seen; w < kSampleWindows && local->sampled[w]; ++w)
        if (!local->sample_error[w].empty()) return Whole("", false);  // no older copy to build from
      LookAtSample();
      if (!shares && windows_seen < kSampleWindows) return;
      stats.sample_seconds = Since(Clock::time_point(Clock::duration(local->sampled_at.load())));
      // An empty sample (a copy too short for a whole chunk in any window)
      // says nothing: all of it is chunked instead.
      sample_done = true;
      wanted = {};
      if (!shares && sample_chunks > 0) return Whole("", false);  // changed completely, as far as the sample tells
    }
    if (!local->done) return;
    auto job_done = std::move(local);
    if (!job_done->error.empty()) return Whole("", false);
    std::unordered_map<Sha256Digest, const Chunk*, DigestHash> have;
    have.reserve(job_done->local.chunks.size());
    for (const auto& c : job_done->local.chunks) have.try_emplace(c.sha256, &c);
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
    Decided();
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

  // Stores `bytes` of the new file at `offset` when they fall in the asked
  // ranges (a single 206 to several may bring the bytes between them too).
  bool Store(Running& r, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = offset + bytes.size();
    for (size_t i = 0; i < r.asked.size(); ++i) {
      const std::uint64_t a = std::max(offset, r.asked[i].from), b = std::min(end, r.asked[i].from + r.asked[i].length);
      if (a >= b) continue;
      if (!PwriteAll(temp->fd, bytes.data() + (a - offset), static_cast<size_t>(b - a), a)) {
        r.write_errno = errno;
        r.fault = ErrnoText("write", temp->path, r.write_errno);
        return false;
      }
      r.stored[i] += b - a;
      fetched_now += b - a;
    }
    return true;
  }

  // At the first body bytes: what kind of answer this is.
  bool Begin(Running& r) {
    const WebRequest& q = *r.request;
    if (q.StatusCode() == 200) {
      r.whole_body = true;
      return false;
    }
    if (q.StatusCode() != 206) {
      r.fault = fmt::format("status {}", q.StatusCode());
      return false;
    }
    if (auto boundary = ByteRangesBoundary(q.ResponseHeader("Content-Type"))) {
      Running* rp = &r;
      r.answer = Running::Answer::Multipart;
      r.reader.emplace(
          *boundary,
          [this, rp](const ContentRange& cr) {
            // Each part must be one of the asked ranges, exactly, once.
            for (size_t i = 0; i < rp->asked.size(); ++i)
              if (cr.total == index.file_size && cr.range == ByteRange{rp->asked[i].from, rp->asked[i].last()} &&
                  rp->stored[i] == 0) {
                rp->part = i;
                return true;
              }
            return false;
          },
          [this, rp](std::uint64_t offset, std::span<const std::uint8_t> bytes) { return Store(*rp, offset, bytes); });
      return true;
    }
    const std::string cr_text = q.ResponseHeader("Content-Range");
    const auto cr = ParseContentRange(cr_text);
    bool covers = false;
    if (cr && cr->total == index.file_size)
      for (const auto& a : r.asked) covers = covers || (cr->range.first <= a.from && a.last() <= cr->range.last);
    // One range asked: exactly it. Several: at least one of them whole.
    if (!covers || (r.asked.size() == 1 && !(cr->range == ByteRange{r.asked[0].from, r.asked[0].last()}))) {
      r.fault = fmt::format("status 206 with Content-Range \"{}\"", cr_text);
      return false;
    }
    r.answer = Running::Answer::Single;
    r.span = cr->range;
    r.at = cr->range.first;
    return true;
  }

  bool Sink(Running& r, std::span<const std::uint8_t> bytes) {
    r.body += bytes.size();
    if (r.answer == Running::Answer::Unknown && !Begin(r)) return false;
    if (r.answer == Running::Answer::Multipart) {
      if (r.reader->Feed(bytes)) return true;
      if (r.fault.empty()) r.fault = r.reader->error();
      return false;
    }
    if (bytes.size() > r.span.last + 1 - r.at) {
      r.fault = "more bytes than its Content-Range";
      return false;
    }
    const std::uint64_t at = r.at;
    r.at += bytes.size();
    return Store(r, at, bytes);
  }

  void StartRanges() {
    while (running.size() < static_cast<size_t>(kRangesInFlight) && !todo.empty()) {
      auto r = std::make_unique<Running>();
      std::uint64_t bytes = 0;
      do {
        bytes += todo.front().length;
        r->asked.push_back(todo.front());
        todo.pop_front();
      } while (multi_range && !todo.empty() && r->asked.size() < static_cast<size_t>(kRangesPerRequest) &&
               bytes + todo.front().length <= kMaxRangeBytes);
      r->stored.assign(r->asked.size(), 0);
      std::vector<ByteRange> header;
      for (const auto& a : r->asked) header.push_back({a.from, a.last()});
      Running* rp = r.get();
      WebRequest::Options options;
      options.headers = {{"Range", RangeHeader(header)}};
      options.body_sink = [this, rp](std::span<const std::uint8_t> b) { return Sink(*rp, b); };
      options.partial_only = true;
      r->request = WebRequest::Get(url, std::move(options));
      stats.ranges += static_cast<int>(r->asked.size());
      ++stats.requests;
      running.push_back(std::move(r));
    }
  }

  // Empty when a finished range request stored all it asked for.
  std::string CheckRange(Running& r) const {
    const WebRequest& q = *r.request;
    if (r.whole_body)
      return fmt::format("{} answered a Range request with the whole file (status 200); a server or CDN must support "
                         "Range for delta transfers",
                         url);
    if (r.write_errno) return r.fault;
    if (!r.fault.empty()) return fmt::format("{} answered a Range request with other bytes ({})", url, r.fault);
    if (!q.Error().empty()) return fmt::format("a range of {} could not be fetched ({})", url, q.Error());
    if (r.answer == Running::Answer::Multipart && !r.reader->Finish())
      return fmt::format("{} answered a multi-range request with a broken multipart body ({})", url, r.reader->error());
    for (size_t i = 0; i < r.asked.size(); ++i)
      if (!r.Complete(i))
        return fmt::format("{} answered the range {}-{} with other bytes (status {}, Content-Range \"{}\")", url,
                           r.asked[i].from, r.asked[i].last(), q.StatusCode(), q.ResponseHeader("Content-Range"));
    return {};
  }

  void OnAssembling() {
    for (size_t i = 0; i < running.size();) {
      Running& r = *running[i];
      if (!r.request->IsDone()) {
        ++i;
        continue;
      }
      stats.fetched_bytes += r.body;
      r.body = 0;  // counted
      if (r.request->StatusCode() == 200) r.whole_body = true;  // ended at its first byte
      if (auto why = CheckRange(r); !why.empty()) {
        // A multi-range request that was refused or answered otherwise than
        // with its parts costs only a step down: what it did not bring is asked
        // again one range at a time. A transport error or a write is a fault
        // of its own.
        const bool step_down = r.asked.size() > 1 && !r.write_errno &&
                               (r.whole_body || !r.fault.empty() || r.request->StatusCode() >= 400 ||
                                r.answer != Running::Answer::Unknown);
        if (!step_down) return Whole(why, true);
        if (SingleRangeOrigins().insert(Origin(url)).second)
          Log::Warning(fmt::format("Delta transfer of {}: multi-range requests not used: {}; asking one range at a time",
                                   url, why));
        multi_range = false;
        for (size_t k = r.asked.size(); k-- > 0;)
          if (!r.Complete(k)) todo.push_front(r.asked[k]);
      }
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

  void Decided() {
    if (stats.decided_seconds == 0) stats.decided_seconds = Since(Clock::now());
  }

  // Fetches the file whole instead; `why` is warned about when it is a fault.
  void Whole(const std::string& why, bool warn) {
    Decided();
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
    for (const auto& r : running) stats.fetched_bytes += r->body;
    running.clear();  // releases the range requests: no more sink calls
    todo.clear();
    if (local) local->canceled = true;
    local.reset();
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
