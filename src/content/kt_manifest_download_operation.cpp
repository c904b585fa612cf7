#include "content/kt_manifest_download_operation.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/engine/log.h"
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

// Temporary files that earlier runs left in the resource folder: the partial
// download of a file still to fetch stays for its resume, the rest goes. Those
// of this process (a writer in flight) are left alone.
void SweepTemporaries(const std::string& folder, const std::unordered_set<std::string>& resumable) {
  if (!kt::Files::DirectoryExists(folder)) return;
  const std::string own = fmt::format(".tmp-{}-", ::getpid());
  const std::string partial = kt::WebBodyFile::PartialPath("x").substr(2);  // ".tmp-..."
  const std::string sidecar = kt::WebBodyFile::SidecarPath("x").substr(2);
  for (const auto& path : kt::Files::Enumerate(folder, ".*.tmp-*")) {
    const std::string file = path.filename().string();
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

}  // namespace

KTManifestDownloadOperation::KTManifestDownloadOperation(std::string serverUrl, std::string localUrl, std::string name,
                                                         std::string hash)
    : KTWebDownloadOperation(std::move(serverUrl), std::move(localUrl), std::move(name), std::move(hash)) {}

bool KTManifestDownloadOperation::Update() {
  if (done) return false;
  progress = www->Progress();
  if (!www->IsDone()) return true;
  if (www->Error().empty()) {
    HandleManifest();
  } else {
    error = fmt::format("Manifest error: {0}\n{1}", www->Error(), www->Url());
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
  try {
    KTManifestInfo server;
    try {
      server = kt::json::ReadText<KTManifestInfo>(www->Text());
    } catch (const kt::json::ReadError& e) {
      throw ManifestFailure(fmt::format("{}\n{}", e.what(), www->Url()));
    }

    std::unordered_set<std::string> names;
    std::vector<const KTFileInfo*> wanted;  // entries with a usable name, in server order
    for (const auto& entry : server.Infos) {
      if (!kt::Files::IsPlainFileName(entry.Name)) {
        refused.push_back(RefusedNameError(entry.Name));
        continue;
      }
      if (!names.insert(entry.Name).second)
        throw ManifestFailure(fmt::format("the manifest names \"{}\" more than once\n{}", entry.Name, www->Url()));
    }
    m_serverManifest = std::make_shared<KTManifestInfo>(std::move(server));
    for (const auto& entry : m_serverManifest->Infos)
      if (kt::Files::IsPlainFileName(entry.Name)) wanted.push_back(&entry);

    const std::string local_path = GetPath(folder_url, name);

    // What left the manifest goes; the previous local manifest is the only
    // record of what the content system put here.
    if (kt::Files::Exists(local_path)) {
      KTManifestInfo local;
      try {
        local = kt::json::ReadText<KTManifestInfo>(kt::Files::ReadAllText(local_path));
      } catch (const kt::json::ReadError& e) {
        throw ManifestFailure(fmt::format("{}\n{}", e.what(), local_path));
      }
      std::vector<std::string> stale;
      for (const auto& entry : local.Infos) {
        if (!kt::Files::IsPlainFileName(entry.Name)) {
          refused.push_back(RefusedNameError(entry.Name));
          continue;
        }
        if (!names.count(entry.Name)) stale.push_back(GetPath(folder_url, entry.Name));
      }
      for (const auto& path : stale)
        if (kt::Files::Exists(path)) kt::Files::Delete(path);
    }

    std::vector<std::filesystem::path> paths;
    paths.reserve(wanted.size());
    for (const auto* entry : wanted) paths.emplace_back(GetPath(folder_url, entry->Name));
    const auto sums = kt::crypto::Md5FilesHex(paths);  // "" for a missing file
    for (size_t i = 0; i < wanted.size(); ++i)
      if (sums[i].empty() || sums[i] != wanted[i]->Version) m_listDownload.push_back(*wanted[i]);

    std::unordered_set<std::string> resumable;
    for (const auto& entry : m_listDownload) resumable.insert(entry.Name);
    // The application package lands here too (Android adds ".apk").
    resumable.insert(m_serverManifest->AppInfo.Name);
    resumable.insert(m_serverManifest->AppInfo.Name + ".apk");
    SweepTemporaries(folder_url, resumable);

    const std::string folder = kt::Files::DirectoryName(local_path);
    kt::Log::Info(local_path);
    kt::Log::Info(folder);
    if (!folder.empty() && !kt::Files::DirectoryExists(folder)) {
      kt::Log::Info("Create");
      kt::Files::CreateDirectories(folder);
    }
    kt::Files::WriteAllBytes(local_path, www->Bytes());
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
