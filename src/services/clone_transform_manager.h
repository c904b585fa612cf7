// KTCloneTransformManager: copies the placement, picture and text settings of a
// source UI tree onto target trees of the same shape, node by node, so several
// copies of a block stay in step.
//
// Relies on the engine's scene nodes and UI widgets. Main thread only.
// Log lines (info): "Clone transform failed, source or target is null",
// "Different children count", "Clone children {name} failed",
// "Clone item {k} [{target name}] success" / "... failed" (k counts from 1).
//
// The engine's widgets carry fewer settings than a full UI toolkit; the copies
// below take every one they have, in the documented order.
#pragma once

#include <tuple>
#include <vector>

#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Kelto::Common {

// The public fields of a component type, for CopyComponent: specialise with a
// tuple of member pointers.
template <typename T>
struct KTPublicFields;

template <>
struct KTPublicFields<kt::Image> {
  static constexpr auto fields =
      std::make_tuple(&kt::Image::color, &kt::Image::raycastTarget, &kt::Image::sprite, &kt::Image::type,
                      &kt::Image::fillMethod, &kt::Image::fillAmount, &kt::Image::preserveAspect);
};
template <>
struct KTPublicFields<kt::RawImage> {
  static constexpr auto fields = std::make_tuple(&kt::RawImage::color, &kt::RawImage::raycastTarget,
                                                 &kt::RawImage::texture);
};
template <>
struct KTPublicFields<kt::Text> {
  static constexpr auto fields =
      std::make_tuple(&kt::Text::color, &kt::Text::raycastTarget, &kt::Text::text, &kt::Text::fontSize,
                      &kt::Text::font, &kt::Text::alignment, &kt::Text::supportRichText);
};
template <>
struct KTPublicFields<kt::CanvasGroup> {
  static constexpr auto fields = std::make_tuple(&kt::CanvasGroup::alpha, &kt::CanvasGroup::interactable,
                                                 &kt::CanvasGroup::blocksRaycasts,
                                                 &kt::CanvasGroup::ignoreParentGroups);
};

class KTCloneTransformManager : public kt::Component {
 public:
  kt::Ref<kt::Transform> source;
  std::vector<kt::Ref<kt::Transform>> targets;
  // Clone field
  bool checkPerfectClone = false;
  bool ignoreParent = true;
  // Clone attributes
  bool includeRectTransform = false;
  bool includeText = true;
  bool includeImage = true;

  // The copy run; an empty target list counts as absent.
  void CloneTransform();

  // Each copies only when both objects carry the part in question.
  void ApplyRectTransform(kt::GameObject* srcObject, kt::GameObject* desObject);
  void ApplyImage(kt::GameObject* srcObject, kt::GameObject* desObject);
  void ApplyText(kt::GameObject* srcObject, kt::GameObject* desObject);

  // Copies every public field (KTPublicFields<T>) of the source's T onto the
  // destination's T, when both carry one.
  template <typename T>
  void CopyComponent(kt::GameObject* source, kt::GameObject* destination) {
    if (!source || !destination) return;
    T* from = source->GetComponent<T>();
    T* to = destination->GetComponent<T>();
    if (!from || !to) return;
    std::apply([&](auto... member) { ((to->*member = from->*member), ...); }, KTPublicFields<T>::fields);
  }
};

}  // namespace Kelto::Common
#pragma GCC visibility pop
