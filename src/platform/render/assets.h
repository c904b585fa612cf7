// What the renderer draws from bundles: pictures (PNG, JPEG) and font files,
// found by asset name in the loaded bundles and decoded once.
//
// A name is looked up as given, then with the usual extensions (".png", ".jpg",
// ".jpeg" for pictures; ".ttf", ".otf" for fonts). A picture that is missing or
// cannot be decoded is remembered as missing (the renderer draws a placeholder)
// and logged once per name. Everything taken from a bundle is released when the
// bundle is unloaded or replaced (Sync, at the start of every render); names that
// were missing are looked up again then. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace kt::render {

class AssetCache {
 public:
  // Drops what came from bundles that are no longer loaded.
  void Sync();
  // The decoded picture, or null when missing or corrupt (logged once).
  const Texture2D* Picture(const std::string& name);
  // The bytes of a font file in a loaded bundle, or null; `bundle` names the
  // bundle it came from.
  std::shared_ptr<const std::vector<std::uint8_t>> FontFile(const std::string& name, std::string* bundle);
  // Bundle names (with hashes) as of the last Sync: fonts from bundles check it.
  const std::string& signature() const { return signature_; }
  bool IsLoaded(const std::string& bundle) const { return loaded_.count(bundle) > 0; }
  size_t pictureCount() const;
  void Clear();

 private:
  struct Entry {
    std::shared_ptr<Texture2D> picture;  // null: missing
    std::string bundle;                  // where it came from ("" when missing)
    std::string hash;
  };
  std::unordered_map<std::string, Entry> pictures_;
  std::set<std::string> logged_;
  std::set<std::string> loaded_;  // "name" of each loaded bundle
  std::string signature_;
};

}  // namespace kt::render
#pragma GCC visibility pop
