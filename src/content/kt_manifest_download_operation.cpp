#include "content/kt_manifest_download_operation.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/engine/log.h"
#include "platform/io/content_trust.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/io/json.h"
#include "platform/web/web_request.h"

namespace AssetManager {
namespace {

constexpr const char* kPrefix = "Manifest error: ";

// Ends the diff with a message; caught in HandleManifest.
struct ManifestFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The members a signed manifest adds; readers that do not know them ignore them.
struct SignedEntry {
  std::string Name;
  std::string SHA256;
  static void JsonFields(auto& self, auto& map) {
    map("Name", self.Name);
    map("SHA256", self.SHA256);
  }
};
struct SignedMembers {
  std::int64_t Sequence = 0;
  std::vector<SignedEntry> Infos;
  static void JsonFields(auto& self, auto& map) {
    map("Sequence", self.Sequence);
    map("Infos", self.Infos);
  }
};

// The chunk indexes entries name; readers that do not know them ignore them.
struct ChunksEntry {
  std::string Name;
  ChunkIndexRef Chunks;
  static void JsonFields(auto& self, auto& map) {
    map("Name", self.Name);
    map("Chunks", self.Chunks);
  }
};
struct ChunksMembers {
  std::vector<ChunksEntry> Infos;
  static void JsonFields(auto& self, auto& map) { map("Infos", self.Infos); }
};

// The last sequence applied on this device, beside the resource folder (not in
// it: that folder's files belong to the manifests).
struct SequenceRecord {
  std::int64_t Sequence = -1;
  static void JsonFields(auto& self, auto& map) { map("Sequence", self.Sequence); }
};

std::filesystem::path SequencePath(const std::string& resource_folder) {
  auto folder = std::filesystem::path(resource_folder).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
  return folder.parent_path() / "content-sequence.json";
}

// The sequence of the signed content last applied on this device; none when
// no signed content was. A record that cannot be read counts as applied
// content that cannot be matched: refused, never ignored.
std::optional<std::int64_t> AppliedSequence(const std::string& resource_folder) {
  const auto path = SequencePath(resource_folder);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  SequenceRecord applied;
  try {
    applied = kt::json::ReadText<SequenceRecord>(kt::Files::ReadAllText(path));
  } catch (const std::exception& e) {
    throw ManifestFailure(fmt::format("the record of the last applied content {} is damaged ({}); remove it to "
                                      "accept any signed release again",
                                      path.string(), e.what()));
  }
  if (applied.Sequence < 0 || applied.Sequence > kt::kMaxSequence)
    throw ManifestFailure(fmt::format("the record of the last applied content {} is damaged (sequence {} outside "
                                      "0..{}); remove it to accept any signed release again",
                                      path.string(), applied.Sequence, kt::kMaxSequence));
  return applied.Sequence;
}

// Temporary files that earlier runs left in the resource folder (`found`, as
// LocalContentHashes::ListTemporaries lists them): the partial download of a
// file still to fetch stays for its resume, the rest goes. Those of this
// process (a writer in flight) are left alone.
void SweepTemporaries(const std::string& folder, const std::vector<std::string>& found,
                      const std::unordered_set<std::string>& resumable) {
  const std::string own = fmt::format(".tmp-{}-", ::getpid());
  const std::string partial = kt::WebBodyFile::PartialPath("x").substr(2);  // ".tmp-..."
  const std::string sidecar = kt::WebBodyFile::SidecarPath("x").substr(2);
  for (const std::string& file : found) {
    const std::filesystem::path path = std::filesystem::path(folder) / file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    if (file.find(own) != std::string::npos) continue;
    bool keep = false;
    for (const std::string& suffix : {partial, sidecar})
      if (file.size() > suffix.size() + 1 && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
        keep = resumable.count(file.substr(1, file.size() - 1 - suffix.size())) > 0;
    if (!keep) {
      try {
        kt::Files::Delete(path);
      } catch (const kt::IoError& e) {
        kt::Log::Warning(e.what());
      }
    }
  }
}

// An up-to-date check rewrites (and flushes to disk) nothing that already holds
// these bytes.
void WriteUnlessSame(const std::filesystem::path& path, const std::string& text) {
  try {
    if (kt::Files::Exists(path) && kt::Files::ReadAllText(path) == text) return;
  } catch (const kt::IoError&) {
    // unreadable: written anew below
  }
  kt::Files::WriteAllText(path, text);
}

}  // namespace

struct KTManifestDownloadOperation::Signed {
  std::int64_t sequence = 0;
  std::map<std::string, std::string> sha256;  // by file name
  std::string signature_text;
};

KTManifestDownloadOperation::Signed KTManifestDownloadOperation::VerifySigned(const std::string& signature_text) const {
  const std::string sig_url = GetPath(sourceURL, name + kt::kSignatureSuffix);
  if (!m_signature->Error().empty())
    throw ManifestFailure(fmt::format(
        "{} is not signed: its signature {} could not be fetched ({}); this player takes only content signed by a "
        "key it trusts\n{}",
        name, name + kt::kSignatureSuffix, m_signature->Error(), sig_url));
  if (std::string why = kt::ContentTrust::Check(www->Bytes(), signature_text); !why.empty())
    throw ManifestFailure(fmt::format("{} refused: {}\n{}", name, why, www->Url()));
  SignedMembers members;
  try {
    const auto& bytes = www->Bytes();
    members = kt::json::ReadTextFast<SignedMembers>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const kt::json::ReadError& e) {
    throw ManifestFailure(fmt::format("{}\n{}", e.what(), www->Url()));
  }
  Signed out{members.Sequence, {}, signature_text};
  for (const auto& entry : members.Infos) {
    if (!kt::IsSha256Hex(entry.SHA256))
      throw ManifestFailure(fmt::format("{} refused: it gives no SHA-256 for \"{}\" (publish with kt publish "
                                        "--sign-key)\n{}",
                                        name, entry.Name, www->Url()));
    out.sha256[entry.Name] = entry.SHA256;
  }
  if (members.Sequence < 0 || members.Sequence > kt::kMaxSequence)
    throw ManifestFailure(fmt::format("{} refused: its sequence {} lies outside 0..{}\n{}", name, members.Sequence,
                                      kt::kMaxSequence, www->Url()));
  SequenceRecord applied;
  if (auto recorded = AppliedSequence(destinationURL)) applied.Sequence = *recorded;
  if (members.Sequence < applied.Sequence)
    throw ManifestFailure(fmt::format("{} refused: its sequence {} is older than sequence {} already applied on this "
                                      "device (no rollback to an older release)\n{}",
                                      name, members.Sequence, applied.Sequence, www->Url()));
  return out;
}

KTManifestDownloadOperation::KTManifestDownloadOperation(std::string serverUrl, std::string localUrl, std::string name,
                                                         std::string hash)
    : KTWebDownloadOperation(std::move(serverUrl), std::move(localUrl), std::move(name), std::move(hash)) {
  // The request is on its way; hash what the device holds meanwhile.
  m_localHashes = LocalContentHashes::Take(destinationURL, this->name);
  if (!m_localHashes) m_localHashes = std::make_unique<LocalContentHashes>(destinationURL, this->name);
}

KTManifestDownloadOperation::KTManifestDownloadOperation(std::string serverUrl, std::string localUrl, std::string name,
                                                         std::string hash, std::unique_ptr<kt::WebRequest> fetched)
    : KTWebDownloadOperation(std::move(serverUrl), std::move(localUrl), std::move(name), std::move(hash), Body::Given) {
  www = std::move(fetched);
  m_localHashes = LocalContentHashes::Take(destinationURL, this->name);
  if (!m_localHashes) m_localHashes = std::make_unique<LocalContentHashes>(destinationURL, this->name);
}

bool KTManifestDownloadOperation::Update() {
  if (done) return false;
  progress = www->Progress();
  if (!www->IsDone()) return true;
  if (www->Error().empty() && kt::ContentTrust::Enabled()) {
    // The detached signature beside the manifest, fetched once the manifest is in.
    if (!m_signatureAsked) {
      m_signatureAsked = true;
      m_signature = kt::WebRequest::Get(GetPath(sourceURL, name + kt::kSignatureSuffix));
    }
    if (!m_signature->IsDone()) return true;
  }
  if (www->Error().empty()) {
    HandleManifest();
  } else {
    error = fmt::format("Manifest error: {0}\n{1}", www->Error(), www->Url());
  }
  m_localHashes.reset();  // stops what a failure left hashing
  if (m_signature) {
    m_signature->Release();
    m_signature.reset();
  }
  www->Release();
  www.reset();
  progress = 1;
  done = true;
  return true;
}

void KTManifestDownloadOperation::HandleManifest() {
  const std::string& folder_url = destinationURL;
  std::vector<std::string> refused;
  // What the head start hashes from here on needs no second look at its stamp.
  m_localHashes->MarkFresh();
  try {
    std::optional<Signed> signed_by;
    if (m_signature) {
      signed_by = VerifySigned(m_signature->Text());
    } else if (!kt::ContentTrust::AllowUnsigned()) {
      // A device that applied signed content does not fall back to unsigned
      // content because its key setting went missing.
      if (auto applied = AppliedSequence(folder_url))
        throw ManifestFailure(fmt::format(
            "{} refused: this device has applied signed content (sequence {}, recorded in {}) and takes no unsigned "
            "content now; start the player with the publisher's key (--trusted-key), or with --allow-unsigned to take "
            "unsigned content on purpose\n{}",
            name, *applied, SequencePath(folder_url).string(), www->Url()));
    }
    const auto& bytes = www->Bytes();
    auto same_bytes = [&](const std::string& text) {
      return text.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), text.begin(), [](std::uint8_t b, char c) {
               return b == static_cast<std::uint8_t>(c);
             });
    };
    const std::string local_path = GetPath(folder_url, name);
    // The local copy as it is now: the head start's read while the file is
    // unchanged since, read again otherwise.
    const bool prepared_current = m_localHashes->ManifestCurrent();
    std::optional<std::string> local_text;
    std::string local_error;
    if (!prepared_current) {
      try {
        if (kt::Files::Exists(local_path)) local_text = kt::Files::ReadAllText(local_path);
      } catch (const std::exception& e) {
        local_error = e.what();
      }
    }
    const bool local_exists = prepared_current || local_text.has_value();
    // The local copy holds the server's bytes.
    const bool unchanged = prepared_current ? m_localHashes->SameText(bytes) : local_text && same_bytes(*local_text);
    auto server = std::make_shared<KTManifestInfo>();
    if (unchanged && prepared_current) {
      *server = *m_localHashes->TakeManifest();  // read from these very bytes already
    } else {
      try {
        *server = kt::json::ReadTextFast<KTManifestInfo>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } catch (const kt::json::ReadError& e) {
        throw ManifestFailure(fmt::format("{}\n{}", e.what(), www->Url()));
      }
      server->Infos.shrink_to_fit();  // read by doubling: up to half of it spare
    }

