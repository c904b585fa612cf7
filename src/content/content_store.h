// Writes a content store for one platform and build version, laid out as the
// launcher reads it:
//   <root>/v<version>/<platform>/coredatas/system.json   manifest with MD5 sums
//   <root>/v<version>/<platform>/coredatas/<Name>        data files
//   <root>/v<version>/<platform>/coredatas/<Name>.chunks chunk index of a data file of 1 MB or more
//   <root>/v<version>/<platform>/<bundle>                bundles
//   <root>/v<version>/<platform>/<platform>              the bundle manifest bundle
// Any static HTTP server serving <root> is then a content domain. Used by
// `kt publish` and the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "content/kt_manifest_info.h"
#include "platform/bundles/bundle_store.h"
#pragma GCC visibility push(default)

namespace AssetManager {

class ContentStoreWriter {
 public:
  ContentStoreWriter(std::filesystem::path root, std::string version, std::string platform);

  // Data files: plain file names (IsPlainFileName), listed in the manifest with their MD5.
  // A file of kt::kChunkIndexMinFileSize or more also gets a chunk index beside it
  // (platform/io/chunk_index.h), named in its manifest entry by "Chunks":
  // {"Name": <index file>, "SHA256": <its SHA-256>}, for players that fetch only
  // the chunks they lack; readers that do not know the member ignore it.
  void AddDataFile(const std::string& name, const std::vector<std::uint8_t>& bytes);
  void AddDataFile(const std::string& name, const std::string& text);
  void CopyDataFile(const std::filesystem::path& source, const std::string& name = {});
  // A bundle; `preload` also lists it in the manifest's "Bundles".
  void AddBundle(const std::string& name, const kt::BundleWriter& bundle, std::vector<std::string> dependencies = {},
                 bool preload = true);
  Kelto::Common::HashMD5::KTApplicationInfo& AppInfo() { return manifest_.AppInfo; }
  // Signs the store when it is finished: each data file's and bundle's SHA-256
  // and `sequence` are added to the two manifests ("SHA256" per entry and
  // "Sequence" in system.json; readers that do not know them ignore them), and
  // each manifest gets its detached signature "<file>.sig" beside it.
  void SignWith(std::string private_pem, std::int64_t sequence);
  // Writes system.json (`indent` as for a JSON dump; -1: one line) and the bundle manifest.
  void Finish(int indent = 2);

  const Kelto::Common::HashMD5::KTManifestInfo& manifest() const { return manifest_; }
  std::filesystem::path PlatformFolder() const { return root_ / ("v" + version_) / platform_; }
  std::filesystem::path DataFolder() const { return PlatformFolder() / "coredatas"; }

 private:
  void List(const std::string& name, const std::string& md5);
  void IndexChunks(const std::string& name);
  struct IndexRef {
    std::string name, sha256;
  };
  std::map<std::string, IndexRef> indexes_;  // by data file name
  std::filesystem::path root_;
  std::string version_;
  std::string platform_;
  kt::BundleStoreWriter bundles_;
  Kelto::Common::HashMD5::KTManifestInfo manifest_;
  std::string private_pem_;
  std::int64_t sequence_ = 0;
};

}  // namespace AssetManager
#pragma GCC visibility pop
