#include "content/kt_download_operation.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "content/md5_helper.h"
#include "platform/engine/log.h"
#include "platform/io/content_trust.h"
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

// --- KTWebDownloadOperation -------------------------------------------------------

KTWebDownloadOperation::KTWebDownloadOperation(std::string sourceURL, std::string destinationURL, std::string name,
                                               std::string hash)
    : KTWebDownloadOperation(std::move(sourceURL), std::move(destinationURL), std::move(name), std::move(hash),
                             Body::InMemory) {}

KTWebDownloadOperation::KTWebDownloadOperation(std::string sourceURL_, std::string destinationURL_, std::string name_,
                                               std::string hash_, Body body, std::function<void()> onChange)
    : destinationURL(std::move(destinationURL_)), sourceURL(std::move(sourceURL_)) {
  name = std::move(name_);
  hash = std::move(hash_);
  progress = 0;
  if (body == Body::Given) return;
  kt::WebRequest::Options options;
  if (body == Body::ToDestinationFile) {
    if (!kt::Files::IsPlainFileName(name)) {
      error = RefusedNameError(name);
      return;  // no request; the first Update() finishes
    }
    // Data files skip the flush to disk: the manifest diff hashes every one of
    // them at each start, so a file lost to a power cut is simply fetched again.
    options.body_file = kt::WebBodyFile{GetPath(destinationURL, name), hash, kt::Flush::ToSystem, false};
    if (kt::ContentTrust::Enabled()) {
      // Signed content: the file goes under its name only with the signed SHA-256 too.
      sha256 = kt::ContentTrust::ExpectedSha256(name);
      if (sha256.empty()) {
        error = "Download " + name + " refused: no signed manifest gives a SHA-256 for it";
        return;  // no request; the first Update() finishes
      }
      options.body_file->sha256 = sha256;
    }
    options.retry = true;
    const auto* index = KTFileDownloadOperation::FindChunkIndex(name);
    if (index && kt::Files::IsPlainFileName(index->Name) && kt::IsSha256Hex(index->SHA256) &&
        kt::Files::Exists(options.body_file->path)) {
      delta = std::make_unique<kt::DeltaFetch>(
          GetPath(sourceURL, name), *options.body_file,
          kt::DeltaSource{GetPath(sourceURL, index->Name), index->SHA256, options.body_file->path}, std::move(onChange));
      return;
    }
  }
  options.on_change = std::move(onChange);
  www = kt::WebRequest::Get(GetPath(sourceURL, name), std::move(options));
}

// --- KTFileDownloadOperation ------------------------------------------------------

KTFileDownloadOperation::KTFileDownloadOperation(std::string serverUrl, std::string localUrl, std::string name,
                                                 std::string hash, std::function<void()> onChange)
    : KTWebDownloadOperation(std::move(serverUrl), std::move(localUrl), std::move(name), std::move(hash),
                             Body::ToDestinationFile, std::move(onChange)) {}

namespace {
std::map<std::string, ChunkIndexRef>& ChunkIndexes() {
  static std::map<std::string, ChunkIndexRef> indexes;
  return indexes;
}
}  // namespace

void KTFileDownloadOperation::SetChunkIndexes(std::map<std::string, ChunkIndexRef> indexes) {
  ChunkIndexes() = std::move(indexes);
}

const ChunkIndexRef* KTFileDownloadOperation::FindChunkIndex(const std::string& name) {
  auto& all = ChunkIndexes();
  auto it = all.find(name);
  return it == all.end() ? nullptr : &it->second;
}

bool KTFileDownloadOperation::Update() {
  if (done) return false;
  if (delta) {
    progress = delta->Progress();
    if (!delta->IsDone()) return true;
    FinishDelta();
  }
  if (www) {
    progress = www->Progress();
    if (!www->IsDone()) return true;
    FinishStreamed(/*note_save=*/false);
  }
  progress = 1;
  done = true;
  return true;
}

// Ends a download once its request is done: the write, transfer or MD5
// failure in `error`; on success the web layer already put the file under its
// name. The request is released.
void KTBaseDownloadOperation::FinishStreamed(bool note_save) {
  Finished(www->StoreError(), www->BodyMd5(), www->BodySha256(), www->Error(), note_save);
  www->Release();
  www.reset();
}

void KTBaseDownloadOperation::FinishDelta() {
  Finished(delta->StoreError(), delta->BodyMd5(), delta->BodySha256(), delta->Error(), false);
  delta.reset();
}

void KTBaseDownloadOperation::Finished(const std::string& store_error, const std::string& md5,
                                       const std::string& body_sha256, const std::string& transfer_error,
                                       bool note_save) {
  if (!store_error.empty()) {
    error = store_error;
  } else if (!md5.empty() && md5 != hash) {
    SetMismatchError(md5);
  } else if (!sha256.empty() && !body_sha256.empty() && body_sha256 != sha256) {
    error = "Download " + name + " not same file\n" + "Download SHA-256: " + body_sha256 + "\n" +
            "Signed manifest SHA-256: " + sha256 + "\n";
  } else if (!transfer_error.empty()) {
    error = "Download " + name + " fail";
  } else if (note_save) {
    noti = fmt::format("Save {0} to disk", name);
  }
}

// --- KTAppDownloadOperation -------------------------------------------------------

KTAppDownloadOperation::KTAppDownloadOperation(const Kelto::Common::HashMD5::KTApplicationInfo& appInfo,
                                               std::string localUrl)
    : destinationURL(std::move(localUrl)), appVersion(appInfo.Version), appSize(appInfo.Size) {
  name = appInfo.Name;
  hash = appInfo.CheckSum;
  kt::WebHeaders headers{{"User-Agent", kUserAgent}};
  // Tested before the lookup of a local copy: IsAppDownloaded() also rejects such a name, but only
  // by returning false, without setting an error.
  if (!kt::Files::IsPlainFileName(name)) {
    error = RefusedNameError(name);
    return;
  }
  // A matching local package ends the operation in the constructor. With done already set, the
  // first Update() returns false and IsDone() is true at once.
  if (IsAppDownloaded()) {
    done = true;
    progress = 1;
    return;
  }
  kt::WebRequest::Options options;
  options.headers = std::move(headers);
  // Unlike the data files, the package is flushed to disk.
  options.body_file = kt::WebBodyFile{GetPath(destinationURL, name), hash, kt::Flush::ToDisk, true};
  options.retry = true;
  www = kt::WebRequest::Get(appInfo.URL, std::move(options));
  kt::Log::Error(appInfo.URL);
}

// Decides by content, not by name or version: an older package stored under the same name has a
// different MD5 and is fetched again.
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
    // Written on each step, so after a failed download this text remains and only error tells the
    // outcome; on success FinishStreamed() replaces it with the "Save" line.
    noti = "Download " + name;
    if (!www->IsDone()) return true;
    FinishStreamed(/*note_save=*/true);
  }
  progress = 1;
  done = true;
  return true;
}

}  // namespace AssetManager