    // The entries' names, sorted (a tenth of a hash set's memory at 100,000 files).
    std::vector<std::string_view> names;
    names.reserve(server->Infos.size());
    std::vector<const KTFileInfo*> wanted;  // entries with a usable name, in server order
    for (const auto& entry : server->Infos) {
      if (!kt::Files::IsPlainFileName(entry.Name)) {
        refused.push_back(RefusedNameError(entry.Name));
        continue;
      }
      names.push_back(entry.Name);
    }
    std::sort(names.begin(), names.end());
    if (auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end())
      throw ManifestFailure(fmt::format("the manifest names \"{}\" more than once\n{}", *twice, www->Url()));
    auto named = [&](std::string_view file) { return std::binary_search(names.begin(), names.end(), file); };
    m_serverManifest = std::move(server);
    wanted.reserve(names.size());
    for (const auto& entry : m_serverManifest->Infos)
      if (kt::Files::IsPlainFileName(entry.Name)) wanted.push_back(&entry);

    // What left the manifest goes; the previous local manifest is the only
    // record of what the content system put here.
    if ((local_exists && !unchanged) || !local_error.empty()) {
      // A damaged local copy must not block updates for good: it is read as
      // absent, which costs only the deletion of files that left the manifest
      // (every file is still checked by its MD5 below).
      KTManifestInfo parsed;
      const KTManifestInfo* local = &parsed;
      try {
        if (!local_error.empty()) throw std::runtime_error(local_error);
        if (prepared_current)
          local = m_localHashes->Manifest();
        else
          parsed = kt::json::ReadTextFast<KTManifestInfo>(*local_text);
      } catch (const std::exception& e) {
        kt::Log::Warning(fmt::format("The local manifest {} cannot be read and is treated as absent: {}", local_path,
                                     e.what()));
        parsed = {};
        local = &parsed;
      }
      std::vector<std::string> stale;
      for (const auto& entry : local->Infos) {
        if (!kt::Files::IsPlainFileName(entry.Name)) {
          refused.push_back(RefusedNameError(entry.Name));
          continue;
        }
        if (!named(entry.Name)) stale.push_back(GetPath(folder_url, entry.Name));
      }
      for (const auto& path : stale)
        if (kt::Files::Exists(path)) kt::Files::Delete(path);
    }

