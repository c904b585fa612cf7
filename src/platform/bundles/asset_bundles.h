// The engine-side asset-bundle loader: one shared instance for the process.
//
// Bundle B is fetched from SourceRoot() + "/" (unless the root ends with one) +
// platform folder + "/" + B and kept in a disk cache keyed by the hash the bundle
// manifest gives for B: <cache>/<B>/<hash>.bundle. A cached copy is used without
// a request. A download is streamed to a temporary file, checked against the
// manifest's hash (an MD5 of the archive) and only then put into the cache. The
// bundle manifest is the bundle named after the platform folder holding the
// asset "AssetBundleManifest"; Initialize() fetches it afresh.
//
// Loads and operations advance in Poll(), which a frame hook runs at the start
// of every frame; operations are stepwise tasks (MoveNext) a routine can await.
// Bundle, scene and asset names that would leave the cache folder are refused.
// Main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundles/bundle_archive.h"
#pragma GCC visibility push(default)

namespace kt {

class WebRequest;
class AtomicFileWriter;

class AssetBundle {
 public:
  AssetBundle(std::string name, std::string hash, std::unique_ptr<BundleArchive> archive);
  const std::string& name() const { return name_; }
  const std::string& hash() const { return hash_; }
  std::vector<std::string> SceneNames() const { return archive_->SceneNames(); }
  bool Contains(const std::string& asset) const { return archive_->Contains(asset); }
  std::optional<std::vector<std::uint8_t>> LoadBytes(const std::string& asset) const { return archive_->Read(asset); }
  std::optional<std::string> LoadText(const std::string& asset) const { return archive_->ReadText(asset); }
  const BundleArchive& archive() const { return *archive_; }

 private:
  std::string name_;
  std::string hash_;
  std::unique_ptr<BundleArchive> archive_;
};

// A download of one bundle, while it runs.
struct BundleLoad {
  std::string bundleName;
  bool isDownload = true;
  float progress = 0;
};

// Something the loader does over several frames.
class BundleOperation {
 public:
  virtual ~BundleOperation() = default;
  // True while the operation still runs.
  bool MoveNext() const { return !finished_; }
  bool finished() const { return finished_; }
  // Finished without an error.
  bool IsDone() const { return finished_ && error_.empty(); }
  const std::string& error() const { return error_; }
  float progress() const { return finished_ ? 1.0f : progress_; }

 protected:
  friend class AssetBundles;
  virtual void Step() = 0;
  void Finish(std::string error = {});
  bool finished_ = false;
  float progress_ = 0;
  std::string error_;
};

class AssetLoadOperation : public BundleOperation {
 public:
  AssetLoadOperation(std::string bundle, std::string asset) : bundle_(std::move(bundle)), asset_(std::move(asset)) {}
  const std::optional<std::vector<std::uint8_t>>& bytes() const { return bytes_; }
  std::string text() const { return bytes_ ? std::string(bytes_->begin(), bytes_->end()) : std::string(); }

 protected:
  void Step() override;

 private:
  std::string bundle_, asset_;
  std::optional<std::vector<std::uint8_t>> bytes_;
};

class AssetBundles {
 public:
  static void SetSourceRoot(std::string root);
  static const std::string& SourceRoot();
  static void SetCacheFolder(std::filesystem::path folder);  // default <persistent data>/bundle-cache
  static std::filesystem::path CacheFolder();

  // Starts loading the bundle manifest; none when it cannot start (no source
  // root, or a platform folder name that is not a plain name).
  static std::shared_ptr<BundleOperation> Initialize(const std::string& platform_folder);
  static const BundleManifest* Manifest();
  static const std::string& PlatformFolder();

  // Starts loading a bundle and its dependencies unless loaded or loading.
  // Failures land in DownloadErrors() under the bundle's name.
  static void LoadBundle(const std::string& name);
  static std::vector<BundleLoad> InProgress();
  static bool IsLoading(const std::string& name);
  static const std::map<std::string, std::string>& DownloadErrors();
  static void ClearDownloadErrors();
  static const std::map<std::string, std::shared_ptr<AssetBundle>>& Loaded();
  static std::shared_ptr<AssetBundle> GetLoaded(const std::string& name);
  static void Unload(const std::string& name);
  static void UnloadAll();
  // Removes every cached bundle; false when the folder could not be cleared.
  static bool ClearCache();

  // Loads the bundle when needed, then the scene "<scene>.scene" from it.
  static std::shared_ptr<BundleOperation> LoadSceneAsync(const std::string& bundle, const std::string& scene,
                                                         bool additive);
  static std::shared_ptr<AssetLoadOperation> LoadAssetAsync(const std::string& bundle, const std::string& asset);

  static void Poll();
  static void ResetForTests();
};

}  // namespace kt
#pragma GCC visibility pop
