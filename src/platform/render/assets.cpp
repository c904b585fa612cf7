/*
 * Looks up pictures and font files by name across the loaded bundles. Picture decodes on the first
 * request and keeps the result, even a failure, under the requested name. Each entry carries the
 * name and hash of its bundle; Sync compares them with what is loaded now and drops entries that
 * no longer match. Pointers from Picture last until Sync or Clear drops the entry, so Sync has to
 * run before a frame collects them. Fonts are not cached here: FontFile loads the bytes on each
 * call.
 */
#include "platform/render/assets.h"

#include "platform/bundles/asset_bundles.h"
#include "platform/engine/log.h"
#include "platform/media/picture.h"

namespace kt::render {
namespace {

// The bundle holding `name` (as given or with one of the extensions), or null.
std::shared_ptr<AssetBundle> Find(const std::string& name, std::initializer_list<const char*> extensions,
                                  std::string* entry) {
  // The order of bundles outranks the exactness of the name: "a.png" in an earlier bundle wins
  // over "a" in a later one.
  for (const auto& [bundle_name, bundle] : AssetBundles::Loaded()) {
    if (!bundle) continue;
    if (bundle->Contains(name)) {
      *entry = name;
      return bundle;
    }
    for (const char* ext : extensions)
      if (bundle->Contains(name + ext)) {
        *entry = name + ext;
        return bundle;
      }
  }
  return nullptr;
}

}  // namespace

void AssetCache::Sync() {
  std::string sig;
  std::set<std::string> loaded;
  for (const auto& [name, bundle] : AssetBundles::Loaded()) {
    sig += name;
    sig += '#';
    if (bundle) sig += bundle->hash();
    sig += ';';
    loaded.insert(name);
  }
  // With the same bundles and hashes nothing is dropped, so Sync keeps the entries for missing
  // names until a bundle comes, goes or changes its hash.
  if (sig == signature_) return;
  signature_ = std::move(sig);
  loaded_ = std::move(loaded);
  // A bundle replaced under the same name has another hash: drop everything
  // taken from any bundle whose name or hash changed, and retry the missing.
  for (auto it = pictures_.begin(); it != pictures_.end();) {
    // A missing name has no bundle and is dropped; a picture that failed to decode has one, and
    // stays until that bundle changes.
    auto bundle = it->second.bundle.empty() ? nullptr : AssetBundles::GetLoaded(it->second.bundle);
    const bool keep = bundle && bundle->hash() == it->second.hash;
    it = keep ? std::next(it) : pictures_.erase(it);
  }
}

const Texture2D* AssetCache::Picture(const std::string& name) {
  if (auto it = pictures_.find(name); it != pictures_.end()) return it->second.picture.get();
  Entry e;
  std::string entry;
  if (auto bundle = Find(name, {".png", ".jpg", ".jpeg"}, &entry)) {
    e.bundle = bundle->name();
    e.hash = bundle->hash();
    std::string why;
    if (auto bytes = bundle->LoadBytes(entry)) e.picture = DecodePicture(*bytes, &why);
    if (!e.picture && logged_.insert(name).second)
      Log::Warning("Renderer: the picture \"" + entry + "\" in bundle " + bundle->name() + " cannot be decoded (" +
                   (why.empty() ? "unreadable" : why) + "); drawing a placeholder");
    if (e.picture) e.picture->name = name;
  } else if (logged_.insert(name).second) {
    Log::Warning("Renderer: no picture \"" + name + "\" in the loaded bundles; drawing a placeholder");
  }
  auto& slot = pictures_[name] = std::move(e);
  return slot.picture.get();
}

std::shared_ptr<const std::vector<std::uint8_t>> AssetCache::FontFile(const std::string& name, std::string* bundle_name) {
  std::string entry;
  auto bundle = Find(name, {".ttf", ".otf"}, &entry);
  if (!bundle) return nullptr;
  auto bytes = bundle->LoadBytes(entry);
  if (!bytes) return nullptr;
  if (bundle_name) *bundle_name = bundle->name();
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
}

size_t AssetCache::pictureCount() const {
  size_t n = 0;
  for (const auto& [name, e] : pictures_)
    if (e.picture) ++n;
  return n;
}

// logged_ is kept, so a name already warned about is not logged again afterwards.
void AssetCache::Clear() {
  pictures_.clear();
  signature_.clear();
  loaded_.clear();
}

}  // namespace kt::render
