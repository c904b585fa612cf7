#include "content/kt_download_operation.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "content/md5_helper.h"
#include "platform/engine/frame_hooks.h"
#include "platform/engine/log.h"
#include "platform/io/content_trust.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"

namespace AssetManager {

KTBaseDownloadOperation::KTBaseDownloadOperation() = default;
KTBaseDownloadOperation::~KTBaseDownloadOperation() = default;

void KTBaseDownloadOperation::SetMismatchError(const std::string& downloaded_md5) {
  error = "Download " + name + " not same file\n" + "Download MD5: " + downloaded_md5 + "\n" + "Manifest MD5: " +
          hash + "\n";
}

std::string KTBaseDownloadOperation::RefusedNameError(const std::string& name) {
  return fmt::format("Refused to store \"{}\": a downloaded file needs a plain file name (no folders, not \".\" or \"..\")",
                     name);
}

// --- StreamedFile -------------------------------------------------------------

namespace {

// Above this much unwritten data over all files, they are flushed at once (in
// the middle of the web layer's poll), which bounds the memory fast transfers
// can hold between frames.
constexpr size_t kMaxPendingBytes = 2u << 20;
// Below this much work, threads cost more than they save.
constexpr size_t kParallelFlushBytes = 256u << 10;

using detail::StreamedFile;

// The files with unwritten chunks, flushed once per frame by a poll hook that
// runs after the web layer's (the hook is added when the first chunk arrives,
// which happens inside the web layer's hook). Main thread only; the workers of
// FlushAll each touch one file's own state and are joined before it returns.
struct PendingFiles {
  std::vector<StreamedFile*> files;
  size_t bytes = 0;
  bool hooked = false;

  void Add(StreamedFile* f) {
    files.push_back(f);
    if (!hooked) {
      hooked = true;
      kt::FrameHooks::AddPoll([this] { FlushAll(); });
    }
  }
  // Takes a file out of the batch; its pending bytes leave the count with it.
  void Remove(StreamedFile* f) {
    files.erase(std::remove(files.begin(), files.end(), f), files.end());
    bytes -= std::min(bytes, f->pending_bytes());
  }
  void Grew(size_t n) {
    bytes += n;
    if (bytes >= kMaxPendingBytes) FlushAll();
  }

