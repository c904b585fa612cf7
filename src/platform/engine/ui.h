// UI widgets as data, with their events. There is no renderer in the engine; a
// widget holds what a renderer would draw (colours, pictures, texts) and raises
// the events its controls raise when the input module delivers pointer events.
//
// Widgets: Canvas, CanvasScaler (reference resolution and match), CanvasGroup
// (opacity group), Mask and RectMask2D (clipping), Graphic, Image (picture,
// colour, sliced, tiled and filled kinds), RawImage, Text, Selectable, Button, Toggle and ToggleGroup, Slider,
// Scrollbar, InputField, Dropdown, ScrollRect, Animator (records triggers,
// parameters and played states; no state machine).
//
// Value controls follow one rule: setting the value through its setter raises
// onValueChanged only when the stored value changes; the *WithoutNotify forms
// never raise it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/event.h"
#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/math.h"

namespace kt {

// Pixels of a picture, RGBA 8 bits per channel, rows from the top.
struct Texture2D {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  Color GetPixel(int x, int y) const;
  void SetPixel(int x, int y, Color c);
};

struct Sprite {
  std::string name;
  std::shared_ptr<Texture2D> texture;  // may be empty: a renderer finds the picture by name
  Rect rect{};                         // region of the texture, in pixels (empty: all of it)
  // 9-slice borders in texels: left, bottom, right, top.
  float border[4] = {0, 0, 0, 0};
  static std::shared_ptr<Sprite> Named(const std::string& name);
  static std::shared_ptr<Sprite> FromTexture(std::shared_ptr<Texture2D> texture);
};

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

class Graphic : public Component {
 public:
  Color color = Color::white();
  bool raycastTarget = true;
  void CrossFadeAlpha(float alpha, float duration, bool ignore_time_scale);
  RectTransform* rectTransform() const { return transform()->AsRect(); }
};

class Image : public Graphic {
 public:
  enum class Type { Simple, Sliced, Tiled, Filled };
  enum class FillMethod { Horizontal, Vertical, Radial90, Radial180, Radial360 };
  std::shared_ptr<Sprite> sprite;
  Type type = Type::Simple;
  FillMethod fillMethod = FillMethod::Horizontal;
  float fillAmount = 1;
  // Where the fill starts. Horizontal: 0 left, 1 right. Vertical: 0 bottom, 1 top.
  // Radial90: corner 0 bottom-left, 1 top-left, 2 top-right, 3 bottom-right.
  // Radial180: edge 0 bottom, 1 left, 2 top, 3 right. Radial360: 0 bottom,
  // 1 right, 2 top, 3 left.
  int fillOrigin = 0;
  bool fillClockwise = true;
  bool fillCenter = true;  // sliced: draw the middle part
  bool preserveAspect = false;
  float pixelsPerUnitMultiplier = 1;  // sliced and tiled: texels per canvas unit
  void SetNativeSize();
};

class RawImage : public Graphic {
 public:
  std::shared_ptr<Texture2D> texture;
};

enum class TextAnchor { UpperLeft, UpperCenter, UpperRight, MiddleLeft, MiddleCenter, MiddleRight, LowerLeft, LowerCenter, LowerRight };

enum class FontStyle { Normal, Bold, Italic, BoldAndItalic };
enum class HorizontalWrapMode { Wrap, Overflow };
enum class VerticalWrapMode { Truncate, Overflow };

class Text : public Graphic {
 public:
  std::string text;
  int fontSize = 14;
  // A font file in a loaded bundle ("fonts/DejaVuSans.ttf", extension optional),
  // or a system font's file name; empty: the system's default font.
  std::string font;
  FontStyle fontStyle = FontStyle::Normal;
  TextAnchor alignment = TextAnchor::UpperLeft;
  float lineSpacing = 1;
  HorizontalWrapMode horizontalOverflow = HorizontalWrapMode::Wrap;
  VerticalWrapMode verticalOverflow = VerticalWrapMode::Truncate;
  // Largest size in [min, max] at which the text fits its rectangle.
  bool resizeTextForBestFit = false;
  int resizeTextMinSize = 10;
  int resizeTextMaxSize = 40;
  bool supportRichText = true;  // tags are left out of what is drawn
};

// Base of interactive controls: tracks hover and press the way controls do.
class Selectable : public Component, public IPointerDownHandler, public IPointerUpHandler,
                   public IPointerEnterHandler, public IPointerExitHandler {
 public:
  bool interactable = true;
  Ref<Graphic> targetGraphic;
  bool IsInteractable() const;
  bool isPointerInside() const { return pointer_inside_; }
  bool isPointerDown() const { return pointer_down_; }
  void OnPointerDown(PointerEventData& e) override;
  void OnPointerUp(PointerEventData& e) override;
  void OnPointerEnter(PointerEventData& e) override;
  void OnPointerExit(PointerEventData& e) override;
  void Select();
  static Selectable* CurrentSelected();

 protected:
  void OnDisable() override;

 private:
  bool pointer_inside_ = false;
  bool pointer_down_ = false;
};

class Button : public Selectable, public IPointerClickHandler {
 public:
  Event<void()> onClick;
  void OnPointerClick(PointerEventData& e) override;
};

class ToggleGroup;

class Toggle : public Selectable, public IPointerClickHandler {
 public:
  Event<void(bool)> onValueChanged;
  Ref<Graphic> graphic;  // the check mark
  bool isOn() const { return is_on_; }
  void SetIsOn(bool on);
  void SetIsOnWithoutNotify(bool on);
  ToggleGroup* group() const { return group_.get(); }
  void SetGroup(ToggleGroup* group);
  void OnPointerClick(PointerEventData& e) override;

