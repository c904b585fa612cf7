/*
 * Checks a scene document against the registered component types and, when one is given, the game
 * module, and returns the problems as texts instead of stopping at the first. A first pass gathers
 * the object ids; a second walks objects, components and field values, carrying a path that places
 * each message in the document. Component types are looked up in a global registry that loading a
 * module adds to, so the module has to be loaded before a scene that uses its types is checked.
 * Loaded modules are cached for the life of the process.
 */
#include "tools/lib/content_check.h"

#include <map>
#include <stdexcept>

#include "platform/codemodule/code_module.h"
#include "platform/codemodule/code_runtime.h"
#include "platform/engine/component_type.h"
#include "platform/io/files.h"

namespace kt::tools {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::set<std::string> kContentKeys = {"data", "bundles", "app"};
const std::set<std::string> kBundleKeys = {"name", "source", "dependencies", "preload"};
const std::set<std::string> kAppKeys = {"Active", "Name", "Version", "URL", "CheckSum", "Size", "InternalDownload"};

namespace {

const std::set<std::string> kObjectKeys = {"id", "name", "active", "rect", "position", "rotation", "scale", "components", "children"};
const std::set<std::string> kRectKeys = {"anchorMin", "anchorMax", "pivot", "anchoredPosition", "sizeDelta"};
const std::set<std::string> kComponentKeys = {"type", "enabled", "fields"};
// Fields whose text names a class of the game module.
const std::set<std::string> kClassNameFields = {"scriptName", "m_ScriptName"};

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// A set iterates in sorted order, so the keys are listed alphabetically in messages.
std::string Join(const std::set<std::string>& items) { return Join(std::vector<std::string>(items.begin(), items.end())); }

// Holds the state of one check. The ids and problems accumulate and are not cleared, so a new
// checker is made for each document.
class SceneChecker {
 public:
  SceneChecker(const std::string& file, const CodeModule* module) : file_(file), module_(module) {}

  std::vector<std::string> Run(const Json& doc) {
    // Without an "objects" array there is nothing to walk, so this is the one problem reported.
    if (!doc.is_object() || !doc.contains("objects") || !doc["objects"].is_array()) {
      Problem("", "not a scene document: expected {\"objects\": [...]}");
      return problems_;
    }
    for (const auto& [key, v] : doc.items())
      if (key != "objects") Problem(key, "unknown key (a scene document holds \"objects\")");
    // The ids of the whole tree must be known before the walk, because a reference may point to an
    // object that comes later or sits deeper.
    CollectIds(doc["objects"]);
    for (size_t i = 0; i < doc["objects"].size(); ++i) Object(doc["objects"][i], "objects[" + std::to_string(i) + "]");
    return problems_;
  }

 private:
  void Problem(const std::string& path, const std::string& what) {
    problems_.push_back(file_ + ": " + (path.empty() ? "" : path + ": ") + what);
  }

  // Skips malformed entries silently, since the walk in Object reports them with their path.
  void CollectIds(const Json& objects) {
    if (!objects.is_array()) return;
    for (const auto& o : objects) {
      if (!o.is_object()) continue;
      if (o.contains("id") && o["id"].is_string()) ids_.insert(o["id"].get<std::string>());
      if (o.contains("children")) CollectIds(o["children"]);
    }
  }

  // Checks one object and recurses into its children. A bad member is reported and the rest is
  // still checked, so one run shows as much as possible. The path grows on the way down, for
  // example "objects[0].children[2].components[1]".
  void Object(const Json& o, const std::string& path) {
    if (!o.is_object()) return Problem(path, "a scene object must be a JSON object");
    for (const auto& [key, v] : o.items())
      if (!kObjectKeys.count(key)) Problem(path + "." + key, "unknown key (known: " + Join(kObjectKeys) + ")");
    if (o.contains("id") && !o["id"].is_string()) Problem(path + ".id", "must be a text");
    if (o.contains("name") && !o["name"].is_string()) Problem(path + ".name", "must be a text");
    if (o.contains("rect")) {
      if (!o["rect"].is_object()) {
        Problem(path + ".rect", "must be an object");
      } else {
        for (const auto& [key, v] : o["rect"].items())
          if (!kRectKeys.count(key)) Problem(path + ".rect." + key, "unknown key (known: " + Join(kRectKeys) + ")");
      }
    }
    if (o.contains("components")) {
      if (!o["components"].is_array()) {
        Problem(path + ".components", "must be an array");
      } else {
        for (size_t i = 0; i < o["components"].size(); ++i)
          Component(o["components"][i], path + ".components[" + std::to_string(i) + "]");
      }
    }
    if (o.contains("children")) {
      if (!o["children"].is_array()) {
        Problem(path + ".children", "must be an array");
      } else {
        for (size_t i = 0; i < o["children"].size(); ++i) Object(o["children"][i], path + ".children[" + std::to_string(i) + "]");
      }
    }
  }

