// Writes the bundle side of a content store: every bundle under
// <root>/<platform>/<name>, and the platform manifest bundle <root>/<platform>/<platform>
// listing each bundle's MD5 and dependencies. Used by `kt publish` and tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bundles/bundle_archive.h"
#pragma GCC visibility push(default)

namespace kt {

class BundleStoreWriter {
 public:
  BundleStoreWriter(std::filesystem::path root, std::string platform);
  // Writes the bundle at once; returns its MD5.
  std::string Add(const std::string& name, const BundleWriter& bundle, std::vector<std::string> dependencies = {});
  // Writes the platform manifest bundle. With a PEM private key: each bundle's
  // SHA-256 and `sequence` go into it, and its detached signature beside it.
  void Finish(const std::string& private_pem = {}, std::int64_t sequence = -1);
  const BundleManifest& manifest() const { return manifest_; }
  std::filesystem::path BundlePath(const std::string& name) const { return root_ / platform_ / name; }

 private:
  std::filesystem::path root_;
  std::string platform_;
  BundleManifest manifest_;
};

}  // namespace kt
#pragma GCC visibility pop