 protected:
  void OnDestroy() override;

 private:
  friend class ToggleGroup;
  void Set(bool on, bool notify);
  bool is_on_ = false;
  Ref<ToggleGroup> group_;
};

class ToggleGroup : public Component {
 public:
  bool allowSwitchOff = false;
  void RegisterToggle(Toggle* t);
  void UnregisterToggle(Toggle* t);
  void NotifyToggleOn(Toggle* t, bool notify = true);
  bool AnyTogglesOn() const;
  std::vector<Toggle*> ActiveToggles() const;
  void SetAllTogglesOff(bool notify = true);
  const std::vector<Ref<Toggle>>& toggles() const { return toggles_; }

 private:
  std::vector<Ref<Toggle>> toggles_;
};

class Slider : public Selectable {
 public:
  enum class Direction { LeftToRight, RightToLeft, BottomToTop, TopToBottom };
  Event<void(float)> onValueChanged;
  Direction direction = Direction::LeftToRight;
  bool wholeNumbers = false;
  // The bar's fill, stretched from the start to the value along the direction,
  // and the handle, placed at the value (both optional).
  Ref<RectTransform> fillRect;
  Ref<RectTransform> handleRect;
  void UpdateVisuals();
  float minValue() const { return min_; }
  float maxValue() const { return max_; }
  void SetMinValue(float v);
  void SetMaxValue(float v);
  float value() const { return value_; }
  void SetValue(float v);
  void SetValueWithoutNotify(float v);
  float normalizedValue() const;
  void SetNormalizedValue(float v);

 private:
  void Set(float v, bool notify);
  float Clamp(float v) const;
  float min_ = 0, max_ = 1, value_ = 0;
};

class Scrollbar : public Selectable {
 public:
  Event<void(float)> onValueChanged;
  float size = 0.2f;
  int numberOfSteps = 0;
  float value() const { return value_; }
  void SetValue(float v);
  void SetValueWithoutNotify(float v);

