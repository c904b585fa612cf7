// The layout run of KTTransformLayout.
#include "services/transform_layout.h"

#include "platform/engine/log.h"

namespace Kelto::Common {

// The range test runs on the int before the cast to size_t; a negative index cast first would wrap
// to a huge one.
kt::Transform* KTTransformLayout::Layout::GetTransformByIndex(int idx) const {
  if (idx < 0 || idx >= GetCount()) return nullptr;
  return _transforms[static_cast<size_t>(idx)].get();
}

kt::RectTransform* KTTransformLayout::Layout::GetRectTransformByIndex(int idx) const {
  kt::Transform* t = GetTransformByIndex(idx);
  return t ? t->AsRect() : nullptr;
}

// Linear scan, so when two layouts share an id the later one can't be reached. The result points
// into `_layouts` and holds only until that vector changes, which is why ApplyLayout copies the
// layout before it activates anything.
const KTTransformLayout::Layout* KTTransformLayout::GetLayoutById(const std::string& id) const {
  for (const Layout& l : _layouts)
    if (l._id == id) return &l;
  return nullptr;
}

void KTTransformLayout::ApplyLayout(const std::string& id) {
  const Layout* layout = GetLayoutById(id);
  if (!layout) {
    kt::Log::Warningf("No layout found for id={}", id);
    return;
  }
  // Activation runs other components' code, which may change the lists; work
  // on copies of both.
  const Layout chosen = *layout;
  const std::vector<kt::Ref<kt::Transform>> items = _items;
  const int n = chosen.GetCount();
  for (size_t i = 0; i < items.size(); ++i) {
    kt::Transform* item = items[i].get();
    // A null item is skipped but still uses up its index, so later items keep their pairing: in
    // {A, null, C}, C still takes reference 2.
    if (!item) continue;
    kt::Transform* ref = static_cast<int>(i) < n ? chosen.GetTransformByIndex(static_cast<int>(i)) : nullptr;
    // With three items and two references, i = 2 gets null here and is hidden. A destroyed or
    // empty reference inside the list hides its item in the same way.
    if (!ref) {
      item->gameObject()->SetActive(false);
      continue;
    }
    kt::RectTransform* item_rect = item->AsRect();
    kt::RectTransform* ref_rect = ref->AsRect();
    // A skipped item keeps its active state as well as its placement.
    if ((item_rect == nullptr) != (ref_rect == nullptr)) continue;  // different kinds: left alone
    if (item_rect) {
      UpdateRectTransform(ref_rect, item_rect);
    } else {
      UpdateTransform(ref, item);
    }
    // Placement comes before activation, so code that runs when the object becomes active already
    // finds it in its new place.
    item->gameObject()->SetActive(true);
  }
  // Set after the loop, so code run by an activation still reads the previous layout's id. An
  // unknown id returns earlier and leaves this unchanged.
  _currentLayout = id;
}

// The last four writes are plain field assignments. Whatever the setters before them derive, dest
// ends with the source's own anchors, anchored position and size.
void KTTransformLayout::UpdateRectTransform(kt::RectTransform* src, kt::RectTransform* dest) {
  if (!src || !dest) return;
  dest->pivot = src->pivot;
  dest->SetLocalPosition(src->localPosition());
  dest->SetLocalRotation(src->localRotation());
  dest->SetLocalScale(src->localScale());
  dest->SetOffsetMin(src->offsetMin());
  dest->SetOffsetMax(src->offsetMax());
  dest->anchorMin = src->anchorMin;
  dest->anchorMax = src->anchorMax;
  dest->anchoredPosition = src->anchoredPosition;
  dest->sizeDelta = src->sizeDelta;
}

void KTTransformLayout::UpdateTransform(kt::Transform* src, kt::Transform* dest) {
  if (!src || !dest) return;
  dest->SetLocalPosition(src->localPosition());
  dest->SetLocalRotation(src->localRotation());
  dest->SetLocalEulerAngles(src->localEulerAngles());
  dest->SetLocalScale(src->localScale());
}

KT_COMPONENT_FIELDS(KTTransformLayout) {
  t.Field("_currentLayout", &KTTransformLayout::_currentLayout)
      .Field("_layouts", &KTTransformLayout::_layouts)
      .Field("_items", &KTTransformLayout::_items);
}

}  // namespace Kelto::Common

void kt::FieldCodec<Kelto::Common::KTTransformLayout::Layout>::Read(
    const nlohmann::json& j, Kelto::Common::KTTransformLayout::Layout& out, const RefResolver& r) {
  if (!j.is_object()) throw FormatError("a layout is an object with \"_id\" and \"_transforms\"");
  out._id = j.value("_id", std::string());
  // Clearing first keeps entries of a reused `out` from surviving when "_transforms" is missing or
  // null; both cases give an empty layout.
  out._transforms.clear();
  if (auto it = j.find("_transforms"); it != j.end() && !it->is_null())
    FieldCodec<std::vector<Ref<Transform>>>::Read(*it, out._transforms, r);
}
