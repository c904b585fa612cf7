// Canvases and what acts on a whole subtree of them: the scaler that fits a
// root canvas to the screen, masks (clipping) and opacity groups.
#pragma once

#include "platform/engine/game_object.h"
#include "platform/engine/math.h"
#pragma GCC visibility push(default)

namespace kt {

class Canvas : public Component {
 public:
  enum class RenderMode { ScreenSpaceOverlay, ScreenSpaceCamera, WorldSpace };
  RenderMode renderMode = RenderMode::ScreenSpaceOverlay;
  int sortingOrder = 0;
  bool overrideSorting = false;
  // The root canvas above this one, or this one.
  Canvas* rootCanvas();
 protected:
  void Awake() override;
};

// Scales a root canvas for the screen: its rectangle measures the screen divided
// by the scale factor, and its scale is that factor.
class CanvasScaler : public Component {
 public:
  enum class ScaleMode { ConstantPixelSize, ScaleWithScreenSize };
  enum class ScreenMatchMode { MatchWidthOrHeight, Expand, Shrink };
  ScaleMode uiScaleMode = ScaleMode::ConstantPixelSize;
  float scaleFactor = 1;  // ConstantPixelSize
  Vector2 referenceResolution{800, 600};
  ScreenMatchMode screenMatchMode = ScreenMatchMode::MatchWidthOrHeight;
  float matchWidthOrHeight = 0;  // 0: width decides, 1: height decides
  float referencePixelsPerUnit = 100;
  // The factor for a screen of the given size.
  float ScaleFactorFor(float screen_width, float screen_height) const;

 protected:
  void OnEnable() override;
  void Update() override;
};

// Keeps its rect node on the screen's safe area (Screen::safeArea): the node's
// anchors follow the insets, so children anchored to its edges stay clear of a
// notch or rounded corners. Meant for a child of a root canvas (whose rectangle
// is the screen); the four flags pick which insets it honours.
class SafeArea : public Component {
 public:
  bool top = true, right = true, bottom = true, left = true;
  // Sets the anchors now (Update does it every frame).
  void Apply();

 protected:
  void OnEnable() override;
  void OnDisable() override;
  void Update() override { Apply(); }

 private:
  friend void ApplySafeAreas(Transform* root);
  static inline int enabled_count_ = 0;
};
// Applies every active SafeArea under `root` (ApplyCanvasScale does it too, so
// renderers and raycasts measure the area of the screen as it is now).
void ApplySafeAreas(Transform* root);

// Size a root rect node measures its anchors against: the screen, divided by the
// scale factor of a canvas scaler on it. Sets the root's scale to that factor.
Vector2 RootCanvasSize(const RectTransform* root);
// Brings a root canvas's scale up to date with the screen (renderers and
// raycasts call it before they measure).
void ApplyCanvasScale(Transform* root);
// Screen position (pixels, origin bottom-left) of a world point under `root`: the
// root canvas's rectangle sits with its bottom-left corner at the origin.
Vector2 RootScreenOffset(Transform* root);

// Clips what its children draw to its rectangle; the own graphic is drawn when
// showMaskGraphic.
class Mask : public Component {
 public:
  bool showMaskGraphic = true;
};
// Clips its children to its rectangle, without a graphic.
class RectMask2D : public Component {};

class CanvasGroup : public Component {
 public:
  float alpha = 1;
  bool interactable = true;
  bool blocksRaycasts = true;
  bool ignoreParentGroups = false;
};

// Product of the alphas of the opacity groups from this object up to the root
// (stopping at a group that ignores its parents).
float GroupAlpha(const GameObject* go);
bool GroupInteractable(const GameObject* go);
bool GroupBlocksRaycasts(const GameObject* go);

}  // namespace kt
#pragma GCC visibility pop