 private:
  float value_ = 0;
};

class InputField : public Selectable, public IPointerClickHandler {
 public:
  enum class ContentType { Standard, Autocorrected, IntegerNumber, DecimalNumber, Alphanumeric, Name, EmailAddress, Password, Pin };
  Event<void(const std::string&)> onValueChanged;
  Event<void(const std::string&)> onEndEdit;
  Event<void(const std::string&)> onSubmit;
  ContentType contentType = ContentType::Standard;
  int characterLimit = 0;  // 0: none
  bool readOnly = false;
  Ref<Text> textComponent;
  Ref<Graphic> placeholder;
  const std::string& text() const { return text_; }
  void SetText(const std::string& t);
  void SetTextWithoutNotify(const std::string& t);
  bool isFocused() const { return focused_; }
  void ActivateInputField();
  void DeactivateInputField();
  // What a keyboard does: append typed text to the focused field, and end the edit
  // (Return submits, then ends).
  void Type(const std::string& typed);
  void Submit();
  void OnPointerClick(PointerEventData& e) override;

 private:
  std::string Filter(const std::string& t) const;
  std::string text_;
  bool focused_ = false;
};

class Dropdown : public Selectable, public IPointerClickHandler {
 public:
  struct OptionData {
    std::string text;
    std::shared_ptr<Sprite> image;
  };
  Event<void(int)> onValueChanged;
  std::vector<OptionData> options;
  Ref<Text> captionText;
  Ref<Image> captionImage;
  int value() const { return value_; }
  void SetValue(int v);
  void SetValueWithoutNotify(int v);
  void RefreshShownValue();
  void AddOptions(const std::vector<std::string>& texts);
  void ClearOptions();
  bool IsExpanded() const { return expanded_; }
  void Show() { expanded_ = true; }
  void Hide() { expanded_ = false; }
  void OnPointerClick(PointerEventData& e) override;

 private:
  int value_ = 0;
  bool expanded_ = false;
};

class ScrollRect : public Component, public IBeginDragHandler, public IDragHandler, public IEndDragHandler, public IScrollHandler {
 public:
  Ref<RectTransform> content;
  Ref<RectTransform> viewport;  // the node itself when empty
  bool horizontal = true;
  bool vertical = true;
  float scrollSensitivity = 1;
  Event<void(Vector2)> onValueChanged;
  // 0..1 on each axis: 0 = left / bottom, 1 = right / top.
  Vector2 normalizedPosition() const;
  void SetNormalizedPosition(Vector2 p);
  float horizontalNormalizedPosition() const { return normalizedPosition().x; }
  float verticalNormalizedPosition() const { return normalizedPosition().y; }
  void SetHorizontalNormalizedPosition(float v);
  void SetVerticalNormalizedPosition(float v);
  Vector2 velocity{};
  void StopMovement() { velocity = {}; }
  void OnBeginDrag(PointerEventData& e) override;
  void OnDrag(PointerEventData& e) override;
  void OnEndDrag(PointerEventData& e) override;
  void OnScroll(PointerEventData& e) override;
  RectTransform* viewRect() const;

 private:
  void MoveContent(Vector2 delta);
  bool dragging_ = false;
};

class Animator : public Component {
 public:
  float speed = 1;
  void SetTrigger(const std::string& name);
  void ResetTrigger(const std::string& name);
  bool GetTriggerSet(const std::string& name) const;
  void SetBool(const std::string& name, bool v) { bools_[name] = v; }
  bool GetBool(const std::string& name) const;
  void SetFloat(const std::string& name, float v) { floats_[name] = v; }
  float GetFloat(const std::string& name) const;
  void SetInteger(const std::string& name, int v) { ints_[name] = v; }
  int GetInteger(const std::string& name) const;
  // Starts a state (by name) at a normalised time (0 when not given).
  void Play(const std::string& state, int layer = -1, float normalized_time = 0);
  const std::string& currentState() const { return state_; }
  float currentNormalizedTime() const { return state_time_; }
  // Every trigger ever set, in order (what a test or a renderer reads).
  const std::vector<std::string>& triggerHistory() const { return trigger_history_; }
  const std::vector<std::string>& playHistory() const { return play_history_; }

 private:
  std::map<std::string, bool> triggers_;
  std::map<std::string, bool> bools_;
  std::map<std::string, float> floats_;
  std::map<std::string, int> ints_;
  std::string state_;
  float state_time_ = 0;
  std::vector<std::string> trigger_history_;
  std::vector<std::string> play_history_;
};

}  // namespace kt
