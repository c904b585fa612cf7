// Scenes and templates as JSON documents.
//
//   {"objects": [
//     {"id": "panel", "name": "Panel", "active": true,
//      "rect": {"anchorMin": [0,0], "anchorMax": [1,1], "pivot": [0.5,0.5],
//               "anchoredPosition": [0,0], "sizeDelta": [0,0]},
//      "position": [0,0,0], "rotation": [0,0,0], "scale": [1,1,1],
//      "components": [{"type": "kt.Image", "enabled": true,
//                      "fields": {"color": [1,1,1,1], "target": {"ref": "button"}}}],
//      "children": [ ... ]}]}
//
// "rect" makes the node a RectTransform ("position" is then ignored). "id" is
// optional and names the object for {"ref": id} field values anywhere in the
// same document. Objects are built first, then fields are set (so references may
// point forward), then the lifecycle starts (Awake, OnEnable) in document order.
// Unknown types and fields are reported in the log and skipped; a document that
// is not of this shape raises FormatError.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kt {

class GameObject;
class Transform;

class SceneData {
 public:
  // Builds the document's objects into the scene being created (or the active
  // scene), or under `parent`. Returns the root objects.
  static std::vector<GameObject*> Instantiate(const nlohmann::json& document, Transform* parent = nullptr);
  // Throws FormatError, naming the fault, for a document Instantiate would
  // refuse or stop in: not the shape above, a member of the wrong type, or
  // objects nested deeper than kMaxDepth. Instantiate checks first, so a bad
  // document builds nothing.
  static void Validate(const nlohmann::json& document);
  static constexpr int kMaxDepth = 256;
  // Builds one object description (the shape of an entry of "objects") as a
  // template: parked, with no lifecycle, until copied with Instantiate().
  static GameObject* BuildTemplate(const nlohmann::json& object);
};

}  // namespace kt
