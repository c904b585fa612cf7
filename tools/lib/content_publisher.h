// `kt publish`: turns a content folder (a description "content.json", data
// files, bundle sources with scene documents) plus a built game module into a
// content store for one platform and version (ContentStoreWriter's layout).
//
// The store is written beside the target first and swapped in at the end, so a
// failed publish leaves an earlier one of the same version and platform intact
// and a finished one holds no stale files. Other versions and platforms in the
// same store are left alone. Everything is checked before anything is written:
// a bad description (unknown keys too), a missing source, a scene that does not
// read (content_check.h), a dependency that is not a bundle or that loops, a
// module that does not load, a missing bundle the launcher needs, a store folder
// that cannot be written: all fail with a PublishError naming the file and field.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kt::tools {

struct PublishError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kContentDescription = "content.json";
inline constexpr const char* kMainModuleName = "CodeLib.dll.file";

struct PublishOptions {
  std::filesystem::path content;  // folder holding content.json
  std::filesystem::path module;   // the built game module
  std::string platform = "Android";
  std::string version;
  std::filesystem::path out;      // store root; created when missing
  // The application key (serverInputType) whose login bundle must be there;
  // empty: the default login bundle "scenes/scene_login".
  std::string app;
  std::filesystem::path sign_key; // Ed25519 private key (kt keygen); empty: unsigned
  std::int64_t sequence = 0;      // of a signed publish; 0: the next one (see SignedSequence)
};

// The sequence of a signed publish when none is given: one above the store's
// previous publish of this version and platform, and at least the current Unix
// time in seconds, so that a publish from a fresh checkout (no earlier store on
// disk) still outranks everything published before it.
std::int64_t SignedSequence(const std::filesystem::path& platform_folder);

struct PublishedBundle {
  std::string name;
  std::vector<std::string> dependencies;
  bool preload = true;
  int entries = 0;
};

struct PublishResult {
  std::filesystem::path platform_folder;  // <out>/v<version>/<platform>
  std::int64_t sequence = 0;              // of a signed publish; 0 unsigned
  std::vector<std::string> data_files;    // names, the module included
  std::vector<PublishedBundle> bundles;
};

// The platform folders the launcher knows.
bool IsKnownPlatform(const std::string& platform);

PublishResult Publish(const PublishOptions& options);

}  // namespace kt::tools
