/*
 * Turns the entries of the scene data into a map from key to entry and answers lookups from it.
 * Loading fills m_Entities; CheckAndInit, run by Awake or by the first GetItems, builds m_Map once
 * from the usable ones, sharing each entry with the list. Keys, Values, operator[] and Set work on
 * the map as it stands and start no build.
 */
#include "mvc/ui/view_serializable_container.h"

#include "platform/engine/component_type.h"
#include "platform/engine/errors.h"
#include "platform/engine/log.h"

namespace Frameworks::MVC {

ViewSerializableContainer::ViewSerializableContainer(const ViewSerializableContainer& o) : kt::Component(o) {
  // Each entry is duplicated, so that the copy's targets can change apart from the original's;
  // null entries keep their places. m_Map and _isInited are not copied, so the copy starts
  // unbuilt.
  for (const auto& e : o.m_Entities) m_Entities.push_back(e ? std::make_shared<Entity>(*e) : nullptr);
}

std::vector<std::string> ViewSerializableContainer::Keys() const {
  std::vector<std::string> out;
  for (auto& [k, v] : m_Map) out.push_back(k);
  return out;
}

std::vector<std::shared_ptr<Entity>> ViewSerializableContainer::Values() const {
  std::vector<std::shared_ptr<Entity>> out;
  for (auto& [k, v] : m_Map) out.push_back(v);
  return out;
}

const std::shared_ptr<Entity>& ViewSerializableContainer::operator[](const std::string& key) const {
  auto it = m_Map.find(key);
  if (it == m_Map.end()) throw kt::ArgumentError("The key \"" + key + "\" is not in the container of " + name());
  return it->second;
}

void ViewSerializableContainer::Set(const std::string& key, std::shared_ptr<Entity> entity) {
  // The first CheckAndInit clears the map, so an entry stored before it has run does not last.
  m_Map[key] = std::move(entity);
}

void ViewSerializableContainer::Awake() { CheckAndInit(); }

void ViewSerializableContainer::CheckAndInit() {
  if (_isInited) return;
  m_Map.clear();
  for (const auto& e : m_Entities) {
    if (!e) continue;
    if (e->key.empty()) {
      kt::Log::Warning(name() + " entity missing key!");
    } else if (e->targets.empty()) {
      kt::Log::Warning(name() + " entity " + e->key + " undefined target!");
    } else if (m_Map.count(e->key)) {
      kt::Log::Warning(name() + " duplicated entity " + e->key + "!");
    } else {
      m_Map.emplace(e->key, e);
    }
  }
  _isInited = true;
}

const ViewSerializableContainer::Targets* ViewSerializableContainer::GetItems(const std::string& key) {
  CheckAndInit();
  auto it = m_Map.find(key);
  if (it == m_Map.end() || !it->second) return nullptr;
  return &it->second->targets;
}

kt::Object* ViewSerializableContainer::GetItem(const std::string& key) {
  const Targets* all = GetItems(key);
  // Looks at the first target only: if that one is destroyed, the result is null even when later
  // targets are alive.
  return all && !all->empty() ? all->front().get() : nullptr;
}

void ViewSerializableContainer::LogCastError() { kt::Log::Error("Can't cast T from source to destination"); }

kt::GameObject* ViewSerializableContainer::NodeOf(kt::Object* o) {
  if (auto* go = dynamic_cast<kt::GameObject*>(o)) return go;
  if (auto* rect = dynamic_cast<kt::RectTransform*>(o)) return rect->gameObject();
  return nullptr;
}

// ---------------------------------------------------------------- scene data

namespace {
kt::Ref<kt::Object> ReadTarget(const nlohmann::json& j, const kt::RefResolver& r) {
  // A null target gives an empty reference but still takes a place in the entry's list, so an
  // entry with one null target passes the empty test in CheckAndInit.
  if (j.is_null()) return nullptr;
  if (!j.is_object() || !j.contains("ref")) throw kt::FormatError("a target must be {\"ref\": id}");
  std::string id = j.at("ref").get<std::string>();
  if (j.contains("component")) return kt::Ref<kt::Object>(r.ComponentOf(id, j.at("component").get<std::string>()));
  return kt::Ref<kt::Object>(r.Object(id));
}
}  // namespace

KT_COMPONENT_FIELDS(ViewSerializableContainer) {
  t.Name("Frameworks.MVC.ViewSerializableContainer")
      .Custom("m_Entities", [](ViewSerializableContainer& c, const nlohmann::json& j, const kt::RefResolver& r) {
        if (!j.is_array()) throw kt::FormatError("m_Entities must be an array");
        c.m_Entities.clear();
        for (const auto& item : j) {
          if (item.is_null()) {
            c.m_Entities.push_back(nullptr);
            continue;
          }
          auto e = std::make_shared<Entity>();
          e->key = item.value("key", std::string());
          e->entityType = static_cast<EntityType>(item.value("entityType", 0));
          // Missing targets leave the entry without any; it is still kept here and left out later,
          // with a warning, by CheckAndInit.
          if (auto it = item.find("targets"); it != item.end() && it->is_array())
            for (const auto& target : *it) e->targets.push_back(ReadTarget(target, r));
          c.m_Entities.push_back(std::move(e));
        }
      });
}

}  // namespace Frameworks::MVC