  void FlushAll() {
    if (files.empty()) return;
    std::vector<StreamedFile*> batch;
    batch.swap(files);
    const size_t total = std::exchange(bytes, 0);
    unsigned workers = std::min<unsigned>(8, std::max(1u, std::thread::hardware_concurrency()));
    workers = static_cast<unsigned>(std::min<size_t>(workers, batch.size()));
    if (workers <= 1 || total < kParallelFlushBytes) {
      for (auto* f : batch) f->FlushPending();
      return;
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < batch.size();) batch[i]->FlushPending();
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    for (auto& th : pool) th.join();
  }
};

PendingFiles& Pending() {
  static PendingFiles* p = new PendingFiles();  // lives as long as its hook
  return *p;
}

}  // namespace

detail::StreamedFile::StreamedFile(std::string target, bool create_folder, kt::Flush flush)
    : target_(std::move(target)), create_folder_(create_folder), flush_(flush) {}

detail::StreamedFile::~StreamedFile() {
  if (queued_) Pending().Remove(this);
}

void detail::StreamedFile::Prepare() {
  if (writer_) return;
  if (create_folder_) {
    auto folder = kt::Files::DirectoryName(target_);
    if (!folder.empty() && !kt::Files::DirectoryExists(folder)) kt::Files::CreateDirectories(folder);
  }
  md5_ = std::make_unique<kt::crypto::Md5>();
  if (want_sha256_) sha256_ = std::make_unique<kt::crypto::Sha256>();
  writer_ = std::make_unique<kt::AtomicFileWriter>(target_, flush_);
}

void detail::StreamedFile::AlsoSha256() { want_sha256_ = true; }

void detail::StreamedFile::FlushPending() noexcept {
  queued_ = false;
  if (!failure_.empty()) {
    pending_ = {};
    return;
  }
  try {
    Prepare();
    md5_->Update(pending_);
    if (sha256_) sha256_->Update(pending_);
    writer_->Write(pending_);
    // Keep a small buffer for the next frame's chunks, not a big one per file.
    if (pending_.capacity() > (256u << 10))
      pending_ = {};
    else
      pending_.clear();
  } catch (const std::exception& e) {
    failure_ = e.what();
    pending_ = {};
    if (writer_) writer_->Discard();
  }
}

bool detail::StreamedFile::Append(std::span<const std::uint8_t> bytes) {
  if (!failure_.empty()) return false;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  auto& pending = Pending();
  if (!queued_) {
    queued_ = true;
    pending.Add(this);
  }
  pending.Grew(bytes.size());
  return failure_.empty();
}

std::string detail::StreamedFile::FinishMd5() {
  if (queued_) Pending().Remove(this);
  FlushPending();
  if (!failure_.empty()) throw kt::IoError(failure_);
  Prepare();
  pending_ = {};
  if (sha256_) sha256_hex_ = sha256_->FinishHex();
  return md5_->FinishHex();
}

void detail::StreamedFile::Commit() { writer_->Commit(); }

void detail::StreamedFile::Discard() {
  if (writer_) writer_->Discard();
  pending_ = {};
}

// --- KTWebDownloadOperation -------------------------------------------------------

KTWebDownloadOperation::KTWebDownloadOperation(std::string sourceURL, std::string destinationURL, std::string name,
                                               std::string hash)
    : KTWebDownloadOperation(std::move(sourceURL), std::move(destinationURL), std::move(name), std::move(hash),
                             Body::InMemory) {}

KTWebDownloadOperation::KTWebDownloadOperation(std::string sourceURL_, std::string destinationURL_, std::string name_,
                                               std::string hash_, Body body)
    : destinationURL(std::move(destinationURL_)), sourceURL(std::move(sourceURL_)) {
  name = std::move(name_);
  hash = std::move(hash_);
  progress = 0;
  kt::WebRequest::Options options;
  if (body == Body::ToDestinationFile) {
    if (!kt::Files::IsPlainFileName(name)) {
      error = RefusedNameError(name);
      return;  // no request; the first Update() finishes
    }
    // Data files skip the flush to disk: the manifest diff hashes every one of
    // them at each start, so a file lost to a power cut is simply fetched again,
    // and a disk flush per file would cost the frame about a millisecond each.
    file_ = std::make_unique<detail::StreamedFile>(GetPath(destinationURL, name), /*create_folder=*/false, kt::Flush::ToSystem);
    options.body_sink = [f = file_.get()](std::span<const std::uint8_t> b) { return f->Append(b); };
  }
  www = kt::WebRequest::Get(GetPath(sourceURL, name), std::move(options));
}

// --- KTFileDownloadOperation ------------------------------------------------------

KTFileDownloadOperation::KTFileDownloadOperation(std::string serverUrl, std::string localUrl, std::string name,
                                                 std::string hash)
    : KTWebDownloadOperation(std::move(serverUrl), std::move(localUrl), std::move(name), std::move(hash),
                             Body::ToDestinationFile) {
  if (!kt::ContentTrust::Enabled() || !file_) return;
  // No chunk has arrived yet: the web layer delivers them in a later poll.
  sha256 = kt::ContentTrust::ExpectedSha256(this->name);
  if (sha256.empty()) {
    error = "Download " + this->name + " refused: no signed manifest gives a SHA-256 for it";
    www->Release();  // nothing is fetched; the first Update() finishes
    www.reset();
    return;
  }
  file_->AlsoSha256();
}

bool KTFileDownloadOperation::Update() {
  if (done) return false;
  if (www) {
    progress = www->Progress();
    if (!www->IsDone()) return true;
    FinishStreamed(*file_, /*note_save=*/false);
  }
  progress = 1;
  done = true;
  return true;
}

// Ends a streamed download once its request is done: the write, transfer or MD5
// failure in `error`, or the file under its name; the request is released.
void KTBaseDownloadOperation::FinishStreamed(detail::StreamedFile& file, bool note_save) {
  if (!file.failure().empty()) {
    error = file.failure();
  } else if (!www->Error().empty()) {
    error = "Download " + name + " fail";
  } else {
    try {
      std::string md5 = file.FinishMd5();
      if (md5 == hash && !sha256.empty() && file.Sha256() != sha256) {
        error = "Download " + name + " not same file\n" + "Download SHA-256: " + file.Sha256() + "\n" +
                "Signed manifest SHA-256: " + sha256 + "\n";
      } else if (md5 == hash) {
        if (note_save) noti = fmt::format("Save {0} to disk", name);
        file.Commit();
      } else {
        SetMismatchError(md5);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  file.Discard();
  www->Release();
  www.reset();
}

// --- KTAppDownloadOperation -------------------------------------------------------

KTAppDownloadOperation::KTAppDownloadOperation(const Kelto::Common::HashMD5::KTApplicationInfo& appInfo,
                                               std::string localUrl)
    : destinationURL(std::move(localUrl)), appVersion(appInfo.Version), appSize(appInfo.Size) {
  name = appInfo.Name;
  hash = appInfo.CheckSum;
  kt::WebHeaders headers{{"User-Agent", kUserAgent}};
  if (!kt::Files::IsPlainFileName(name)) {
    error = RefusedNameError(name);
    return;
  }
  if (IsAppDownloaded()) {
    done = true;
    progress = 1;
    return;
  }
  file_ = std::make_unique<detail::StreamedFile>(GetPath(destinationURL, name), /*create_folder=*/true, kt::Flush::ToDisk);
  kt::WebRequest::Options options{std::move(headers),
                                  [f = file_.get()](std::span<const std::uint8_t> b) { return f->Append(b); }};
  www = kt::WebRequest::Get(appInfo.URL, std::move(options));
  kt::Log::Error(appInfo.URL);
}

bool KTAppDownloadOperation::IsAppDownloaded() const {
  if (!kt::Files::IsPlainFileName(name)) return false;
  try {
    return MD5Helper::CreateMD5FromFile(GetPath(destinationURL, name)) == hash;
  } catch (const std::exception&) {
    return false;  // unreadable: fetch it again
  }
}

bool KTAppDownloadOperation::Update() {
  if (done) return false;
  if (www) {
    progress = www->Progress();
    noti = "Download " + name;
    if (!www->IsDone()) return true;
    FinishStreamed(*file_, /*note_save=*/true);
  }
  progress = 1;
  done = true;
  return true;
}

}  // namespace AssetManager
