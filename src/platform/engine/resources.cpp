/*
 * Keeps templates, texts and the asset folder in one process-wide state that the static methods
 * share. Registering a description or a builder creates no object; Load builds it on first use,
 * caches a weak handle and builds again once that object has been destroyed. LoadText tries the
 * registered texts before it turns to the disk.
 */
#include "platform/engine/resources.h"

#include <fstream>
#include <map>
#include <sstream>

#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/scene_data.h"
#include "platform/engine/world.h"

namespace kt {

namespace {
struct TemplateEntry {
  Ref<GameObject> object;
  std::function<GameObject*()> rebuild;  // empty for ready objects
};
struct State {
  std::map<std::string, TemplateEntry> templates;
  std::map<std::string, std::string> texts;
  std::filesystem::path folder;
};
State& state() {
  static State* s = new State();
  return *s;
}

// Judges the text of the name without touching the disk: "ui/main.json" passes, "ui/../main.json"
// fails on its ".." part.
bool PlainRelative(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return false;
  std::filesystem::path p(name);
  if (p.is_absolute()) return false;
  for (auto& part : p)
    if (part == ".." || part == ".") return false;
  return true;
}
}  // namespace

GameObject* Resources::CreateTemplate(const std::string& name, bool rect) {
  GameObject* go = World::Get().NewObject(name, rect, nullptr, true);
  state().templates[name] = {go, {}};
  return go;
}

void Resources::RegisterTemplate(const std::string& name, const nlohmann::json& object_description) {
  // The closure keeps its own copy of the description, so the caller's may go away, and copies of
  // the function share it.
  auto desc = std::make_shared<nlohmann::json>(object_description);
  state().templates[name] = {nullptr, [desc] { return SceneData::BuildTemplate(*desc); }};
}

void Resources::RegisterTemplate(const std::string& name, std::function<void(GameObject*)> build, bool rect) {
  state().templates[name] = {nullptr, [name, build = std::move(build), rect] {
                               GameObject* go = World::Get().NewObject(name, rect, nullptr, true);
                               build(go);
                               return go;
                             }};
}

GameObject* Resources::Load(const std::string& name) {
  auto& t = state().templates;
  auto it = t.find(name);
  if (it == t.end()) return nullptr;
  // A handle never filled and one whose object was destroyed both read as false, so either
  // triggers a rebuild; a ready object has no rebuild function and yields null from then on. The
  // builder may load or register other names, since map insertions leave the iterator valid.
  if (!it->second.object && it->second.rebuild) it->second.object = it->second.rebuild();
  return it->second.object.get();
}

void Resources::UnregisterTemplate(const std::string& name) {
  auto& t = state().templates;
  auto it = t.find(name);
  if (it == t.end()) return;
  if (GameObject* go = it->second.object.get()) Destroy(go);
  t.erase(it);
}

void Resources::RegisterText(const std::string& name, std::string text) { state().texts[name] = std::move(text); }

std::optional<std::string> Resources::LoadText(const std::string& name) {
  auto& s = state();
  // Registered texts are matched before the name check, so their names need not be paths.
  if (auto it = s.texts.find(name); it != s.texts.end()) return it->second;
  if (s.folder.empty()) return std::nullopt;
  if (!PlainRelative(name)) {
    Log::Warning("Resources: refused asset name \"" + name + "\" (not a plain relative path)");
    return std::nullopt;
  }
  std::ifstream in(s.folder / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Resources::SetAssetFolder(std::filesystem::path folder) { state().folder = std::move(folder); }
const std::filesystem::path& Resources::AssetFolder() { return state().folder; }

void Resources::ClearForTests() {
  auto& s = state();
  // Objects are destroyed before the map is cleared, because the handles are needed to reach them.
  for (auto& [n, e] : s.templates)
    if (GameObject* go = e.object.get()) Destroy(go);
  s.templates.clear();
  s.texts.clear();
  s.folder.clear();
}

}  // namespace kt
