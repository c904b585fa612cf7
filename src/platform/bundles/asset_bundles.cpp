#include "platform/bundles/asset_bundles.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/engine/application.h"
#include "platform/engine/errors.h"
#include "platform/engine/frame_hooks.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "platform/engine/scene_data.h"
#include "platform/io/content_trust.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/web/delta_fetch.h"
#include "platform/web/web_request.h"

namespace kt {

namespace {

// The web layer writes, hashes and retries the body off the main thread and
// puts it under `target` only when its MD5 (and signed SHA-256) match.
struct Download {
  std::string name;
  std::string hash;
  std::filesystem::path target;
  std::string sha256;  // expected, with trusted keys
  std::unique_ptr<WebRequest> request;
  std::unique_ptr<DeltaFetch> delta;  // instead of `request`: built from the cached copy of an older hash

  bool IsDone() const { return delta ? delta->IsDone() : request->IsDone(); }
  float Progress() const { return delta ? delta->Progress() : request ? request->Progress() : 0.0f; }
};

class ManifestOperation : public BundleOperation {
 public:
  std::unique_ptr<WebRequest> request;
  std::unique_ptr<WebRequest> signature;  // with trusted keys: "<platform>.sig"

 protected:
  void Step() override;
};

// Works in two phases: first it waits for the bundle and hands the scene's document to the scene
// manager, then it waits for that scene load to end.
class SceneOperation : public BundleOperation {
 public:
  SceneOperation(std::string bundle, std::string scene, bool additive)
      : bundle_(std::move(bundle)), scene_(std::move(scene)), additive_(additive) {}

 protected:
  void Step() override;

