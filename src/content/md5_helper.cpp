#include "content/md5_helper.h"

#include "platform/io/content_trust.h"
#include "platform/io/files.h"
#include "platform/io/json.h"

namespace AssetManager {

std::string MD5Helper::CreateMD5FromJson(std::string_view input) { return kt::crypto::Md5Hex(kt::crypto::ToAscii(input)); }

std::string MD5Helper::CreateMD5FromByte(std::span<const std::uint8_t> inputBytes) {
  return kt::crypto::Md5Hex(inputBytes);
}

std::string MD5Helper::CreateMD5FromFile(const std::string& filename) {
  if (!kt::Files::Exists(filename)) return {};
  return kt::crypto::Md5FileHex(filename);
}

namespace {

// The one prepared hashing waiting for its diff (main thread only).
std::unique_ptr<LocalContentHashes>& Prepared() {
  static std::unique_ptr<LocalContentHashes> prepared;
  return prepared;
}

// As the download operations join them (GetPath): "/" between, whatever the folder ends with.
std::string LocalPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

}  // namespace

LocalContentHashes::LocalContentHashes(std::string folder, std::string manifestName)
    : m_folder(std::move(folder)), m_manifestName(std::move(manifestName)) {
  // Any failure here only means no head start: the diff reads and reports it.
  try {
    const std::string path = LocalPath(m_folder, m_manifestName);
    if (!kt::Files::Exists(path)) return;
    m_text = kt::Files::ReadAllText(path);
    m_manifest = kt::json::ReadTextFast<KTManifestInfo>(*m_text);
  } catch (const std::exception&) {
    m_manifest.reset();
    return;
  }
  std::vector<kt::crypto::HashItem> items;
  items.reserve(m_manifest->Infos.size());
  m_names.reserve(m_manifest->Infos.size());
  for (const auto& entry : m_manifest->Infos) {
    if (!kt::Files::IsPlainFileName(entry.Name)) continue;
    items.push_back({entry.Name, nullptr});
    m_names.push_back(entry.Name);
  }
  const unsigned digests = kt::crypto::kMd5 | (kt::ContentTrust::Enabled() ? kt::crypto::kSha256 : 0u);
  m_job = std::make_unique<kt::crypto::FilesHashJob>(std::move(items), digests, 0, m_folder.empty() ? "/" : m_folder);
}

const LocalContentHashes& LocalContentHashes::Prepare(const std::string& folder, const std::string& manifestName) {
  Prepared().reset();  // stops the one it replaces first
  Prepared() = std::make_unique<LocalContentHashes>(folder, manifestName);
  return *Prepared();
}

std::unique_ptr<LocalContentHashes> LocalContentHashes::Take(const std::string& folder,
                                                             const std::string& manifestName) {
  auto& prepared = Prepared();
  if (!prepared || prepared->m_folder != folder || prepared->m_manifestName != manifestName) return nullptr;
  return std::move(prepared);
}

const kt::crypto::FileDigests* LocalContentHashes::Known(size_t position, const std::string& fileName) {
  if (!m_job) return nullptr;
  if (!m_finished) {
    m_finished = true;
    try {
      m_results = &m_job->Results();
    } catch (const std::exception&) {
      m_results = nullptr;  // an unreadable file: the diff hashes again and reports it
    }
  }
  if (!m_results) return nullptr;
  if (position < m_names.size() && m_names[position] == fileName) return &(*m_results)[position];
  if (m_index.empty())
    for (size_t i = 0; i < m_names.size(); ++i) m_index.emplace(m_names[i], i);  // the first of a name stands
  auto it = m_index.find(fileName);
  return it == m_index.end() ? nullptr : &(*m_results)[it->second];
}

}  // namespace AssetManager
