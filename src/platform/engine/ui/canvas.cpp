#include "platform/engine/ui/canvas.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/engine/application.h"
#include "platform/engine/ui/families.h"

namespace kt {

// ---------------------------------------------------------------- canvas and groups

void Canvas::Awake() {
  // Canvases lay out rectangles; make sure the node is one.
  gameObject()->AddComponent<RectTransform>();
}

Canvas* Canvas::rootCanvas() {
  Canvas* root = this;
  for (Transform* t = transform()->parent(); t; t = t->parent())
    if (auto* c = t->gameObject()->GetComponent<Canvas>()) root = c;
  return root;
}

// ---------------------------------------------------------------- canvas scaler

float CanvasScaler::ScaleFactorFor(float sw, float sh) const {
  if (uiScaleMode == ScaleMode::ConstantPixelSize) return scaleFactor > 0 ? scaleFactor : 1;
  const float rw = referenceResolution.x, rh = referenceResolution.y;
  if (rw <= 0 || rh <= 0 || sw <= 0 || sh <= 0) return 1;
  switch (screenMatchMode) {
    case ScreenMatchMode::Expand: return std::min(sw / rw, sh / rh);
    case ScreenMatchMode::Shrink: return std::max(sw / rw, sh / rh);
    case ScreenMatchMode::MatchWidthOrHeight:
      break;
  }
  // Blending in log space keeps a match of 0.5 neutral between the two ratios.
  const float lw = std::log2(sw / rw), lh = std::log2(sh / rh);
  return std::exp2(lw + (lh - lw) * mathf::Clamp01(matchWidthOrHeight));
}

void CanvasScaler::OnEnable() { ApplyCanvasScale(transform()->root()); }
void CanvasScaler::Update() { ApplyCanvasScale(transform()->root()); }

namespace {
float RootScaleFactor(const Transform* root) {
  const CanvasScaler* scaler = root->gameObject()->GetComponent<CanvasScaler>();
  if (!scaler || !scaler->enabled()) return 1;
  return scaler->ScaleFactorFor(static_cast<float>(Screen::Width()), static_cast<float>(Screen::Height()));
}
}  // namespace

Vector2 RootCanvasSize(const RectTransform* root) {
  const float f = RootScaleFactor(root);
  return {Screen::Width() / f, Screen::Height() / f};
}

void ApplyCanvasScale(Transform* root) {
  if (!root || root->parent()) return;
  ApplySafeAreas(root);
  const CanvasScaler* scaler = root->gameObject()->GetComponent<CanvasScaler>();
  if (!scaler || !scaler->enabled()) return;
  const float f = RootScaleFactor(root);
  root->SetLocalScale({f, f, 1});
}

void SafeArea::Apply() {
  RectTransform* rt = transform()->AsRect();
  if (!rt) return;
  const float w = static_cast<float>(Screen::Width()), h = static_cast<float>(Screen::Height());
  if (w <= 0 || h <= 0) return;
  const Rect safe = Screen::safeArea();
  rt->anchorMin = {left ? safe.xMin() / w : 0, bottom ? safe.yMin() / h : 0};
  rt->anchorMax = {right ? safe.xMax() / w : 1, top ? safe.yMax() / h : 1};
  rt->anchoredPosition = {0, 0};
  rt->sizeDelta = {0, 0};
}

void SafeArea::OnEnable() {
  ++enabled_count_;
  Apply();
}
void SafeArea::OnDisable() { --enabled_count_; }

void ApplySafeAreas(Transform* root) {
  if (SafeArea::enabled_count_ <= 0) return;
  if (!root || !root->gameObject()->activeInHierarchy()) return;
  if (auto* area = root->gameObject()->GetComponent<SafeArea>(); area && area->enabled()) area->Apply();
  for (int i = 0; i < root->childCount(); ++i) ApplySafeAreas(root->GetChild(i));
}

Vector2 RootScreenOffset(Transform* root) {
  RectTransform* rr = root ? root->AsRect() : nullptr;
  if (!rr) return {0, 0};
  Rect rc = rr->rect();
  Vector3 bl = rr->TransformPoint({rc.x, rc.y, 0});
  return {-bl.x, -bl.y};
}

float GroupAlpha(const GameObject* go) {
  float a = 1;
  for (const Transform* t = go->transform(); t; t = t->parent()) {
    for (auto* g : t->gameObject()->GetComponents<CanvasGroup>()) {
      if (!g->enabled()) continue;
      a *= g->alpha;
      if (g->ignoreParentGroups) return a;
    }
  }
  return a;
}

bool GroupInteractable(const GameObject* go) {
  for (const Transform* t = go->transform(); t; t = t->parent()) {
    for (auto* g : t->gameObject()->GetComponents<CanvasGroup>()) {
      if (!g->enabled()) continue;
      if (!g->interactable) return false;
      if (g->ignoreParentGroups) return true;
    }
  }
  return true;
}

bool GroupBlocksRaycasts(const GameObject* go) {
  for (const Transform* t = go->transform(); t; t = t->parent()) {
    for (auto* g : t->gameObject()->GetComponents<CanvasGroup>()) {
      if (!g->enabled()) continue;
      if (!g->blocksRaycasts) return false;
      if (g->ignoreParentGroups) return true;
    }
  }
  return true;
}

// ---------------------------------------------------------------- scene data

void ui_families::LinkCanvas() {}


template <>
struct EnumNames<CanvasScaler::ScaleMode> {
  static const std::map<std::string, CanvasScaler::ScaleMode>* Get() {
    static const std::map<std::string, CanvasScaler::ScaleMode> m{
        {"ConstantPixelSize", CanvasScaler::ScaleMode::ConstantPixelSize},
        {"ScaleWithScreenSize", CanvasScaler::ScaleMode::ScaleWithScreenSize}};
    return &m;
  }
};
template <>
struct EnumNames<CanvasScaler::ScreenMatchMode> {
  static const std::map<std::string, CanvasScaler::ScreenMatchMode>* Get() {
    static const std::map<std::string, CanvasScaler::ScreenMatchMode> m{
        {"MatchWidthOrHeight", CanvasScaler::ScreenMatchMode::MatchWidthOrHeight},
        {"Expand", CanvasScaler::ScreenMatchMode::Expand},
        {"Shrink", CanvasScaler::ScreenMatchMode::Shrink}};
    return &m;
  }
};

KT_COMPONENT_FIELDS(CanvasScaler) {
  t.Name("CanvasScaler")
      .Field("uiScaleMode", &CanvasScaler::uiScaleMode)
      .Field("scaleFactor", &CanvasScaler::scaleFactor)
      .Field("referenceResolution", &CanvasScaler::referenceResolution)
      .Field("screenMatchMode", &CanvasScaler::screenMatchMode)
      .Field("matchWidthOrHeight", &CanvasScaler::matchWidthOrHeight)
      .Field("referencePixelsPerUnit", &CanvasScaler::referencePixelsPerUnit);
}
KT_COMPONENT_FIELDS(SafeArea) {
  t.Name("SafeArea")
      .Field("top", &SafeArea::top)
      .Field("right", &SafeArea::right)
      .Field("bottom", &SafeArea::bottom)
      .Field("left", &SafeArea::left);
}
KT_COMPONENT_FIELDS(Mask) { t.Name("Mask").Field("showMaskGraphic", &Mask::showMaskGraphic); }
KT_COMPONENT_FIELDS(RectMask2D) { t.Name("RectMask2D"); }

KT_COMPONENT_FIELDS(Canvas) {
  t.Name("Canvas").Field("sortingOrder", &Canvas::sortingOrder).Field("overrideSorting", &Canvas::overrideSorting);
}
KT_COMPONENT_FIELDS(CanvasGroup) {
  t.Name("CanvasGroup")
      .Field("alpha", &CanvasGroup::alpha)
      .Field("interactable", &CanvasGroup::interactable)
      .Field("blocksRaycasts", &CanvasGroup::blocksRaycasts)
      .Field("ignoreParentGroups", &CanvasGroup::ignoreParentGroups);
}

}  // namespace kt
