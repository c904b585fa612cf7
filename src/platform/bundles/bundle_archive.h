// Bundles on disk: a zip archive of scene documents and asset files.
//
// Entry names are plain relative paths ("ui/logo.png"). A scene is an entry
// named "<scene name>.scene" holding a scene document (platform/engine/scene_data.h).
// The bundle manifest is the bundle named after the platform folder; it holds the
// asset "AssetBundleManifest": {"bundles": {"<name>": {"hash": "<md5>",
// "dependencies": ["<name>", ...]}, ...}}. A signed store adds "sha256" to each
// bundle and a top-level "sequence" (the content manifest's); both are written
// only when set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt {

inline constexpr const char* kBundleManifestAsset = "AssetBundleManifest";
inline constexpr const char* kSceneSuffix = ".scene";

// Read access to one archive; the file stays open while the object lives.
class BundleArchive {
 public:
  // Throws IoError when the file is missing or not a zip archive.
  static std::unique_ptr<BundleArchive> Open(const std::filesystem::path& path);
  ~BundleArchive();
  BundleArchive(const BundleArchive&) = delete;
  BundleArchive& operator=(const BundleArchive&) = delete;

  const std::vector<std::string>& Entries() const { return entries_; }
  bool Contains(const std::string& entry) const;
  // The entry's bytes, or none when absent or unreadable.
  std::optional<std::vector<std::uint8_t>> Read(const std::string& entry) const;
  std::optional<std::string> ReadText(const std::string& entry) const;
  // Scene names (entries ending in ".scene", without the suffix).
  std::vector<std::string> SceneNames() const;

 private:
  BundleArchive() = default;
  void* zip_ = nullptr;
  std::vector<std::string> entries_;
};

// Writes a new archive (replacing the target whole).
class BundleWriter {
 public:
  void Add(const std::string& entry, std::vector<std::uint8_t> bytes);
  void AddText(const std::string& entry, const std::string& text);
  // Throws IoError on failure.
  void Write(const std::filesystem::path& path) const;

 private:
  std::map<std::string, std::vector<std::uint8_t>> entries_;
};

struct BundleInfo {
  std::string hash;
  std::vector<std::string> dependencies;
};

// The platform manifest's table of bundles.
class BundleManifest {
 public:
  // Throws FormatError on text that is not the manifest shape.
  static BundleManifest Parse(const std::string& text);
  std::string ToJson() const;
  bool Has(const std::string& bundle) const { return bundles.count(bundle) > 0; }
  // The bundle's dependencies, transitively, each once, dependencies first.
  std::vector<std::string> AllDependencies(const std::string& bundle) const;

  std::map<std::string, BundleInfo> bundles;
  // Signed stores: each bundle's SHA-256 by name, and the publish's sequence (-1: not given).
  std::map<std::string, std::string> sha256;
  std::int64_t sequence = -1;
};

// True for a bundle or asset name that stays inside the folder it is joined to:
// relative, segments separated by "/", no empty, "." or ".." segment, no "\\" or NUL.
bool IsSafeRelativeName(const std::string& name);

}  // namespace kt