    local_text.reset();  // the server's bytes stand for the manifest from here on

    // Every file is hashed in this run: the head start's digest (md5_helper.h)
    // stands for a file whose stamp is unchanged since, the rest are hashed now.
    // Signed content: a file counts as present only with the SHA-256 too (MD5
    // alone can be forged); both come from one read of the file.
    // A digest the head start took after the mark above stands as it is; the
    // rest are hashed here (a known one kept where the stamp is unchanged).
    const unsigned digests = kt::crypto::kMd5 | (signed_by ? kt::crypto::kSha256 : 0u);
    std::vector<const kt::crypto::FileDigests*> sum_of(wanted.size(), nullptr);
    std::vector<kt::crypto::HashItem> items;
    std::vector<size_t> item_of;  // items -> wanted
    for (size_t i = 0; i < wanted.size(); ++i) {
      const auto* known = m_localHashes->Known(i, wanted[i]->Name);
      if (known && known->fresh && kt::crypto::HoldsAll(*known, digests)) {
        sum_of[i] = known;
        continue;
      }
      items.push_back({wanted[i]->Name, known});
      item_of.push_back(i);
    }
    const auto sums = kt::crypto::HashFiles(std::move(items), digests, 0,
                                            folder_url.empty() ? "/" : folder_url);  // as GetPath joins them
    for (size_t k = 0; k < sums.size(); ++k) sum_of[item_of[k]] = &sums[k];
    m_listDownload.reserve(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
      const auto& sum = *sum_of[i];
      bool same = !sum.md5.empty() && sum.md5 == wanted[i]->Version;  // "" for a missing file
      if (same && signed_by) same = sum.sha256 == signed_by->sha256[wanted[i]->Name];
      if (!same) m_listDownload.push_back(*wanted[i]);
    }
    if (m_listDownload.size() < m_listDownload.capacity() / 2) m_listDownload.shrink_to_fit();
    sum_of = {};

