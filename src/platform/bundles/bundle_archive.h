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
#pragma GCC visibility push(default)

namespace kt {

inline constexpr const char* kBundleManifestAsset = "AssetBundleManifest";
inline constexpr const char* kSceneSuffix = ".scene";

// What a single entry may cost when read. Bundles come from the network, so an
// entry's sizes in the archive are claims: reads are streamed and stop at the
// cap whatever the header says, and an entry that inflates far beyond its
// compressed size (a zip bomb) is refused.
struct BundleLimits {
  std::uint64_t max_entry_size = 32ull << 20;
  // Scene documents and the bundle manifest become JSON trees several times
  // their size in memory.
  std::uint64_t max_document_size = 4ull << 20;
  // Uncompressed / compressed, checked once an entry passes ratio_floor bytes
  // (small runs of one byte compress far better than real content does).
  std::uint64_t max_ratio = 200;
  std::uint64_t ratio_floor = 1ull << 20;
  std::uint64_t max_entries = 65536;
};

// Read access to one archive; the file stays open while the object lives.
class BundleArchive {
 public:
  static void SetLimits(const BundleLimits& limits);
  static const BundleLimits& Limits();

  // Throws IoError when the file is missing, not a zip archive or has more
  // entries than the limit.
  static std::unique_ptr<BundleArchive> Open(const std::filesystem::path& path);
  ~BundleArchive();
  BundleArchive(const BundleArchive&) = delete;
  BundleArchive& operator=(const BundleArchive&) = delete;

  const std::vector<std::string>& Entries() const { return entries_; }
  bool Contains(const std::string& entry) const;
  // The entry's bytes, or none when absent, unreadable or over a limit; `why`
  // (when given) then says which. `cap` 0 means the entry limit.
  std::optional<std::vector<std::uint8_t>> Read(const std::string& entry, std::string* why = nullptr,
                                                std::uint64_t cap = 0) const;
  std::optional<std::string> ReadText(const std::string& entry, std::string* why = nullptr,
                                      std::uint64_t cap = 0) const;
  // ReadText under the document limit.
  std::optional<std::string> ReadDocument(const std::string& entry, std::string* why = nullptr) const;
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
  // A dependency cycle reachable from the bundle, as the names along it with
  // the first repeated at the end ("a", "b", "a"); empty when there is none.
  std::vector<std::string> FindCycle(const std::string& bundle) const;

  std::map<std::string, BundleInfo> bundles;
  // Signed stores: each bundle's SHA-256 by name, and the publish's sequence (-1: not given).
  std::map<std::string, std::string> sha256;
  // Bundles of 1 MB or more: the chunk index beside them (platform/io/chunk_index.h),
  // as "chunks": {"name": <index path like the bundle's>, "sha256": <its SHA-256>}.
  struct ChunksRef {
    std::string name, sha256;
  };
  std::map<std::string, ChunksRef> chunks;
  // Each bundle's size in bytes ("size", written by kt publish), so that a
  // progress view knows the total before the first byte; absent in older stores.
  std::map<std::string, std::uint64_t> sizes;
  std::int64_t sequence = -1;
};

// True for a bundle or asset name that stays inside the folder it is joined to:
// relative, segments separated by "/", no empty, "." or ".." segment, no "\\" or NUL.
bool IsSafeRelativeName(const std::string& name);

}  // namespace kt
#pragma GCC visibility pop
