#include "tools/lib/content_publisher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "content/brand_login_table.h"
#include "content/content_store.h"
#include "content/kt_asset_loader_manager.h"
#include "platform/bundles/bundle_archive.h"
#include "platform/io/content_trust.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/io/json.h"
#include "tools/lib/content_check.h"

namespace kt::tools {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The comparison is exact, case included, so "android" is refused. An accepted name becomes a
// folder under v<version> and is also the one name Bundles reserves.
bool IsKnownPlatform(const std::string& platform) {
  return platform == "Android" || platform == "iOS" || platform == "Windows" || platform == "OSX";
}

namespace {

// One bundle on its way from the checks to the writer. Once Bundles returns it, files is sorted by
// entry name and holds at least one file.
struct BundleSource {
  PublishedBundle info;
  fs::path folder;
  std::vector<std::pair<std::string, fs::path>> files;  // entry name, source file
};

// Editor and VCS droppings (".DS_Store", ".gitkeep") are not content.
bool Hidden(const fs::path& p) { return p.filename().string().starts_with("."); }

// Looks at the first four bytes only, so that a wrong file gets a plain message before the loader
// is tried. A file shorter than four bytes fails the gcount test and is refused the same way.
void CheckModule(const fs::path& module) {
  std::ifstream in(module, std::ios::binary);
  if (!in) throw PublishError("game module " + module.string() + " not found: build it first (target example_game_module)");
  char magic[4] = {};
  in.read(magic, 4);
  if (in.gcount() != 4 || magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F')
    throw PublishError("game module " + module.string() + " is not a shared library (no ELF header)");
}

// Checks the top level and the "app" keys; the keys of each bundle are left to Bundles, which
// knows the bundle's name for the message. The PublishErrors thrown inside the try pass the
// handler unchanged, since it catches parse errors alone.
Json ReadDescription(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw PublishError(file.string() + " not found: a content folder describes its bundles there");
  try {
    Json j = Json::parse(in);
    if (!j.is_object()) throw PublishError(file.string() + ": the description must be a JSON object");
    for (const auto& [key, v] : j.items())
      if (!kContentKeys.count(key))
        throw PublishError(file.string() + ": \"" + key + "\": unknown key (content.json holds \"data\", \"bundles\" and \"app\")");
    if (j.contains("app")) {
      if (!j["app"].is_object()) throw PublishError(file.string() + ": \"app\" must be an object");
      for (const auto& [key, v] : j["app"].items())
        if (!kAppKeys.count(key))
          throw PublishError(file.string() + ": app." + key +
                             ": unknown key (known: Active, Name, Version, URL, CheckSum, Size, InternalDownload)");
    }
    return j;
  } catch (const Json::parse_error& e) {
    throw PublishError(file.string() + " is not valid JSON: " + e.what());
  }
}

// A folder named by "data" must exist, while the default "data" folder may be missing and then
// yields an empty list.
std::vector<std::pair<std::string, fs::path>> DataFiles(const fs::path& content, const Json& desc) {
  bool named = desc.contains("data");
  if (named && !desc["data"].is_string()) throw PublishError("content.json: \"data\" must be a folder name");
  fs::path folder = content / (named ? desc["data"].get<std::string>() : std::string("data"));
  std::vector<std::pair<std::string, fs::path>> out;
  if (!fs::is_directory(folder)) {
    if (named) throw PublishError("data folder " + folder.string() + " not found");
    return out;
  }
  for (const auto& e : fs::directory_iterator(folder)) {
    if (Hidden(e.path())) continue;
    std::string name = e.path().filename().string();
    if (!e.is_regular_file())
      throw PublishError("data folder entry " + e.path().string() +
                         " is not a file: data files are plain file names, without sub-folders");
    if (!Files::IsPlainFileName(name)) throw PublishError("data file name \"" + name + "\" is not a plain file name");
    // Publish copies the module into the store under this very name, so a data file called the
    // same would collide with it.
    if (name == kMainModuleName)
      throw PublishError("data folder holds " + name + ": the game module comes from --module, remove this copy");
    out.emplace_back(name, e.path());
  }
  // Directory iteration has no fixed order; sorting makes the copy order and the reported list the
  // same on every machine.
  std::sort(out.begin(), out.end());
  return out;
}

// Works at two levels: a file that is not JSON or has no "objects" array throws at once, since
// nothing further can be examined, while faults inside a readable scene are appended to problems
// so that the other scenes still get checked.
void CheckScene(const std::string& bundle, const std::string& entry, const fs::path& file, const CodeModule* module,
                std::vector<std::string>& problems) {
  std::ifstream in(file);
  Json doc;
  try {
    doc = Json::parse(in);
  } catch (const Json::parse_error& e) {
    throw PublishError("scene " + entry + " of bundle " + bundle + " (" + file.string() + ") is not valid JSON: " + e.what());
  }
  if (!doc.is_object() || !doc.contains("objects") || !doc["objects"].is_array())
    throw PublishError("scene " + entry + " of bundle " + bundle + " (" + file.string() +
                       ") is not a scene document: expected {\"objects\": [...]}");
  for (auto& p : CheckSceneDocument(file.string(), doc, module)) problems.push_back(std::move(p));
}

// Whether a scene document holds a component of the given type anywhere.
bool HasComponent(const Json& objects, const std::string& type) {
  // Children are searched by recursion, and a value that is not an array counts as holding
  // nothing, which also covers a null "objects" or "children".
  if (!objects.is_array()) return false;
  for (const auto& o : objects) {
    if (!o.is_object()) continue;
    if (o.contains("components") && o["components"].is_array())
      for (const auto& c : o["components"])
        if (c.is_object() && c.value("type", std::string()) == type) return true;
    if (o.contains("children") && HasComponent(o["children"], type)) return true;
  }
  return false;
}

// Reads the descriptions in one pass and the dependencies in a second, so a bundle may depend on
// one described further down. The result keeps the order of the description.
std::vector<BundleSource> Bundles(const fs::path& content, const Json& desc, const std::string& platform,
                                  const CodeModule* module) {
  std::vector<std::string> problems;
  if (!desc.contains("bundles") || !desc["bundles"].is_array())
    throw PublishError("content.json: \"bundles\" must be an array of bundle descriptions");
  std::vector<BundleSource> out;
  // Maps a bundle's name to its position in out. It serves the duplicate test, the dependency
  // lookup and the loop search.
  std::map<std::string, size_t> index;
  for (const auto& b : desc["bundles"]) {
    if (!b.is_object() || !b.contains("name") || !b["name"].is_string())
      throw PublishError("content.json: every bundle needs a \"name\"");
    BundleSource s;
    s.info.name = b["name"].get<std::string>();
    const std::string& name = s.info.name;
    for (const auto& [key, v] : b.items())
      if (!kBundleKeys.count(key))
        throw PublishError("content.json: bundle \"" + name + "\": \"" + key +
                           "\": unknown key (a bundle has \"name\", \"source\", \"dependencies\" and \"preload\")");
    if (!IsSafeRelativeName(name))
      throw PublishError("bundle name \"" + name + "\" must be a relative path of plain segments (like \"scenes/scene_lobby\")");
    // The reserved name follows the platform being published: a bundle called "iOS" is refused for
    // iOS but accepted for Android.
    if (name == platform) throw PublishError("bundle name \"" + name + "\" is taken by the platform's bundle manifest");
    if (index.count(name)) throw PublishError("bundle \"" + name + "\" is described twice");
    if (b.contains("source") && !b["source"].is_string()) throw PublishError("bundle \"" + name + "\": \"source\" must be a folder");
    // Without a "source", the bundle "scenes/scene_lobby" is read from bundles/scenes/scene_lobby.
    // A given source is taken from the content folder itself, not from bundles/.
    s.folder = content / (b.contains("source") ? b["source"].get<std::string>() : "bundles/" + name);
    if (b.contains("preload")) {
      if (!b["preload"].is_boolean()) throw PublishError("bundle \"" + name + "\": \"preload\" must be true or false");
      s.info.preload = b["preload"].get<bool>();
    }
    if (b.contains("dependencies")) {
      if (!b["dependencies"].is_array()) throw PublishError("bundle \"" + name + "\": \"dependencies\" must be an array of bundle names");
      for (const auto& d : b["dependencies"]) {
        if (!d.is_string()) throw PublishError("bundle \"" + name + "\": \"dependencies\" must be an array of bundle names");
        s.info.dependencies.push_back(d.get<std::string>());
      }
    }
    if (!fs::is_directory(s.folder)) throw PublishError("bundle \"" + name + "\": source folder " + s.folder.string() + " not found");
    for (const auto& e : fs::recursive_directory_iterator(s.folder)) {
      if (!e.is_regular_file()) continue;
      // The entry name is the path below the source folder with forward slashes on every system,
      // which the "/." test on the next line relies on.
      std::string entry = fs::relative(e.path(), s.folder).generic_string();
      if (entry.starts_with(".") || entry.find("/.") != std::string::npos) continue;  // hidden, or in a hidden folder
      if (entry.ends_with(kSceneSuffix)) CheckScene(name, entry, e.path(), module, problems);
      s.files.emplace_back(entry, e.path());
    }
    // Hidden files were skipped above, so a folder holding nothing but a ".gitkeep" counts as
    // empty.
    if (s.files.empty()) throw PublishError("bundle \"" + name + "\": source folder " + s.folder.string() + " holds no files");
    std::sort(s.files.begin(), s.files.end());
    s.info.entries = static_cast<int>(s.files.size());
    // Must come before the move: name refers into s, and out.size() is the position s is about to
    // take.
    index[name] = out.size();
    out.push_back(std::move(s));
  }
  for (const auto& s : out)
    for (const auto& d : s.info.dependencies) {
      if (!index.count(d)) throw PublishError("bundle \"" + s.info.name + "\" depends on \"" + d + "\", which is not described");
      // The loop search would report this too, as "a -> a"; catching it here gives a plainer
      // message.
      if (d == s.info.name) throw PublishError("bundle \"" + d + "\" depends on itself");
    }
  // A loop of dependencies would send the bundle loader round in circles.
  std::map<std::string, int> state;  // 1 visiting, 2 done
  // Depth-first walk in which path holds the chain of bundles from the start to n. Meeting a
  // bundle still marked 1 closes a loop. With a -> b -> c -> b the path is a, b, c, b, and
  // printing from the first b gives "b -> c -> b", leaving out a, which only leads to the loop.
  std::function<void(const std::string&, std::vector<std::string>&)> visit = [&](const std::string& n,
                                                                                std::vector<std::string>& path) {
    // A finished bundle is skipped, so one shared by many others is walked once.
    if (state[n] == 2) return;
    path.push_back(n);
    if (state[n] == 1) {
      std::string loop;
      for (auto it = std::find(path.begin(), path.end(), n); it != path.end(); ++it) loop += (loop.empty() ? "" : " -> ") + *it;
      throw PublishError("bundle dependencies form a loop: " + loop);
    }
    state[n] = 1;
    // Relies on the pass above having found every dependency in index; for an unknown name,
    // operator[] would insert 0 and walk the first bundle instead.
    for (const auto& d : out[index[n]].info.dependencies) visit(d, path);
    state[n] = 2;
    path.pop_back();
  };
  for (const auto& s : out) {
    std::vector<std::string> path;
    visit(s.info.name, path);
  }
  // Thrown last, so mistakes in the description are reported ahead of scene problems, and the
  // scenes' problems come out together instead of one per run.
  if (!problems.empty()) {
    std::string text = std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems") + " in the scenes:";
    for (const auto& p : problems) text += "\n  " + p;
    throw PublishError(text);
  }
  return out;
}

// The launcher fetches the login bundle and opens "scene_preload" from
// "scenes/scene_preload", where a KTLoader hands over to the game module.
void CheckLauncherNeeds(const fs::path& content, const std::vector<BundleSource>& bundles, const std::string& app) {
  // The pointer refers into bundles, so it holds as long as that vector is not changed.
  auto find = [&](const std::string& name) -> const BundleSource* {
    for (const auto& b : bundles)
      if (b.info.name == name) return &b;
    return nullptr;
  };
  const std::string preload_bundle = "scenes/scene_preload";
  const std::string preload_scene = std::string("scene_preload") + kSceneSuffix;
  const fs::path desc = content / kContentDescription;
  const BundleSource* preload = find(preload_bundle);
  if (!preload)
    throw PublishError(desc.string() + ": bundles: no bundle \"" + preload_bundle +
                       "\": the launcher opens the scene \"scene_preload\" from it");
  // The whole entry name must match, so the scene has to lie at the top of the bundle's folder;
  // one in a sub-folder does not count.
  auto entry = std::find_if(preload->files.begin(), preload->files.end(), [&](const auto& f) { return f.first == preload_scene; });
  if (entry == preload->files.end())
    throw PublishError("bundle \"" + preload_bundle + "\" (" + preload->folder.string() + ") holds no " + preload_scene +
                       ": the launcher opens that scene");
  std::ifstream in(entry->second);
  // Bundles has already parsed this file and refused anything but a scene document, so the
  // non-throwing form of parse is used.
  Json doc = Json::parse(in, nullptr, false);
  if (!HasComponent(doc["objects"], "Kelto.KTLoader"))
    throw PublishError(entry->second.string() + ": objects: no component \"Kelto.KTLoader\": nothing would hand over to "
                       "the game module (give one an \"m_ScriptName\" naming the entry class)");
  const std::string login(AssetManager::LoginBundleFor(app));
  if (!find(login))
    throw PublishError(desc.string() + ": bundles: no bundle \"" + login + "\": the launcher loads it as the login scene's bundle" +
                       (app.empty() ? std::string() : " of application key \"" + app + "\""));
}

// Fills the writer's own record, so it needs an open writer and runs during the writing stage. A
// field that cannot be read becomes a PublishError, on which Publish drops the staging folder.
void ReadApp(const Json& desc, AssetManager::ContentStoreWriter& w, const std::string& version) {
  if (!desc.contains("app")) return;
  try {
    w.AppInfo() = ::kt::json::Read<Kelto::Common::HashMD5::KTApplicationInfo>(desc["app"]);
  } catch (const std::exception& e) {
    throw PublishError(std::string("content.json: ") + e.what());
  }
  if (w.AppInfo().Version.empty()) w.AppInfo().Version = version;
}

// The private key text, checked before anything is written.
std::string ReadSignKey(const fs::path& file) {
  // An empty path gives an empty text, which Publish takes to mean unsigned. The public key is
  // derived just to prove that the text is a usable private key; the result is dropped.
  if (file.empty()) return {};
  std::string pem;
  try {
    pem = Files::ReadAllText(file);
    crypto::Ed25519PublicKeyOf(pem);
  } catch (const IoError& e) {
    throw PublishError(std::string("signing key: ") + e.what() + " (create one with kt keygen --out <folder>)");
  } catch (const crypto::CryptoError& e) {
    throw PublishError("signing key " + file.string() + ": " + e.what() + " (expected the publisher.key of kt keygen)");
  }
  return pem;
}

}  // namespace

namespace {
// The one manifest field SignedSequence needs, mapped by name for json::ReadText.
struct PreviousPublish {
  std::int64_t Sequence = 0;
  static void JsonFields(auto& self, auto& map) { map("Sequence", self.Sequence); }
};
}  // namespace

std::int64_t SignedSequence(const fs::path& platform_folder) {
  std::int64_t previous = 0;
  try {
    const auto manifest = platform_folder / "coredatas" / AssetManager::KTAssetLoaderManager::MANIFEST_NAME;
    if (Files::Exists(manifest)) previous = json::ReadText<PreviousPublish>(Files::ReadAllText(manifest)).Sequence;
  } catch (const std::exception&) {
    // An unreadable earlier manifest only loses the +1; the clock still moves forward.
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // Players take 0..2^53 only; an earlier manifest beyond it (or below 0) is no
  // sequence of ours, and never reached by counting on from it.
  if (previous < 0 || previous >= kt::kMaxSequence)
    throw PublishError("the store's earlier manifest in " + platform_folder.string() + " carries sequence " +
                       std::to_string(previous) + ", outside 0.." + std::to_string(kt::kMaxSequence) +
                       ": give the next one with --sequence");
  return std::max(previous + 1, now);
}

PublishResult Publish(const PublishOptions& o) {
  if (!IsKnownPlatform(o.platform))
    throw PublishError("unknown platform \"" + o.platform + "\": use Android, iOS, Windows or OSX");
  if (o.version.empty() || !Files::IsPlainFileName("v" + o.version))
    throw PublishError("version \"" + o.version + "\" must be a plain version text such as 1.0");
  if (o.out.empty()) throw PublishError("no output folder given (--out)");
  if (!fs::is_directory(o.content)) throw PublishError("content folder " + o.content.string() + " not found");
  CheckModule(o.module);
  std::shared_ptr<const CodeModule> module;
  try {
    module = LoadModuleForChecks(o.module);
  } catch (const std::exception& e) {
    throw PublishError("game module " + o.module.string() + " does not load: " + e.what());
  }
  Json desc = ReadDescription(o.content / kContentDescription);
  auto data = DataFiles(o.content, desc);
  auto bundles = Bundles(o.content, desc, o.platform, module.get());
  CheckLauncherNeeds(o.content, bundles, o.app);
  const std::string key = ReadSignKey(o.sign_key);

  std::error_code ec;
  fs::create_directories(o.out, ec);
  if (ec || !fs::is_directory(o.out))
    throw PublishError("cannot use " + o.out.string() + " as the store folder: " +
                       (ec ? ec.message() : std::string("it is not a folder")));
  const std::string tag = o.version + "-" + o.platform + "-" + std::to_string(::getpid());
  const fs::path staging = o.out / (".publish-" + tag);
  const fs::path target = o.out / ("v" + o.version) / o.platform;
  const fs::path old = o.out / (".replaced-" + tag);
  PublishResult result;
  if (o.sequence < 0 || o.sequence > kt::kMaxSequence)
    throw PublishError("sequence " + std::to_string(o.sequence) + " lies outside 0.." + std::to_string(kt::kMaxSequence));
  if (!key.empty()) result.sequence = o.sequence > 0 ? o.sequence : SignedSequence(target);
  try {
    fs::remove_all(staging);
    AssetManager::ContentStoreWriter w(staging, o.version, o.platform);
    for (const auto& [name, file] : data) {
      w.CopyDataFile(file, name);
      result.data_files.push_back(name);
    }
    w.CopyDataFile(o.module, kMainModuleName);
    result.data_files.push_back(kMainModuleName);
    for (const auto& b : bundles) {
      BundleWriter bw;
      for (const auto& [entry, file] : b.files) bw.Add(entry, Files::ReadAllBytes(file));
      w.AddBundle(b.info.name, bw, b.info.dependencies, b.info.preload);
      result.bundles.push_back(b.info);
    }
    ReadApp(desc, w, o.version);
    if (!key.empty()) w.SignWith(key, result.sequence);
    // One line: the launcher logs the manifest's text whole when it tests a domain.
    w.Finish(-1);

    fs::create_directories(target.parent_path());
    fs::remove_all(old);
    if (fs::exists(target)) fs::rename(target, old);
    fs::rename(staging / ("v" + o.version) / o.platform, target);
  } catch (const PublishError&) {
    fs::remove_all(staging);
    throw;
  } catch (const std::exception& e) {
    fs::remove_all(staging, ec);
    if (!fs::exists(target, ec) && fs::exists(old, ec)) fs::rename(old, target, ec);  // put the earlier one back
    throw PublishError("writing the store into " + o.out.string() + " failed: " + e.what());
  }
  fs::remove_all(old, ec);
  fs::remove_all(staging, ec);
  result.platform_folder = target;
  return result;
}

}  // namespace kt::tools
