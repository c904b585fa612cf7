#include "platform/engine/component_type.h"
#include "platform/engine/component_catalog.h"
#include "platform/engine/ui/families.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace kt {

namespace {
struct Table {
  std::unordered_map<std::type_index, std::unique_ptr<ComponentType>> by_type;
  std::map<std::string, ComponentType*> by_name;
};
struct Registry : Table {
  std::unique_ptr<Table> staged;
  // Entries of dropped stages stay owned here, so references that Entry handed out remain valid.
  std::vector<std::unique_ptr<ComponentType>> discarded;
};
Registry& registry() {
  static Registry* r = [] {
    ui_families::LinkAll();
    return new Registry();
  }();
  return *r;
}
// Where new entries and names go now.
Table& target() {
  auto& r = registry();
  return r.staged ? *r.staged : r;
}
}  // namespace

const FieldInfo* ComponentType::FindField(const std::string& field) const {
  for (auto& f : fields)
    if (f.name == field) return &f;
  return nullptr;
}

// Returns the existing entry if the type is known, looking in the main table first and then in the
// stage; default_name counts only for a new entry.
ComponentType& ComponentRegistry::Entry(std::type_index type, const std::string& default_name) {
  auto& r = registry();
  auto it = r.by_type.find(type);
  if (it != r.by_type.end()) return *it->second;
  if (r.staged) {
    auto st = r.staged->by_type.find(type);
    if (st != r.staged->by_type.end()) return *st->second;
  }
  Table& t = target();
  auto entry = std::make_unique<ComponentType>(ComponentType{default_name, type, {}, {}, {}});
  ComponentType* raw = entry.get();
  t.by_type.emplace(type, std::move(entry));
  // The latest registration wins the name; an earlier entry stays reachable by its type.
  t.by_name[default_name] = raw;
  return *raw;
}

const ComponentType* ComponentRegistry::Find(const std::string& name) {
  auto& r = registry();
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

}  // namespace kt

namespace kt::ComponentCatalog {

std::vector<const ComponentType*> Creatable() {
  std::vector<const ComponentType*> out;
  for (const auto& [type, entry] : registry().by_type)
    if (entry->create) out.push_back(entry.get());
  std::sort(out.begin(), out.end(), [](const ComponentType* a, const ComponentType* b) { return a->name < b->name; });
  return out;
}

std::vector<std::string> AliasesOf(const ComponentType& type) {
  std::vector<std::string> out;
  // The map iterates in key order, so the result needs no sorting.
  for (const auto& [name, entry] : registry().by_name)
    if (entry == &type && name != type.name) out.push_back(name);
  return out;
}

}  // namespace kt::ComponentCatalog

namespace kt {

void ComponentRegistry::Alias(const std::string& alias, const ComponentType& type) {
  // With a stage open the alias goes there, even for a type in the main table, so discarding takes
  // it back.
  target().by_name[alias] = const_cast<ComponentType*>(&type);
}

void ComponentRegistry::BeginStaging() { registry().staged = std::make_unique<Table>(); }

void ComponentRegistry::CommitStaged() {
  auto& r = registry();
  if (!r.staged) return;
  std::unique_ptr<Table> staged = std::move(r.staged);
  // Moving the owner leaves the entry at its address, so the name pointers stay valid. Types
  // already in the main table are never staged by Entry, while staged names replace equal ones.
  for (auto& [type, entry] : staged->by_type) r.by_type.emplace(type, std::move(entry));
  for (auto& [name, entry] : staged->by_name) r.by_name[name] = entry;
}

void ComponentRegistry::DiscardStaged() {
  auto& r = registry();
  if (!r.staged) return;
  std::unique_ptr<Table> staged = std::move(r.staged);
  for (auto& [type, entry] : staged->by_type) r.discarded.push_back(std::move(entry));
}

void ReadVector(const nlohmann::json& j, float* out, int n, const char* what) {
  if (j.is_array()) {
    if (static_cast<int>(j.size()) != n) throw FormatError(std::string(what) + " needs " + std::to_string(n) + " numbers");
    for (int i = 0; i < n; ++i) out[i] = j[i].get<float>();
    return;
  }
  if (j.is_object()) {
    static const char* keys[2][4] = {{"x", "y", "z", "w"}, {"r", "g", "b", "a"}};
    // The key "r" alone selects the colour names for the whole object.
    int set = j.contains("r") ? 1 : 0;
    for (int i = 0; i < n; ++i) {
      auto it = j.find(keys[set][i]);
      // Missing keys leave out[i] as the caller set it: {"y": 2} with n = 2 over {1, 1} gives {1,
      // 2}. An array must have exactly n numbers. For objects n may be at most 4, the length of a
      // key row.
      if (it != j.end()) out[i] = it->get<float>();
    }
    return;
  }
  throw FormatError(std::string(what) + " must be an array or an object");
}

}  // namespace kt
