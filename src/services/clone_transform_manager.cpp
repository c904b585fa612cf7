// The copy run of KTCloneTransformManager.
#include "services/clone_transform_manager.h"

#include "platform/engine/component_type.h"
#include "platform/engine/log.h"

namespace Kelto::Common {
namespace {

// Every UI rect node of the tree, the root first, depth first, inactive included.
std::vector<kt::RectTransform*> RectNodes(kt::Transform* root) {
  // The order of this list is the contract: source and target nodes are paired by their index in
  // it, and index 0 is the root.
  return root->gameObject()->GetComponentsInChildren<kt::RectTransform>(true);
}

}  // namespace

// Lists the source's nodes once, then checks and copies each target on its own, so a mismatched
// target is logged and skipped while later ones are still handled.
void KTCloneTransformManager::CloneTransform() {
  kt::Transform* src = source.get();
  if (!src || targets.empty()) {
    kt::Log::Info("Clone transform failed, source or target is null");
    return;
  }
  const std::vector<kt::RectTransform*> s = RectNodes(src);
  // Copying may run code of other components; keep the targets as handles.
  const std::vector<kt::Ref<kt::Transform>> list = targets;
  for (size_t k = 0; k < list.size(); ++k) {
    kt::Transform* target = list[k].get();
    // A null entry is passed over without a log line but keeps its place in the count: with
    // targets A, null, B, the log speaks of items 1 and 3.
    if (!target) continue;
    const std::vector<kt::RectTransform*> t = RectNodes(target);
    bool compatible = true;
    // Equal counts must be established first, because the name check and the copy loop both index
    // t with positions from s.
    if (s.size() != t.size()) {
      kt::Log::Info("Different children count");
      compatible = false;
    } else if (checkPerfectClone) {
      // Starts at 0 even when ignoreParent is set, so differing root names reject a target whose
      // root would not be copied.
      for (size_t i = 0; i < s.size(); ++i)
        if (s[i]->gameObject()->name() != t[i]->gameObject()->name()) {
          kt::Log::Infof("Clone children {} failed", s[i]->gameObject()->name());
          compatible = false;
          break;
        }
    }
    if (!compatible) {
      kt::Log::Infof("Clone item {} [{}] failed", k + 1, target->gameObject()->name());
      continue;
    }
    // With ignoreParent a tree of three nodes copies indexes 1 and 2; a tree of only a root copies
    // nothing and still logs success.
    for (size_t i = ignoreParent ? 1 : 0; i < s.size(); ++i) {
      kt::GameObject* from = s[i]->gameObject();
      kt::GameObject* to = t[i]->gameObject();
      if (includeRectTransform) ApplyRectTransform(from, to);
      if (includeImage) ApplyImage(from, to);
      if (includeText) ApplyText(from, to);
    }
    kt::Log::Infof("Clone item {} [{}] success", k + 1, target->gameObject()->name());
  }
}

// The anchors, anchored position and size are assigned after the position and offset setters, so
// they end equal to the source's whatever those setters wrote to them.
void KTCloneTransformManager::ApplyRectTransform(kt::GameObject* srcObject, kt::GameObject* desObject) {
  if (!srcObject || !desObject) return;
  kt::RectTransform* s = srcObject->rectTransform();
  kt::RectTransform* d = desObject->rectTransform();
  if (!s || !d) return;
  d->pivot = s->pivot;
  d->SetLocalPosition(s->localPosition());
  d->SetLocalRotation(s->localRotation());
  d->SetLocalScale(s->localScale());
  d->SetOffsetMin(s->offsetMin());
  d->SetOffsetMax(s->offsetMax());
  d->anchorMin = s->anchorMin;
  d->anchorMax = s->anchorMax;
  d->anchoredPosition = s->anchoredPosition;
  d->sizeDelta = s->sizeDelta;
}

// The sprite is a shared pointer, so both images refer to the same sprite afterwards rather than
// to separate copies.
void KTCloneTransformManager::ApplyImage(kt::GameObject* srcObject, kt::GameObject* desObject) {
  if (!srcObject || !desObject) return;
  kt::Image* s = srcObject->GetComponent<kt::Image>();
  kt::Image* d = desObject->GetComponent<kt::Image>();
  if (!s || !d) return;
  d->sprite = s->sprite;
  d->color = s->color;
  d->fillAmount = s->fillAmount;
  d->fillMethod = s->fillMethod;
  d->preserveAspect = s->preserveAspect;
  d->raycastTarget = s->raycastTarget;
  d->type = s->type;
}

// The displayed string is copied along with the styling, so a target's own wording is replaced.
void KTCloneTransformManager::ApplyText(kt::GameObject* srcObject, kt::GameObject* desObject) {
  if (!srcObject || !desObject) return;
  kt::Text* s = srcObject->GetComponent<kt::Text>();
  kt::Text* d = desObject->GetComponent<kt::Text>();
  if (!s || !d) return;
  d->text = s->text;
  d->color = s->color;
  d->font = s->font;
  d->fontSize = s->fontSize;
  d->alignment = s->alignment;
  d->supportRichText = s->supportRichText;
  d->raycastTarget = s->raycastTarget;
}

// The quoted names are written apart from the member pointers, so renaming a member does not
// change its registered name.
KT_COMPONENT_FIELDS(KTCloneTransformManager) {
  t.Field("source", &KTCloneTransformManager::source)
      .Field("targets", &KTCloneTransformManager::targets)
      .Field("checkPerfectClone", &KTCloneTransformManager::checkPerfectClone)
      .Field("ignoreParent", &KTCloneTransformManager::ignoreParent)
      .Field("includeRectTransform", &KTCloneTransformManager::includeRectTransform)
      .Field("includeText", &KTCloneTransformManager::includeText)
      .Field("includeImage", &KTCloneTransformManager::includeImage);
}

}  // namespace Kelto::Common
