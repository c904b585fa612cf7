// KTTransformLayout: named alternative arrangements of a set of nodes. Each
// layout lists reference nodes; applying it gives item i the placement of
// reference i and shows it, and hides the items that have no reference.
//
// Relies on the engine's scene nodes. Main thread only. Logs the warning
// "No layout found for id={id}" for an unknown id (nothing changes then).
#pragma once

#include <string>
#include <vector>

#include "platform/engine/component_type.h"
#include "platform/engine/game_object.h"
#pragma GCC visibility push(default)

namespace Kelto::Common {

class KTTransformLayout : public kt::Component {
 public:
  class Layout {
   public:
    std::string _id;
    std::vector<kt::Ref<kt::Transform>> _transforms;

    const std::string& Id() const { return _id; }
    const std::vector<kt::Ref<kt::Transform>>& Transforms() const { return _transforms; }
    int GetCount() const { return static_cast<int>(_transforms.size()); }
    // The live reference node at idx, or null (out of range, empty, destroyed).
    kt::Transform* GetTransformByIndex(int idx) const;
    // The same node when it is a UI rect node, else null.
    kt::RectTransform* GetRectTransformByIndex(int idx) const;
  };

  std::string _currentLayout;
  std::vector<Layout> _layouts;
  std::vector<kt::Ref<kt::Transform>> _items;

  const std::string& CurrentLayout() const { return _currentLayout; }
  const std::vector<Layout>& Layouts() const { return _layouts; }
  const std::vector<kt::Ref<kt::Transform>>& Items() const { return _items; }

  // The first layout whose id equals `id` exactly, or null.
  const Layout* GetLayoutById(const std::string& id) const;
  void ApplyLayout(const std::string& id);
  // The ten rectangle values, in the order a rectangle copy uses.
  static void UpdateRectTransform(kt::RectTransform* src, kt::RectTransform* dest);
  // Local position, rotation, Euler angles and scale.
  static void UpdateTransform(kt::Transform* src, kt::Transform* dest);
};

}  // namespace Kelto::Common

// Scene data writes a layout as {"_id": "...", "_transforms": [{"ref": ...}, ...]}.
template <>
struct kt::FieldCodec<Kelto::Common::KTTransformLayout::Layout> {
  static void Read(const nlohmann::json& j, Kelto::Common::KTTransformLayout::Layout& out, const RefResolver& r);
};
#pragma GCC visibility pop
