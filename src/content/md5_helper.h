// MD5 texts of the content system: every sum the manifest carries and every
// comparison the downloads make is the 16-byte digest as 32 lowercase hex digits.
// Also the device's content hashed ahead of the manifest diff (LocalContentHashes).
//
// Relies on platform/io (EVP digests, files). MD5Helper is stateless, main thread
// or any; LocalContentHashes is used on the main thread only (its hashing runs on
// the platform's workers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/kt_manifest_info.h"
#include "platform/io/crypto.h"

namespace AssetManager {

class MD5Helper {
 public:
  // MD5 of the text encoded as ASCII (one byte per character, '?' for anything
  // outside 7-bit ASCII).
  static std::string CreateMD5FromJson(std::string_view input);
  static std::string CreateMD5FromByte(std::span<const std::uint8_t> inputBytes);
  // Reads the file as a stream. Empty text when the file does not exist; throws
  // kt::IoError when it exists but cannot be read.
  static std::string CreateMD5FromFile(const std::string& filename);
};

// The files the local manifest lists, hashed on worker threads while the
// launcher waits for the network (the connection list, the domain check, the
// manifest), so that the diff finds most of its work done. Every digest is
// taken in this run, never carried over from an earlier one, and the diff keeps
// one only for a file whose stamp (inode, size, times) is still the same; it
// hashes every other file again.
class LocalContentHashes {
 public:
  using KTManifestInfo = Kelto::Common::HashMD5::KTManifestInfo;

  // Reads <folder>/<manifestName> and starts hashing the files it names (MD5,
  // and SHA-256 too while signed content is required), all on a worker: the
  // caller goes on to its requests at once. Nothing to hash when the local
  // manifest is missing or damaged. Every accessor below waits for the read
  // (or makes it on the calling thread when no worker has begun it).
  LocalContentHashes(std::string folder, std::string manifestName);
  ~LocalContentHashes();
  LocalContentHashes(const LocalContentHashes&) = delete;
  LocalContentHashes& operator=(const LocalContentHashes&) = delete;

  // Starts the hashing for the next manifest diff of that folder, replacing one
  // prepared earlier and not taken. The reference holds until it is taken.
  static const LocalContentHashes& Prepare(const std::string& folder, const std::string& manifestName);
  // The prepared hashing of that folder and manifest, once; null when none.
  static std::unique_ptr<LocalContentHashes> Take(const std::string& folder, const std::string& manifestName);

  // The local manifest file is still the one the head start read (the same
  // inode, size and times), and it parsed: Manifest() stands for it.
  bool ManifestCurrent() const;
  // `bytes` are those the head start read (their size and SHA-256; the text
  // itself is not kept, which at 100,000 files is 7.5 MB).
  bool SameText(std::span<const std::uint8_t> bytes) const;
  // The local manifest, parsed; null when absent or unreadable.
  const KTManifestInfo* Manifest() const { return Loaded().m_manifest ? &*m_manifest : nullptr; }
  // Hands the parsed manifest over (Manifest() is null afterwards). Known()
  // looks names up in its entries: the taker keeps them alive and unchanged
  // for as long as it calls Known().
  std::optional<KTManifestInfo> TakeManifest() { return std::exchange(Loaded().m_manifest, std::nullopt); }

  // Files the hashing opens from now on are `fresh` in Known(): their digests
  // hold as of this call with no stamp to compare.
  void MarkFresh();
  // Waits for the hashing to end; then the digests taken of the file of that
  // name, null for a file it did not hash. `position`: where the name stands
  // among the local manifest's plain names, if the caller's list is the same
  // (looked up by name otherwise).
  const kt::crypto::FileDigests* Known(size_t position, const std::string& fileName);
  // The hashing has ended (or there was nothing to hash).
  bool Ready() const;

  // The names in the folder that look like temporary files (".*.tmp-*"),
  // sorted. Throws kt::IoError when the folder exists and cannot be listed.
  static std::vector<std::string> ListTemporaries(const std::string& folder);
  // The same, listed by the head start's worker after it began hashing; null
  // when it had no local manifest, could not list the folder, or the read was
  // made on the calling thread.
  const std::vector<std::string>* Temporaries() const;

 private:
  struct Start;
  void Load(unsigned digests);
  // Waits for the read (or makes it here); then this object as the read left it.
  LocalContentHashes& Loaded() const;

  std::shared_ptr<Start> m_start;
  unsigned m_digests = 0;
  mutable bool m_loaded = false;  // the owner has seen the read end
  std::string m_folder, m_manifestName;
  kt::crypto::FileStamp m_textStamp;
  std::string m_textSha256;
  std::optional<KTManifestInfo> m_manifest;
  std::optional<std::vector<std::string>> m_temporaries;
  std::vector<std::string_view> m_names;                  // item -> file name (in the manifest's entries)
  std::unordered_map<std::string_view, size_t> m_index;  // file name -> item, made on the first miss
  std::unique_ptr<kt::crypto::FilesHashJob> m_job;
  const std::vector<kt::crypto::FileDigests>* m_results = nullptr;
  bool m_finished = false;
};

}  // namespace AssetManager