    // Files to fetch whose entry names a chunk index: built from their older
    // copy where the device has one. Looked for only in a manifest that has any.
    std::map<std::string, ChunkIndexRef> indexes;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!m_listDownload.empty() && text.find("\"Chunks\"") != std::string_view::npos) {
      std::unordered_set<std::string_view> listed;
      for (const auto& entry : m_listDownload) listed.insert(entry.Name);
      try {
        for (auto& entry : kt::json::ReadTextFast<ChunksMembers>(text).Infos)
          if (!entry.Chunks.Name.empty() && listed.count(entry.Name)) indexes[entry.Name] = std::move(entry.Chunks);
      } catch (const kt::json::ReadError& e) {
        kt::Log::Warning(fmt::format("The chunk indexes of {} cannot be read ({}); changed files are fetched whole",
                                     www->Url(), e.what()));
      }
    }
    KTFileDownloadOperation::SetChunkIndexes(std::move(indexes));

    std::unordered_set<std::string> resumable;
    for (const auto& entry : m_listDownload) resumable.insert(entry.Name);
    // The application package lands here too (Android adds ".apk").
    resumable.insert(m_serverManifest->AppInfo.Name);
    resumable.insert(m_serverManifest->AppInfo.Name + ".apk");
    const std::vector<std::string>* listed_early = m_localHashes ? m_localHashes->Temporaries() : nullptr;
    SweepTemporaries(folder_url, listed_early ? *listed_early : LocalContentHashes::ListTemporaries(folder_url),
                     resumable);

    m_localHashes.reset();
    const std::string folder = kt::Files::DirectoryName(local_path);
    kt::Log::Info(local_path);
    kt::Log::Info(folder);
    if (!folder.empty() && !kt::Files::DirectoryExists(folder)) {
      kt::Log::Info("Create");
      kt::Files::CreateDirectories(folder);
    }
    if (!unchanged) kt::Files::WriteAllBytes(local_path, www->Bytes());
    const std::string local_sig = local_path + kt::kSignatureSuffix;
    if (signed_by) {
      // Kept beside the local copy: the code library loader checks it again.
      WriteUnlessSame(local_sig, signed_by->signature_text);
      WriteUnlessSame(SequencePath(folder_url), kt::json::WriteText(SequenceRecord{signed_by->sequence}) + "\n");
      kt::ContentTrust::Accept(signed_by->sequence, std::move(signed_by->sha256));
    } else if (kt::Files::Exists(local_sig)) {
      kt::Files::Delete(local_sig);  // it signed an earlier manifest
    }
  } catch (const std::exception& e) {
    error = kPrefix + std::string(e.what());
    m_listDownload.clear();
    return;
  }
  if (!refused.empty()) {
    error = kPrefix;
    for (size_t i = 0; i < refused.size(); ++i) error += (i ? "\n" : "") + refused[i];
  }
}

}  // namespace AssetManager
