// The manifest download and diff: fetches the server's "system.json", deletes the
// files that left it, lists every file whose MD5 differs from the copy on the
// device, and replaces the local "system.json" with the server's bytes.
//
// Contracts (beyond kt_download_operation.h):
//  - Update() runs the diff (HandleManifest) in the call that sees the request
//    done; IsDone() is !Update(), so each call advances the operation.
//  - Only files directly inside the resource folder (destinationURL) are ever
//    read, deleted or written. A manifest entry whose Name is not a plain file
//    name is refused: never listed, never deleted, and reported in `error`
//    (the rest of the diff still runs).
//  - Every failure ends the operation with an `error` that begins with
//    "Manifest error: ": a failed request (then the request's error and URL), a
//    server or local manifest that is not a readable JSON object, a server
//    manifest naming the same file twice, a failure to delete, hash, create the
//    folder or write. The local "system.json" is written last, so after any of
//    these but a refused name it is the old one.
//  - The files the local manifest lists are hashed on worker threads from the
//    constructor on (or from an earlier LocalContentHashes::Prepare for the same
//    folder), while the request is in flight; the diff keeps a digest only for a
//    file unchanged since (md5_helper.h) and hashes the rest inside the one
//    Update() call. The result is the same as hashing every file at the diff.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "content/kt_download_operation.h"
#include "content/kt_manifest_info.h"
#include "content/md5_helper.h"

namespace AssetManager {

class KTManifestDownloadOperation : public KTWebDownloadOperation {
 public:
  using KTFileInfo = Kelto::Common::HashMD5::KTFileInfo;
  using KTManifestInfo = Kelto::Common::HashMD5::KTManifestInfo;

  // Issues GET serverUrl + "/" + name; the asset loader passes the content
  // domain's "coredatas" folder, the resource folder, "system.json" and "".
  KTManifestDownloadOperation(std::string serverUrl, std::string localUrl, std::string name, std::string hash);
  // The same with the manifest already fetched (done, from serverUrl + "/" +
  // name): the domain check's answer, moments old, is not asked for again.
  KTManifestDownloadOperation(std::string serverUrl, std::string localUrl, std::string name, std::string hash,
                              std::unique_ptr<kt::WebRequest> fetched);

  bool IsDone() override { return !Update(); }
  bool Update() override;

  // Files to download, in server order.
  const std::vector<KTFileInfo>& ListDownload() const { return m_listDownload; }
  // Hands the list to its one user (the data manager) instead of a copy of a
  // hundred thousand entries; ListDownload() is empty afterwards.
  std::vector<KTFileInfo> TakeListDownload() { return std::exchange(m_listDownload, {}); }
  // The server manifest's own Bundles list (not a copy): names added here show
  // in ServerManifest()->Bundles too. An empty list of our own until the
  // manifest has been read.
  std::vector<std::string>& ListBundle() { return m_serverManifest ? m_serverManifest->Bundles : m_noBundles; }
  // The parsed server manifest; null until it was read successfully.
  const std::shared_ptr<KTManifestInfo>& ServerManifest() const { return m_serverManifest; }

 protected:
  void HandleManifest();

 private:
  // With trusted keys: the checks of the signed manifest before the diff
  // touches anything; throws with the reason.
  struct Signed;
  Signed VerifySigned(const std::string& signature_text) const;

  std::vector<KTFileInfo> m_listDownload;
  std::unique_ptr<kt::WebRequest> m_signature;  // the "<name>.sig" request, with trusted keys
  bool m_signatureAsked = false;
  std::shared_ptr<KTManifestInfo> m_serverManifest;
  std::vector<std::string> m_noBundles;
  std::unique_ptr<LocalContentHashes> m_localHashes;  // released by the diff
};

}  // namespace AssetManager