 private:
  std::string bundle_, scene_;
  bool additive_;
  // Divides the two phases. Once set, later steps look at load_ alone, so the scene is registered
  // and requested a single time.
  bool scene_requested_ = false;
  AsyncOperation load_;
};

struct State {
  std::string root;
  std::filesystem::path cache;
  std::string platform;
  // Null until a manifest has passed its checks, and again from each Initialize() until the new
  // one has.
  std::unique_ptr<BundleManifest> manifest;
  std::map<std::string, std::shared_ptr<AssetBundle>> loaded;
  // Last failure by bundle name; a manifest failure is stored under the platform folder's name.
  std::map<std::string, std::string> errors;
  std::vector<std::unique_ptr<Download>> downloads;
  std::vector<std::shared_ptr<BundleOperation>> operations;
};

// The first call creates the state and registers the frame hook, so Poll() runs without any setup
// by the caller. The object is not deleted, so references to it hold until the process ends.
State& state() {
  static State* s = [] {
    auto* st = new State();
    FrameHooks::AddPoll([] { AssetBundles::Poll(); });
    return st;
  }();
  return *s;
}

// Root "r", platform "android" and bundle "ui" give "r/android/ui"; root "r/" gives the same. The
// empty() test comes first because back() on an empty string is undefined.
std::string Url(const std::string& bundle) {
  auto& s = state();
  std::string url = s.root;
  if (url.empty() || url.back() != '/') url += '/';
  return url + s.platform + "/" + bundle;
}

// The hash comes from the manifest and becomes a file name, so only 1 to 128 letters and digits
// pass; separators and dots do not.
bool SafeHash(const std::string& h) {
  return !h.empty() && h.size() <= 128 &&
         std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Bundle "ui/main" with hash "ab12" maps to <cache>/ui/main/ab12.bundle. A changed hash names a
// different file, so a copy of older content is simply not looked up.
std::filesystem::path CachePath(const std::string& bundle, const std::string& hash) {
  return AssetBundles::CacheFolder() / bundle / (hash + ".bundle");
}

// Tells whether the hash can be compared with the body's MD5. Any other form still serves as the
// cache key, but no MD5 check is made for it.
bool LooksLikeMd5(const std::string& h) {
  return h.size() == 32 && std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower() is undefined for negative values other than EOF,
  // which a plain char may hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Replaces any earlier reason for the same name. Operations waiting for the bundle find the entry
// in their next step and end with it.
void Fail(const std::string& bundle, const std::string& why) {
  state().errors[bundle] = why;
  Log::Error("AssetBundles: " + bundle + ": " + why);
}

// The cache holds our folders and files only. A symbolic link inside it would
// let a download write, or a cached read come from, anywhere on the device, so
// links are removed (the link, never what it points to) before the cache is used.
bool DropLinks(const std::filesystem::path& path) {
  const auto root = AssetBundles::CacheFolder();
  // Each pass removes one link and searches again, as a path may have several. After 64 removals
  // the path is given up and counts as unusable.
  for (int i = 0; i < 64; ++i) {
    auto link = Files::FindLinkBelow(root, path);
    if (link.empty()) return true;
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) return false;  // not under the cache
    Log::Warning("AssetBundles: removing the symbolic link \"" + link.string() + "\" from the bundle cache");
    if (!std::filesystem::remove(link, ec) || ec) return false;
  }
  return false;
}

// Temporary files that an earlier run, ended mid-write, left in a cache
// folder. Those of this process are writers in flight; so are the stable
// partial files (and resume sidecars) of downloads in flight and of `keep`,
// the one about to start, which may resume from what an earlier run fetched.
void SweepTemporaries(const std::filesystem::path& folder, const std::filesystem::path& keep = {}) {
  if (!Files::DirectoryExists(folder)) return;
  // For process 812 this is ".tmp-812-". The closing dash keeps the files of process 8123 from
  // being taken for our own.
  const std::string own = ".tmp-" + std::to_string(::getpid()) + "-";
  std::vector<std::filesystem::path> kept;
  if (!keep.empty()) kept.push_back(keep);
  for (const auto& d : state().downloads) kept.push_back(d->target);
  auto in_use = [&](const std::filesystem::path& path) {
    for (const auto& target : kept) {
      const auto partial = WebBodyFile::PartialPath(target.string());
      if (path == partial || path == WebBodyFile::SidecarPath(target.string())) return true;
    }
    return false;
  };
  // Sweeping is housekeeping: an IoError is logged and the load goes on.
  try {
    for (const auto& path : Files::Enumerate(folder, ".*.tmp-*"))
      if (path.filename().string().find(own) == std::string::npos && !in_use(path)) Files::Delete(path);
  } catch (const IoError& e) {
    Log::Warning(std::string("AssetBundles: ") + e.what());
  }
}

// The newest cached copy of another hash of the bundle, to build a new
// version from; empty when there is none.
std::filesystem::path PreviousCopy(const std::string& name, const std::filesystem::path& target) {
  std::filesystem::path best;
  std::filesystem::file_time_type newest{};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const auto file = e.path().filename().string();
    if (e.path() == target || file.starts_with(".") || !file.ends_with(".bundle") || !e.is_regular_file(ec) ||
        e.is_symlink(ec))
      continue;
    const auto t = e.last_write_time(ec);
    if (!ec && (best.empty() || t > newest)) best = e.path(), newest = t;
  }
  (void)name;
  return best;
}

// Returns true only once the bundle is in the loaded map; false tells LoadOne() to download it. An
// empty sha256 skips the digest check.
bool OpenCached(const std::string& name, const std::string& hash, const std::string& sha256) {
  auto path = CachePath(name, hash);
  if (!DropLinks(path) || !Files::Exists(path)) return false;
  try {
    // The cache is keyed by MD5; signed content wants the SHA-256 as well.
    if (!sha256.empty() && crypto::Sha256FileHex(path) != sha256) {
      Log::Warning("AssetBundles: cached copy of " + name + " does not match the signed SHA-256, fetching again");
      // The error-code form does not throw when the removal fails. The download that follows has
      // this same path as its target.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return false;
    }
    state().loaded[name] = std::make_shared<AssetBundle>(name, hash, BundleArchive::Open(path));
    return true;
  } catch (const std::exception& e) {
    // A damaged cache entry is dropped and fetched again.
    Log::Warning(std::string("AssetBundles: cached copy of ") + name + " is unreadable, fetching again: " + e.what());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return false;
  }
}

void StartDownload(const std::string& name, const std::string& hash, const std::string& sha256) {
  auto d = std::make_unique<Download>();
  d->name = name;
  d->hash = hash;
  d->target = CachePath(name, hash);
  d->sha256 = sha256;
  try {
    if (!DropLinks(d->target))
      throw IoError("Could not write \"" + d->target.string() + "\": a symbolic link in the bundle cache could not be removed");
    Files::CreateDirectories(d->target.parent_path());
    SweepTemporaries(d->target.parent_path(), d->target);
  } catch (const std::exception& e) {
    Fail(name, e.what());
    return;
  }
  WebBodyFile file{d->target.string(), LooksLikeMd5(hash) ? std::optional(Lower(hash)) : std::nullopt, Flush::ToDisk,
                   false, sha256.empty() ? std::nullopt : std::optional(sha256)};
  const auto& chunks = state().manifest->chunks;
  if (auto c = chunks.find(name); c != chunks.end() && IsSafeRelativeName(c->second.name) && IsSha256Hex(c->second.sha256)) {
    if (auto previous = PreviousCopy(name, d->target); !previous.empty()) {
      d->delta = std::make_unique<DeltaFetch>(Url(name), std::move(file),
                                              DeltaSource{Url(c->second.name), c->second.sha256, previous.string()});
      state().downloads.push_back(std::move(d));
      return;
    }
  }
  WebRequest::Options opts;
  opts.body_file = std::move(file);
  opts.retry = true;
  d->request = WebRequest::Get(Url(name), std::move(opts));
  state().downloads.push_back(std::move(d));
}

template <typename Request>
void FinishDownload(Download& d, const Request& r) {
  if (!r.StoreError().empty()) {
    Fail(d.name, r.StoreError());
    return;
  }
  if (LooksLikeMd5(d.hash) && !r.BodyMd5().empty() && Lower(d.hash) != r.BodyMd5()) {
    Fail(d.name, "downloaded bundle does not match its hash (expected " + d.hash + ", got " + r.BodyMd5() + ")");
    return;
  }
  if (!d.sha256.empty() && !r.BodySha256().empty() && r.BodySha256() != d.sha256) {
    Fail(d.name, "downloaded bundle does not match the signed SHA-256 (expected " + d.sha256 + ", got " +
                     r.BodySha256() + ")");
    return;
  }
  if (!r.Error().empty()) {
    Fail(d.name, r.Error());
    return;
  }
  try {
    state().loaded[d.name] = std::make_shared<AssetBundle>(d.name, d.hash, BundleArchive::Open(d.target));
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove(d.target, ec);
    Fail(d.name, e.what());
  }
}

void ManifestOperation::Step() {
  if (!request || !request->IsDone()) {
    if (request) progress_ = request->Progress();
    return;
  }
  auto& s = state();
  if (!request->Error().empty()) {
    Fail(s.platform, request->Error());
    Finish(request->Error());
    return;
  }
  const bool trusted = ContentTrust::Enabled();
  if (trusted) {
    if (!signature) signature = WebRequest::Get(Url(s.platform) + kSignatureSuffix);
    if (!signature->IsDone()) return;
    std::string why = signature->Error().empty()
                          ? ContentTrust::Check(request->Bytes(), signature->Text())
                          : "it is not signed (its signature " + s.platform + kSignatureSuffix + " could not be fetched: " +
                                signature->Error() + ")";
    if (!why.empty()) {
      why = "the bundle manifest is refused: " + why;
      Fail(s.platform, why);
      Finish(why);
      return;
    }
  }
  try {
    // The manifest bundle is small: read it from a temporary file of its own.
    auto tmp = AssetBundles::CacheFolder() / (s.platform + ".manifest-download");
    Files::CreateDirectories(tmp.parent_path());
    if (!DropLinks(tmp)) throw IoError("Could not write \"" + tmp.string() + "\": a symbolic link is in the way");
    Files::WriteAllBytes(tmp, request->Bytes());
    std::string why;
    std::optional<std::string> text;
    try {
      text = BundleArchive::Open(tmp)->ReadDocument(kBundleManifestAsset, &why);
    } catch (...) {
      Files::Delete(tmp);
      throw;
    }
    Files::Delete(tmp);
    if (!text) throw FormatError("the manifest bundle cannot be used: " + why);
    auto manifest = std::make_unique<BundleManifest>(BundleManifest::Parse(*text));
    if (trusted) {
      // Signed on its own, it must also belong to the content manifest applied in this run.
      const std::int64_t accepted = ContentTrust::AcceptedSequence();
      if (ContentTrust::HasAccepted() && manifest->sequence != accepted)
        throw FormatError("the bundle manifest is refused: it belongs to publish " + std::to_string(manifest->sequence) +
                          ", the content manifest to publish " + std::to_string(accepted));
    }
    s.manifest = std::move(manifest);
    Finish();
  } catch (const std::exception& e) {
    Fail(s.platform, e.what());
    Finish(e.what());
  }
}

void SceneOperation::Step() {
  auto& s = state();
  if (!scene_requested_) {
    auto it = s.loaded.find(bundle_);
    if (it == s.loaded.end()) {
      if (auto e = s.errors.find(bundle_); e != s.errors.end()) {
        Finish(e->second);
        return;
      }
      if (!AssetBundles::IsLoading(bundle_)) AssetBundles::LoadBundle(bundle_);
      if (s.errors.count(bundle_)) {
        Finish(s.errors[bundle_]);
        return;
      }
      for (auto& d : s.downloads)
        if (d->name == bundle_) progress_ = d->Progress() * 0.9f;
      return;
    }
    if (!IsSafeRelativeName(scene_)) {
      Finish("scene name \"" + scene_ + "\" is not a plain name");
      return;
    }
    std::string why;
    auto text = it->second->archive().ReadDocument(scene_ + kSceneSuffix, &why);
    if (!text) {
      std::string error = it->second->Contains(scene_ + kSceneSuffix) ? "bundle " + bundle_ + ": " + why
                                                                        : "bundle " + bundle_ + " has no scene " + scene_;
      Log::Error("AssetBundles: " + error);
      Finish(std::move(error));
      return;
    }
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    text.reset();
    if (doc.is_discarded()) {
      Finish("scene " + scene_ + " in bundle " + bundle_ + " is not a JSON document");
      Log::Error("AssetBundles: " + error());
      return;
    }
    // A document the scene builder would refuse halfway must fail here, before
    // a single load has unloaded the scenes that would report the failure.
    try {
      SceneData::Validate(doc);
    } catch (const std::exception& e) {
      Finish("scene " + scene_ + " in bundle " + bundle_ + ": " + e.what());
      Log::Error("AssetBundles: " + error());
      return;
    }
    SceneManager::RegisterData(scene_, std::move(doc));
    load_ = SceneManager::LoadSceneAsync(scene_, additive_ ? LoadSceneMode::Additive : LoadSceneMode::Single);
    scene_requested_ = true;
    progress_ = 0.9f;
  }
  if (load_.isDone()) Finish();
}

}  // namespace

// Waits for the bundle in the same way as a scene operation, then reads the asset within a single
// step. No partial progress is reported.
void AssetLoadOperation::Step() {
  auto& s = state();
  auto it = s.loaded.find(bundle_);
  if (it == s.loaded.end()) {
    if (auto e = s.errors.find(bundle_); e != s.errors.end()) {
      Finish(e->second);
      return;
    }
    if (!AssetBundles::IsLoading(bundle_)) AssetBundles::LoadBundle(bundle_);
    if (s.errors.count(bundle_)) Finish(s.errors[bundle_]);
    return;
  }
  if (!IsSafeRelativeName(asset_)) {
    Finish("asset name \"" + asset_ + "\" is not a plain relative path");
    return;
  }
  std::string why;
  bytes_ = it->second->archive().Read(asset_, &why);
  // An empty message marks success, so bytes() is set exactly when the read worked.
  Finish(bytes_ ? std::string() : "bundle " + bundle_ + ": " + why);
}

AssetBundle::AssetBundle(std::string name, std::string hash, std::unique_ptr<BundleArchive> archive)
    : name_(std::move(name)), hash_(std::move(hash)), archive_(std::move(archive)) {}

// After this Poll() no longer steps the operation and drops it from its list; callers that kept
// the shared pointer can still read the result.
void BundleOperation::Finish(std::string error) {
  finished_ = true;
  error_ = std::move(error);
  progress_ = 1;
}

void AssetBundles::SetSourceRoot(std::string root) { state().root = std::move(root); }
const std::string& AssetBundles::SourceRoot() { return state().root; }
void AssetBundles::SetCacheFolder(std::filesystem::path folder) { state().cache = std::move(folder); }
std::filesystem::path AssetBundles::CacheFolder() {
  auto& s = state();
  return s.cache.empty() ? Application::PersistentDataPath() / "bundle-cache" : s.cache;
}

std::shared_ptr<BundleOperation> AssetBundles::Initialize(const std::string& platform_folder) {
  auto& s = state();
  if (s.root.empty() || !Files::IsPlainFileName(platform_folder)) return nullptr;
  s.platform = platform_folder;
  // The old manifest goes at once, so new bundle loads fail until the operation has finished.
  // Bundles already loaded stay.
  s.manifest.reset();
  SweepTemporaries(AssetBundles::CacheFolder());
  auto op = std::make_shared<ManifestOperation>();
  op->request = WebRequest::Get(Url(platform_folder));
  s.operations.push_back(op);
  return op;
}

// The pointer belongs to the loader and dangles once the manifest is replaced or dropped, as
// Initialize() does immediately.
const BundleManifest* AssetBundles::Manifest() { return state().manifest.get(); }
const std::string& AssetBundles::PlatformFolder() { return state().platform; }

// Covers downloads only; a bundle opened from the cache goes straight to loaded.
bool AssetBundles::IsLoading(const std::string& name) {
  auto& d = state().downloads;
  return std::any_of(d.begin(), d.end(), [&](auto& x) { return x->name == name; });
}

namespace {

// Starts one bundle whose dependencies are already on their way.
void LoadOne(const std::string& name) {
  auto& s = state();
  // Skips a dependency that several bundles share when an earlier call has already loaded or
  // started it.
  if (s.loaded.count(name) || AssetBundles::IsLoading(name)) return;
  if (!IsSafeRelativeName(name)) {
    Fail(name, "bundle name is not a plain relative path");
    return;
  }
  auto it = s.manifest->bundles.find(name);
  if (it == s.manifest->bundles.end()) {
    Fail(name, "not listed in the bundle manifest");
    return;
  }
  const std::string hash = it->second.hash;
  if (!SafeHash(hash)) {
    Fail(name, "the bundle manifest gives no usable hash");
    return;
  }
  std::string sha256;
  if (ContentTrust::Enabled()) {
    // With trusted keys a missing or malformed SHA-256 is a failure; there is no fallback to the
    // MD5 alone.
    if (auto h = s.manifest->sha256.find(name); h != s.manifest->sha256.end()) sha256 = h->second;
    if (!IsSha256Hex(sha256)) {
      Fail(name, "the signed bundle manifest gives no SHA-256 for it");
      return;
    }
  }
  // The old error has to go before the new attempt, or operations waiting for this bundle would
  // end with it while the download runs.
  s.errors.erase(name);
  if (OpenCached(name, hash, sha256)) return;
  StartDownload(name, hash, sha256);
}

}  // namespace

void AssetBundles::LoadBundle(const std::string& name) {
  auto& s = state();
  if (s.loaded.count(name) || IsLoading(name)) return;
  if (!IsSafeRelativeName(name)) {
    Fail(name, "bundle name is not a plain relative path");
    return;
  }
  if (!s.manifest) {
    Fail(name, "the bundle manifest is not loaded");
    return;
  }
  if (!s.manifest->Has(name)) {
    Fail(name, "not listed in the bundle manifest");
    return;
  }
  // Checked before anything starts, so a cycle leaves no half-started set of dependencies behind.
  // The names a and b are joined as "a -> b".
  if (auto cycle = s.manifest->FindCycle(name); !cycle.empty()) {
    std::string path;
    for (size_t i = 0; i < cycle.size(); ++i) path += (i ? " -> " : "") + cycle[i];
    Fail(name, "the bundle manifest has a dependency cycle: " + path);
    return;
  }
  // Dependencies are started first but not waited for. One that fails is recorded under its own
  // name and does not stop the bundle itself.
  for (const auto& dep : s.manifest->AllDependencies(name)) LoadOne(dep);
  LoadOne(name);
}

std::vector<BundleLoad> AssetBundles::InProgress() {
  std::vector<BundleLoad> out;
  for (auto& d : state().downloads) out.push_back({d->name, true, d->Progress()});
  return out;
}

const std::map<std::string, std::string>& AssetBundles::DownloadErrors() { return state().errors; }
void AssetBundles::ClearDownloadErrors() { state().errors.clear(); }
const std::map<std::string, std::shared_ptr<AssetBundle>>& AssetBundles::Loaded() { return state().loaded; }

std::shared_ptr<AssetBundle> AssetBundles::GetLoaded(const std::string& name) {
  auto& l = state().loaded;
  auto it = l.find(name);
  return it == l.end() ? nullptr : it->second;
}

// Drops the loader's reference only; the archive stays open while someone else holds the shared
// pointer.
void AssetBundles::Unload(const std::string& name) { state().loaded.erase(name); }
void AssetBundles::UnloadAll() { state().loaded.clear(); }

bool AssetBundles::ClearCache() {
  std::error_code ec;
  auto folder = CacheFolder();
  if (!std::filesystem::exists(folder, ec)) return true;
  // Empties the folder but keeps the folder itself.
  for (auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(entry.path(), ec);
  return !ec;
}

// Only queues the operation; its first step, in Poll(), starts the bundle load if one is needed.
std::shared_ptr<BundleOperation> AssetBundles::LoadSceneAsync(const std::string& bundle, const std::string& scene,
                                                              bool additive) {
  auto op = std::make_shared<SceneOperation>(bundle, scene, additive);
  state().operations.push_back(op);
  return op;
}

std::shared_ptr<AssetLoadOperation> AssetBundles::LoadAssetAsync(const std::string& bundle, const std::string& asset) {
  auto op = std::make_shared<AssetLoadOperation>(bundle, asset);
  state().operations.push_back(op);
  return op;
}

void AssetBundles::Poll() {
  auto& s = state();
  for (size_t i = 0; i < s.downloads.size();) {
    Download& d = *s.downloads[i];
    if (!d.IsDone()) {
      ++i;
      continue;
    }
    auto owned = std::move(s.downloads[i]);
    s.downloads.erase(s.downloads.begin() + static_cast<long>(i));
    if (owned->delta)
      FinishDownload(*owned, *owned->delta);
    else
      FinishDownload(*owned, *owned->request);
  }
  auto ops = s.operations;
  for (auto& op : ops)
    if (!op->finished_) op->Step();
  s.operations.erase(std::remove_if(s.operations.begin(), s.operations.end(), [](auto& o) { return o->finished(); }),
                     s.operations.end());
}

// Clears the contents but keeps the state object, so the frame hook stays registered exactly once.
void AssetBundles::ResetForTests() {
  auto& s = state();
  s.downloads.clear();
  s.operations.clear();
  s.loaded.clear();
  s.errors.clear();
  s.manifest.reset();
  s.root.clear();
  s.platform.clear();
  s.cache.clear();
}

}  // namespace kt
