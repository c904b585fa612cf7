// Download operations: one resource fetched over HTTP, verified against the MD5
// the manifest gives, written into a local folder, with progress, a status line
// and an error text.
//
//   KTBaseDownloadOperation        polled work item and stepwise task
//     KTWebDownloadOperation       issues a plain GET when constructed
//       KTFileDownloadOperation    a data file (the data manager's)
//       KTManifestDownloadOperation  the manifest (kt_manifest_download_operation.h)
//     KTAppDownloadOperation       the application package
//
// Contracts:
//  - Main thread only. The request advances on the web layer's network thread;
//    the operation notices that it ended in Update(), which its owner calls once
//    per frame (or a routine, by co_await-ing the operation: each step is
//    MoveNext(), which is !IsDone()). An owner of many file operations may pass
//    `onChange` instead and call Update() only after it was called (progress or
//    the end came; inside the web layer's poll) and once after construction.
//  - Update() is true while running and on the call at which the operation
//    finishes, false on every later call. Finishing sets progress to 1 and frees
//    the request. `error` tells failure from success and is never cleared.
//  - Data files and packages are streamed by the web layer to a temporary file
//    beside the destination while they are hashed off the main thread, and
//    renamed over the destination only when the MD5 matches; on a mismatch or
//    failure nothing appears at the destination and an older file there stays.
//    Transient failures are retried, a mismatch once, and large bodies resume
//    from their partial file (see platform/web/web_request.h).
//  - A data file whose manifest entry names a chunk index ("Chunks", see
//    content/content_store.h) and whose older copy is on the device is built
//    from that copy's chunks plus the missing byte ranges (platform/web/
//    delta_fetch.h); it is verified and renamed the same way, and anything
//    wrong with the delta falls back to the whole file.
//  - `name` must be a plain file name (kt::Files::IsPlainFileName). Operations
//    that write refuse any other name: no request, no file touched, and `error`
//    says why when they finish on the first Update().
//  - Operations are neither copied nor moved (the request's sink points at them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/kt_manifest_info.h"
#include "platform/io/files.h"
#include "platform/web/delta_fetch.h"
#include "platform/web/web_request.h"
#pragma GCC visibility push(default)

namespace AssetManager {

class KTBaseDownloadOperation {
 public:
  KTBaseDownloadOperation();
  virtual ~KTBaseDownloadOperation();
  KTBaseDownloadOperation(const KTBaseDownloadOperation&) = delete;
  KTBaseDownloadOperation& operator=(const KTBaseDownloadOperation&) = delete;

  // Stepwise-task protocol: step (true while another step is wanted), current
  // value (always none), reset (does nothing).
  virtual bool MoveNext() { return !IsDone(); }
  virtual const void* Current() const { return nullptr; }
  virtual void Reset() {}
  virtual bool IsDone() = 0;
  virtual bool Update() = 0;

  float Progress() const { return progress; }

  // Joins the texts with "/" between them, adding or removing nothing else.
  template <typename... Parts>
  static std::string GetPath(const Parts&... parts) {
    std::string out;
    out.reserve((std::size_t{0} + ... + std::string_view(parts).size()) + sizeof...(parts));  // one allocation
    bool first = true;
    ((out += (first ? "" : "/"), out += std::string_view(parts), first = false), ...);
    return out;
  }

  std::string name;
  std::string hash;
  // With trusted keys: the SHA-256 the signed manifest gives; checked besides `hash`.
  // A field since 1.0, which modules may read: it stays one, though few
  // operations use it.
  std::string sha256;
  std::string error;
  std::string noti;

 protected:
  // Sets the "not same file" text of an MD5 mismatch.
  void SetMismatchError(const std::string& downloaded_md5);
  // Ends a download to a body file whose request is done (`note_save`: the
  // package's "Save {0} to disk" status line on success).
  void FinishStreamed(bool note_save);
  // The text for a name that would leave the destination folder.
  static std::string RefusedNameError(const std::string& name);

  // The same for a delta transfer.
  void FinishDelta();
  bool done = false;
  float progress = 0;
  std::unique_ptr<kt::WebRequest> www;
  std::unique_ptr<kt::DeltaFetch> delta;

 private:
  void Finished(const std::string& store_error, const std::string& md5, const std::string& body_sha256,
                const std::string& transfer_error, bool note_save);
};

// The chunk index a manifest entry names: "Chunks": {"Name": ..., "SHA256": ...}.
struct ChunkIndexRef {
  std::string Name;
  std::string SHA256;
  static void JsonFields(auto& self, auto& map) {
    map("Name", self.Name);
    map("SHA256", self.SHA256);
  }
};

class KTWebDownloadOperation : public KTBaseDownloadOperation {
 public:
  // Issues GET GetPath(sourceURL, name) without extra headers; the body is kept
  // in memory (for small resources such as the manifest).
  KTWebDownloadOperation(std::string sourceURL, std::string destinationURL, std::string name, std::string hash);

  std::string destinationURL;
  std::string sourceURL;

 protected:
  // Given: no request is issued; the derived class supplies `www` itself.
  enum class Body { InMemory, ToDestinationFile, Given };
  KTWebDownloadOperation(std::string sourceURL, std::string destinationURL, std::string name, std::string hash,
                         Body body, std::function<void()> onChange = {});
};

class KTFileDownloadOperation : public KTWebDownloadOperation {
 public:
  // The destination folder must exist; this operation creates none.
  KTFileDownloadOperation(std::string serverUrl, std::string localUrl, std::string name, std::string hash,
                          std::function<void()> onChange = {});

  // Does not advance the operation: the owner calls Update() itself.
  bool IsDone() override { return done; }
  bool Update() override;

  // The chunk indexes of the files the last manifest check listed, by data
  // file name (the manifest operation sets them; main thread).
  static void SetChunkIndexes(std::map<std::string, ChunkIndexRef> indexes);
  static const ChunkIndexRef* FindChunkIndex(const std::string& name);
};

class KTAppDownloadOperation : public KTBaseDownloadOperation {
 public:
  static constexpr const char* kUserAgent =
      "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/55.0.2883.87 "
      "Safari/537.36";

  // Finishes at once, without a request, when a good copy is already in
  // `localUrl`; otherwise issues GET appInfo.URL with the User-Agent above.
  KTAppDownloadOperation(const Kelto::Common::HashMD5::KTApplicationInfo& appInfo, std::string localUrl);

  // Advances the operation: the negation of one Update() call.
  bool IsDone() override { return !Update(); }
  bool Update() override;
  // The file GetPath(destinationURL, name) exists and its MD5 equals `hash`.
  bool IsAppDownloaded() const;

  std::string destinationURL;
  std::string appVersion;
  std::int64_t appSize = 0;
};

}  // namespace AssetManager
#pragma GCC visibility pop
