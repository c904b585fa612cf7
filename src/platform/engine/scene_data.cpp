/*
 * Turns JSON descriptions into scene objects in two passes. Build walks the tree, creating parked
 * objects and their components, recording ids and setting field values aside; ApplyFields then
 * reads those values, when each id in the document is known and references can point forwards as
 * well as back. Instantiate finally hands the roots to World, while BuildTemplate leaves its
 * object parked.
 */
#include "platform/engine/scene_data.h"

#include <map>

#include "platform/engine/errors.h"
#include "platform/engine/log.h"
#include "platform/engine/world.h"

namespace kt {

namespace {

using nlohmann::json;

// Field values waiting for the second pass. The fields pointer leads into the caller's document,
// which must stay alive and unchanged until ApplyFields is done.
struct Pending {
  Component* component;
  const ComponentType* type;
  const json* fields;
  std::string object_name;
};

// Resolves references within one document: Build fills the ids, field readers look them up. An
// unknown id or component type gives a warning and null, not an exception.
class DocResolver : public RefResolver {
 public:
  std::map<std::string, GameObject*> ids;
  GameObject* Object(const std::string& id) const override {
    auto it = ids.find(id);
    if (it == ids.end()) {
      Log::Warning("Scene data: no object with id \"" + id + "\" in this document");
      return nullptr;
    }
    return it->second;
  }
  Component* ComponentOf(const std::string& id, const std::string& type) const override {
    GameObject* go = Object(id);
    if (!go || type.empty()) return nullptr;
    const ComponentType* t = ComponentRegistry::Find(type);
    if (!t) {
      Log::Warning("Scene data: unknown component type \"" + type + "\" in a reference");
      return nullptr;
    }
    // Takes the first component whose registered type is exactly this one; a component of a
    // derived type does not match.
    for (Component* c : go->components())
      if (c->type() == t) return c;
    return nullptr;
  }
};

// Applies the placement keys; a "rect" entry takes precedence, and "position" is then ignored.
void ReadNode(GameObject* go, const json& o) {
  Transform* t = go->transform();
  auto vec3 = [](const json& j) {
    Vector3 v;
    ReadVector(j, &v.x, 3, "Vector3");
    return v;
  };
  auto vec2 = [](const json& j) {
    Vector2 v;
    ReadVector(j, &v.x, 2, "Vector2");
    return v;
  };
  if (auto it = o.find("rect"); it != o.end()) {
    RectTransform* r = go->AddComponent<RectTransform>();
    const json& rj = *it;
    if (rj.contains("anchorMin")) r->anchorMin = vec2(rj["anchorMin"]);
    if (rj.contains("anchorMax")) r->anchorMax = vec2(rj["anchorMax"]);
    if (rj.contains("pivot")) r->pivot = vec2(rj["pivot"]);
    // Not carried over from the plain node it replaces: measured against the
    // parent's pivot, that would move a node whose parent's pivot is off-centre.
    r->anchoredPosition = rj.contains("anchoredPosition") ? vec2(rj["anchoredPosition"]) : Vector2{0, 0};
    if (rj.contains("sizeDelta")) r->sizeDelta = vec2(rj["sizeDelta"]);
    // Adding the RectTransform replaced the plain transform, so rotation and scale below must go
    // to the new one.
    t = r;
  } else if (auto p = o.find("position"); p != o.end()) {
    t->SetLocalPosition(vec3(*p));
  }
  if (auto it = o.find("rotation"); it != o.end()) t->SetLocalEulerAngles(vec3(*it));
  if (auto it = o.find("scale"); it != o.end()) t->SetLocalScale(vec3(*it));
}

GameObject* Build(const json& o, Transform* parent, DocResolver& resolver, std::vector<Pending>& pending) {
  if (!o.is_object()) throw FormatError("Scene data: an object entry must be a JSON object");
  auto& w = World::Get();
  std::string name = o.value("name", std::string("GameObject"));
  // Created parked, so that no lifecycle code runs before the fields have been read.
  GameObject* go = w.NewObject(name, false, nullptr, true);
  if (parent) go->transform()->SetParent(parent, false);
  ReadNode(go, o);
  // Ids are entered parent first, then depth first through the children; if one occurs twice, the
  // later object wins.
  if (auto id = o.find("id"); id != o.end() && id->is_string()) resolver.ids[id->get<std::string>()] = go;
  if (o.contains("active")) go->SetActive(o["active"].get<bool>());
  if (auto comps = o.find("components"); comps != o.end()) {
    for (const json& c : *comps) {
      std::string type_name = c.value("type", std::string());
      const ComponentType* type = ComponentRegistry::Find(type_name);
      if (!type) {
        Log::Error("Scene data: unknown component type \"" + type_name + "\" on \"" + name + "\"");
        // Skips only this component; the object, its other components and its children are still
        // built.
        continue;
      }
      Component* comp = go->AddComponent(*type);
      if (c.contains("enabled")) comp->SetEnabled(c["enabled"].get<bool>());
      if (auto f = c.find("fields"); f != c.end()) pending.push_back({comp, type, &*f, name});
    }
  }
  // Runs after ReadNode, so the children attach to the transform that is final for this node, a
  // RectTransform included.
  if (auto kids = o.find("children"); kids != o.end())
    for (const json& k : *kids) Build(k, go->transform(), resolver, pending);
  return go;
}

void ApplyFields(const std::vector<Pending>& pending, const DocResolver& resolver) {
  for (const Pending& p : pending) {
    if (!p.fields->is_object()) continue;
    for (auto& [key, value] : p.fields->items()) {
      const FieldInfo* f = p.type->FindField(key);
      if (!f) {
        Log::Warning("Scene data: " + p.type->name + " on \"" + p.object_name + "\" has no field \"" + key + "\"");
        continue;
      }
      // Caught per field, so one bad value is logged and the remaining fields and components still
      // get theirs.
      try {
        f->read(*p.component, value, resolver);
      } catch (const std::exception& e) {
        Log::Error("Scene data: " + p.type->name + "." + key + " on \"" + p.object_name + "\": " + e.what());
      }
    }
  }
}

}  // namespace

std::vector<GameObject*> SceneData::Instantiate(const json& document, Transform* parent) {
  // The order of the tests matters: indexing a const document with a missing key is not allowed,
  // so contains() must come first.
  if (!document.is_object() || !document.contains("objects") || !document["objects"].is_array())
    throw FormatError("Scene data: a scene document is an object with an \"objects\" array");
  DocResolver resolver;
  std::vector<Pending> pending;
  std::vector<GameObject*> roots;
  for (const json& o : document["objects"]) roots.push_back(Build(o, nullptr, resolver, pending));
  ApplyFields(pending, resolver);
  auto& w = World::Get();
  // Comes after ApplyFields, so the objects enter the scene with their fields and references
  // already set.
  for (GameObject* r : roots) w.Adopt(r, parent);
  return roots;
}

// Ids resolve only within this one object and its children.
GameObject* SceneData::BuildTemplate(const json& object) {
  DocResolver resolver;
  std::vector<Pending> pending;
  GameObject* root = Build(object, nullptr, resolver, pending);
  ApplyFields(pending, resolver);
  return root;
}

}  // namespace kt