  // Returns early where later checks would have nothing to stand on: without a known type, its
  // fields cannot be judged.
  void Component(const Json& c, const std::string& path) {
    if (!c.is_object()) return Problem(path, "a component must be a JSON object");
    for (const auto& [key, v] : c.items())
      if (!kComponentKeys.count(key)) Problem(path + "." + key, "unknown key (known: " + Join(kComponentKeys) + ")");
    if (!c.contains("type") || !c["type"].is_string()) return Problem(path + ".type", "missing: every component names its type");
    const std::string name = c["type"].get<std::string>();
    const ComponentType* type = ComponentRegistry::Find(name);
    // A type that is registered but has no create function is refused like an unknown one.
    if (!type || !type->create)
      return Problem(path + ".type", "\"" + name + "\" is not a component type registered by the shell or the game module "
                                     "(`kt components` lists them)");
    if (!c.contains("fields")) return;
    if (!c["fields"].is_object()) return Problem(path + ".fields", "must be an object");
    for (const auto& [field, value] : c["fields"].items()) {
      const std::string at = path + ".fields." + field;
      // An unknown field is reported with the names the type does have, and its value is not
      // examined further.
      if (!type->FindField(field)) {
        std::vector<std::string> known;
        for (const auto& f : type->fields) known.push_back(f.name);
        Problem(at, "not a field of " + type->name + " (" + (known.empty() ? std::string("it has none") : "fields: " + Join(known)) + ")");
        continue;
      }
      References(value, at);
      // The class name is looked up only when a module was given, and an empty text is accepted as
      // naming no class.
      if (kClassNameFields.count(field) && value.is_string() && !value.get<std::string>().empty() && module_ &&
          !module_->GetType(value.get<std::string>())) {
        std::vector<std::string> classes;
        for (const CodeType* t : module_->Types()) classes.push_back(t->FullName());
        Problem(at, "class \"" + value.get<std::string>() + "\" is not in the game module (classes: " +
                        (classes.empty() ? std::string("none") : Join(classes)) + ")");
      }
    }
  }

  // Looks for {"ref": id} in a field value. Arrays are searched element by element, so a bad third
  // entry of a field "targets" is reported at "targets[2]". An object without "ref" is left alone.
  void References(const Json& v, const std::string& at) {
    if (v.is_object() && v.contains("ref")) {
      if (!v["ref"].is_string()) return Problem(at, "\"ref\" must be the text id of an object");
      if (!ids_.count(v["ref"].get<std::string>()))
        Problem(at, "{\"ref\": \"" + v["ref"].get<std::string>() + "\"} names no object of this scene (objects carry \"id\")");
      return;
    }
    if (v.is_array())
      for (size_t i = 0; i < v.size(); ++i) References(v[i], at + "[" + std::to_string(i) + "]");
  }

  std::string file_;
  // Borrowed, and null when there is no module to check class names against.
  const CodeModule* module_;
  std::set<std::string> ids_;
  std::vector<std::string> problems_;
};

}  // namespace

// The checker is a temporary, so the module needs to live only until this call returns.
std::vector<std::string> CheckSceneDocument(const std::string& file, const Json& doc, const CodeModule* module) {
  return SceneChecker(file, module).Run(doc);
}

// The cache key joins path, size and modification time. A rebuilt file therefore gets a new key
// and is loaded again, while the entry of the earlier build stays in the map.
std::shared_ptr<const CodeModule> LoadModuleForChecks(const fs::path& module) {
  // Loading registers the module's types for good; the same build is loaded once.
  static std::map<std::string, std::shared_ptr<const CodeModule>> loaded;
  // The error code selects the overloads that report failure through it instead of throwing.
  std::error_code ec;
  // The canonical path makes different spellings of one file, such as "a/../game" and "game",
  // share an entry.
  const std::string key = fs::weakly_canonical(module, ec).string() + "|" + std::to_string(fs::file_size(module, ec)) + "|" +
                          std::to_string(fs::last_write_time(module, ec).time_since_epoch().count());
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  std::vector<std::uint8_t> bytes = Files::ReadAllBytes(module);
  auto m = CodeRuntime::Load(bytes, module.filename().string());
  // Stored after the load has succeeded, so a load that throws leaves no entry and the next call
  // tries again.
  loaded[key] = m;
  return m;
}

}  // namespace kt::tools
