// Writes the bundle side of a content store: every bundle under
// <root>/<platform>/<name>, and the platform manifest bundle <root>/<platform>/<platform>
// listing each bundle's MD5 and dependencies. Used by `kt publish` and tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/bundles/bundle_archive.h"

namespace kt {

class BundleStoreWriter {
 public:
  BundleStoreWriter(std::filesystem::path root, std::string platform);
  // Writes the bundle at once; returns its MD5.
  std::string Add(const std::string& name, const BundleWriter& bundle, std::vector<std::string> dependencies = {});
  // Writes the platform manifest bundle.
  void Finish();
  const BundleManifest& manifest() const { return manifest_; }
  std::filesystem::path BundlePath(const std::string& name) const { return root_ / platform_ / name; }

 private:
  std::filesystem::path root_;
  std::string platform_;
  BundleManifest manifest_;
};

}  // namespace kt
