/*
 * Holds the emoticon entries loaded from scene data and a key map derived from them once. Map and
 * entry list share the same Emoticon objects, but after CheckAndInit has run, changes to the list
 * itself no longer reach the map. Set works the other way round: it writes to the map alone.
 */
#include "mvc/ui/emoticon_serializable_container.h"

#include "platform/engine/component_type.h"
#include "platform/engine/errors.h"
#include "platform/engine/log.h"

namespace Frameworks::MVC {

// Clones each entry but shares its picture. Null slots are kept so that indices match, and
// emoticons added through Set are not carried over, since they live only in the source's map.
EmoticonSerializableContainer::EmoticonSerializableContainer(const EmoticonSerializableContainer& o)
    : kt::Component(o) {
  for (const auto& e : o.m_Entities) m_Entities.push_back(e ? std::make_shared<Emoticon>(*e) : nullptr);
}

std::vector<std::string> EmoticonSerializableContainer::Keys() const {
  std::vector<std::string> out;
  for (auto& [k, v] : m_Map) out.push_back(k);
  return out;
}

std::vector<std::shared_ptr<Emoticon>> EmoticonSerializableContainer::Values() const {
  std::vector<std::shared_ptr<Emoticon>> out;
  for (auto& [k, v] : m_Map) out.push_back(v);
  return out;
}

const std::shared_ptr<Emoticon>& EmoticonSerializableContainer::operator[](const std::string& key) const {
  auto it = m_Map.find(key);
  if (it == m_Map.end()) throw kt::ArgumentError("The key \"" + key + "\" is not in the emoticons of " + name());
  return it->second;
}

// Replaces the entry of an existing key. Call it after the map is built, because CheckAndInit
// starts by clearing the map.
void EmoticonSerializableContainer::Set(const std::string& key, std::shared_ptr<Emoticon> emoticon) {
  m_Map[key] = std::move(emoticon);
}

const std::map<std::string, std::shared_ptr<Emoticon>>& EmoticonSerializableContainer::EmoDictionary() {
  CheckAndInit();
  return m_Map;
}

void EmoticonSerializableContainer::Awake() { CheckAndInit(); }

void EmoticonSerializableContainer::CheckAndInit() {
  if (_isInited) return;
  m_Map.clear();
  // Keys "a", "" and "a" give one map entry, the first, and two warnings; null entries are skipped
  // silently.
  for (const auto& e : m_Entities) {
    if (!e) continue;
    if (e->key.empty()) {
      kt::Log::Warning(name() + " entity missing key!");
    } else if (m_Map.count(e->key)) {
      kt::Log::Warning(name() + " duplicated entity " + e->key + "!");
    } else {
      m_Map.emplace(e->key, e);
    }
  }
  _isInited = true;
}

KT_COMPONENT_FIELDS(EmoticonSerializableContainer) {
  t.Name("Frameworks.MVC.EmoticonSerializableContainer")
      .Custom("m_Entities", [](EmoticonSerializableContainer& c, const nlohmann::json& j, const kt::RefResolver&) {
        if (!j.is_array()) throw kt::FormatError("m_Entities must be an array");
        c.m_Entities.clear();
        for (const auto& item : j) {
          if (item.is_null()) {
            c.m_Entities.push_back(nullptr);
            continue;
          }
          auto e = std::make_shared<Emoticon>();
          e->key = item.value("key", std::string());
          // A missing or non-string texture leaves the picture null instead of failing the load.
          if (auto it = item.find("texture"); it != item.end() && it->is_string())
            e->texture = kt::Sprite::Named(it->get<std::string>());
          e->anim = item.value("anim", std::string());
          c.m_Entities.push_back(std::move(e));
        }
      });
}

}  // namespace Frameworks::MVC
