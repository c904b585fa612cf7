/*
 * Runs UI controls as plain state, with nothing drawn: pointer handlers and setters change a
 * value, update the linked labels or rectangles and raise events. Setters that notify return early
 * when the value is unchanged, and the WithoutNotify forms store it silently. Canvas scale and
 * CanvasGroup effects are worked out by walking up the parents at the time of the call, so they
 * follow changes in the tree. The last part registers enum spellings and component fields, through
 * which scene documents fill these components, partly by direct member writes and partly through
 * the setters.
 */
#include "platform/engine/ui.h"

#include <algorithm>
#include <cmath>

#include "platform/engine/application.h"
#include "platform/engine/log.h"

namespace kt {

// ---------------------------------------------------------------- pictures

Color Texture2D::GetPixel(int x, int y) const {
  // Reading outside the picture gives the clear colour, so a caller may sample past the edges.
  if (x < 0 || y < 0 || x >= width || y >= height) return Color::clear();
  // Pixels lie row by row, four bytes each: (3, 2) in a picture 10 wide starts at (2 * 10 + 3) * 4
  // = 92. The cast comes before the multiplication to keep it out of int range limits. rgba must
  // hold width * height * 4 bytes.
  const std::uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

void Texture2D::SetPixel(int x, int y, Color c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  std::uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  // Clamped first, so values outside 0 to 1 cannot wrap in a byte. 0.5 becomes 127.5 and is stored
  // as 128, so it reads back as about 0.502.
  auto b = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  p[0] = b(c.r);
  p[1] = b(c.g);
  p[2] = b(c.b);
  p[3] = b(c.a);
}

std::shared_ptr<Sprite> Sprite::Named(const std::string& name) {
  auto s = std::make_shared<Sprite>();
  s->name = name;
  return s;
}

std::shared_ptr<Sprite> Sprite::FromTexture(std::shared_ptr<Texture2D> texture) {
  auto s = std::make_shared<Sprite>();
  s->name = texture ? texture->name : std::string();
  if (texture) s->rect = Rect{0, 0, static_cast<float>(texture->width), static_cast<float>(texture->height)};
  // Moved last, because the name and size above are read through the same pointer. A null texture
  // leaves an unnamed sprite with its default rect.
  s->texture = std::move(texture);
  return s;
}

// ---------------------------------------------------------------- canvas and groups

void Canvas::Awake() {
  // Canvases lay out rectangles; make sure the node is one.
  gameObject()->AddComponent<RectTransform>();
}

// Keeps overwriting the result on the way up, so the outermost canvas wins, not the nearest. A
// canvas with none above it returns itself.
Canvas* Canvas::rootCanvas() {
  Canvas* root = this;
  for (Transform* t = transform()->parent(); t; t = t->parent())
    if (auto* c = t->gameObject()->GetComponent<Canvas>()) root = c;
  return root;
}

// ---------------------------------------------------------------- canvas scaler

float CanvasScaler::ScaleFactorFor(float sw, float sh) const {
  // A factor of zero or less becomes 1, because RootCanvasSize() divides by the result.
  if (uiScaleMode == ScaleMode::ConstantPixelSize) return scaleFactor > 0 ? scaleFactor : 1;
  const float rw = referenceResolution.x, rh = referenceResolution.y;
  // Sizes of zero or less would break the divisions and logarithms below.
  if (rw <= 0 || rh <= 0 || sw <= 0 || sh <= 0) return 1;
  switch (screenMatchMode) {
    // For a reference of 800x600 on a 1600x900 screen the ratios are 2 and 1.5. Expand takes 1.5,
    // so the canvas is about 1067x600 and covers the reference.
    case ScreenMatchMode::Expand: return std::min(sw / rw, sh / rh);
    // With the same sizes this takes 2, so the canvas is 800x450 and fits within the reference.
    case ScreenMatchMode::Shrink: return std::max(sw / rw, sh / rh);
    case ScreenMatchMode::MatchWidthOrHeight:
      break;
  }
  // Blending in log space keeps a match of 0.5 neutral between the two ratios.
  const float lw = std::log2(sw / rw), lh = std::log2(sh / rh);
  // Ratios 2 and 0.5 have logarithms 1 and -1; a match of 0.5 gives 0 and so a factor of 1, where
  // a plain average would give 1.25. Match 0 follows the width and 1 the height.
  return std::exp2(lw + (lh - lw) * mathf::Clamp01(matchWidthOrHeight));
}

// Scales the root as soon as the component is enabled, without waiting for the first Update().
void CanvasScaler::OnEnable() { ApplyCanvasScale(transform()->root()); }
// Repeated on each update, since the screen size and the scaler's fields can change at any time.
void CanvasScaler::Update() { ApplyCanvasScale(transform()->root()); }

namespace {
float RootScaleFactor(const Transform* root) {
  const CanvasScaler* scaler = root->gameObject()->GetComponent<CanvasScaler>();
  // No scaler, or a disabled one, means one canvas unit per screen pixel.
  if (!scaler || !scaler->enabled()) return 1;
  return scaler->ScaleFactorFor(static_cast<float>(Screen::Width()), static_cast<float>(Screen::Height()));
}
}  // namespace

// The counterpart of ApplyCanvasScale(): a 1600 pixel screen at factor 2 is laid out as 800 units,
// and the root's local scale of 2 brings it back to 1600.
Vector2 RootCanvasSize(const RectTransform* root) {
  const float f = RootScaleFactor(root);
  return {Screen::Width() / f, Screen::Height() / f};
}

void ApplyCanvasScale(Transform* root) {
  // A node below the root is left alone, as its scale already includes the root's through the
  // parent chain.
  if (!root || root->parent()) return;
  const CanvasScaler* scaler = root->gameObject()->GetComponent<CanvasScaler>();
  // Without an enabled scaler the root keeps whatever scale it has.
  if (!scaler || !scaler->enabled()) return;
  const float f = RootScaleFactor(root);
  root->SetLocalScale({f, f, 1});
}

// Gives what to add to a world point so that the root's bottom-left corner lands on the origin. An
// unscaled 800x600 root with a centred pivot at position 0 has that corner at (-400, -300), so the
// offset is (400, 300).
Vector2 RootScreenOffset(Transform* root) {
  RectTransform* rr = root ? root->AsRect() : nullptr;
  if (!rr) return {0, 0};
  Rect rc = rr->rect();
  Vector3 bl = rr->TransformPoint({rc.x, rc.y, 0});
  return {-bl.x, -bl.y};
}

// Multiplies the alphas of enabled groups from the object upwards: 0.5 inside 0.5 gives 0.25.
float GroupAlpha(const GameObject* go) {
  float a = 1;
  for (const Transform* t = go->transform(); t; t = t->parent()) {
    for (auto* g : t->gameObject()->GetComponents<CanvasGroup>()) {
      if (!g->enabled()) continue;
      a *= g->alpha;
      // Checked after the multiplication, so a group that ignores its parents still applies its
      // own alpha.
      if (g->ignoreParentGroups) return a;
    }
  }
  return a;
}

// One enabled group that is not interactable blocks the whole subtree, unless a group nearer to
// the object cuts the walk short with ignoreParentGroups.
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

// Same walk as GroupInteractable(), applied to blocksRaycasts; with no groups above, the object
// does block.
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

void Graphic::CrossFadeAlpha(float alpha, float, bool) {
  // No renderer: the fade lands at once.
  color.a = alpha;
}

void Image::SetNativeSize() {
  if (!sprite || !rectTransform()) return;
  rectTransform()->sizeDelta = sprite->rect.size();
}

// ---------------------------------------------------------------- selectables

namespace {
// A single selection shared by all controls. Input keeps the selected object separately, and
// CurrentSelected() compares the two.
Ref<Selectable> g_selected;
}

bool Selectable::IsInteractable() const { return interactable && GroupInteractable(gameObject()); }

void Selectable::OnPointerDown(PointerEventData& e) {
  if (e.button != PointerButton::Left) return;
  // The press is recorded even on a control that cannot be used; selecting it needs
  // IsInteractable().
  pointer_down_ = true;
  if (IsInteractable()) Select();
}
void Selectable::OnPointerUp(PointerEventData& e) {
  if (e.button == PointerButton::Left) pointer_down_ = false;
}
void Selectable::OnPointerEnter(PointerEventData&) { pointer_inside_ = true; }
void Selectable::OnPointerExit(PointerEventData&) { pointer_inside_ = false; }
// Both records must be set together, or CurrentSelected() finds them in disagreement and returns
// null.
void Selectable::Select() {
  g_selected = this;
  Input::SetSelected(gameObject());
}
Selectable* Selectable::CurrentSelected() {
  // The selection may have moved to an object without a control.
  Selectable* s = g_selected.get();
  return s && Input::Selected() == s->gameObject() ? s : nullptr;
}

// Resets the pointer state, so a control enabled again later does not start out pressed or
// hovered.
void Selectable::OnDisable() {
  pointer_down_ = false;
  pointer_inside_ = false;
}

void Button::OnPointerClick(PointerEventData& e) {
  // Tested at the click itself, because the control may have been disabled between press and
  // release.
  if (e.button != PointerButton::Left || !isActiveAndEnabled() || !IsInteractable()) return;
  onClick.Raise();
}

// Toggle

void Toggle::Set(bool on, bool notify) {
  if (is_on_ == on) return;
  // In a group that forbids switching off, the last toggle on stays on.
  ToggleGroup* g = group_.get();
  // The rule holds just for an active, enabled toggle; one that is inactive can be switched off
  // freely.
  if (!on && g && !g->allowSwitchOff && isActiveAndEnabled()) {
    auto active = g->ActiveToggles();
    if (active.size() == 1 && active.front() == this) return;
  }
  is_on_ = on;
  if (graphic) graphic->color.a = on ? 1.0f : 0.0f;
  // The others are switched off before this toggle raises its own event. If A is on and B is
  // clicked, A reports false first, then B reports true.
  if (on && g) g->NotifyToggleOn(this, notify);
  // Passes the current state rather than the argument, since a handler run for another toggle may
  // have changed it.
  if (notify) onValueChanged.Raise(is_on_);
}

void Toggle::SetIsOn(bool on) { Set(on, true); }
void Toggle::SetIsOnWithoutNotify(bool on) { Set(on, false); }

void Toggle::SetGroup(ToggleGroup* group) {
  // Leaves the old group first, so that a toggle is not listed in two groups.
  if (ToggleGroup* old = group_.get()) old->UnregisterToggle(this);
  group_ = group;
  if (group) {
    group->RegisterToggle(this);
    // A toggle that joins while on wins over the group's other toggles, which go off without
    // events.
    if (is_on_) group->NotifyToggleOn(this, false);
  }
}

void Toggle::OnPointerClick(PointerEventData& e) {
  if (e.button != PointerButton::Left || !isActiveAndEnabled() || !IsInteractable()) return;
  SetIsOn(!is_on_);
}

void Toggle::OnDestroy() {
  if (ToggleGroup* g = group_.get()) g->UnregisterToggle(this);
}

void ToggleGroup::RegisterToggle(Toggle* t) {
  // Registering twice must not add a second entry, or ActiveToggles() would count the toggle twice
  // and the last-one-on check in Set() would fail.
  for (auto& r : toggles_)
    if (r.get() == t) return;
  toggles_.push_back(t);
}

// Also drops entries whose toggle no longer exists.
void ToggleGroup::UnregisterToggle(Toggle* t) {
  toggles_.erase(std::remove_if(toggles_.begin(), toggles_.end(), [t](const Ref<Toggle>& r) { return !r || r.get() == t; }),
                 toggles_.end());
}

void ToggleGroup::NotifyToggleOn(Toggle* on, bool notify) {
  // Works on a copy, because a handler raised below may add or remove toggles of this group.
  auto list = toggles_;
  for (auto& r : list) {
    Toggle* t = r.get();
    if (!t || t == on || !t->is_on_) continue;
    // Written directly and not through Set(), so the group's rule on switching off is not
    // consulted for the toggles being replaced.
    t->is_on_ = false;
    if (t->graphic) t->graphic->color.a = 0;
    if (notify) t->onValueChanged.Raise(false);
  }
}

bool ToggleGroup::AnyTogglesOn() const {
  return std::any_of(toggles_.begin(), toggles_.end(), [](const Ref<Toggle>& r) { return r && r->isOn(); });
}

// Lists the toggles that are on in the order they registered, whether or not they are enabled.
std::vector<Toggle*> ToggleGroup::ActiveToggles() const {
  std::vector<Toggle*> out;
  for (auto& r : toggles_)
    if (r && r->isOn()) out.push_back(r.get());
  return out;
}

void ToggleGroup::SetAllTogglesOff(bool notify) {
  bool old = allowSwitchOff;
  // Lifted for the loop, as Set() would otherwise refuse to switch off the last toggle. The former
  // value is put back at the end.
  allowSwitchOff = true;
  auto list = toggles_;
  for (auto& r : list)
    if (Toggle* t = r.get()) {
      if (notify) {
        t->SetIsOn(false);
      } else {
        t->SetIsOnWithoutNotify(false);
      }
    }
  allowSwitchOff = old;
}

// Slider

float Slider::Clamp(float v) const {
  // std::clamp needs its bounds in order, and min_ may be the larger: with min 10 and max 0 the
  // value is held between 0 and 10.
  v = std::clamp(v, std::min(min_, max_), std::max(min_, max_));
  if (wholeNumbers) v = std::round(v);
  return v;
}

// Places the fill and the handle through their anchors, so they keep their share when the parent
// is resized. At 0.25 from right to left, the fill spans 0.75 to 1 and the handle sits at 0.75.
void Slider::UpdateVisuals() {
  const float n = mathf::Clamp01(normalizedValue());
  const bool vertical = direction == Direction::BottomToTop || direction == Direction::TopToBottom;
  const bool reversed = direction == Direction::RightToLeft || direction == Direction::TopToBottom;
  const int axis = vertical ? 1 : 0;
  // Writes one component, leaving the anchors across the slider's direction as they are.
  auto set = [axis](Vector2& v, float x) { (axis == 0 ? v.x : v.y) = x; };
  if (RectTransform* f = fillRect.get()) {
    set(f->anchorMin, reversed ? 1 - n : 0);
    set(f->anchorMax, reversed ? 1 : n);
  }
  if (RectTransform* h = handleRect.get()) {
    set(h->anchorMin, reversed ? 1 - n : n);
    set(h->anchorMax, reversed ? 1 - n : n);
  }
}

void Slider::Set(float v, bool notify) {
  float c = Clamp(v);
  if (c == value_) return;
  value_ = c;
  // Done before the event, so handlers see rectangles that match the new value.
  UpdateVisuals();
  if (notify) onValueChanged.Raise(value_);
}

void Slider::SetValue(float v) { Set(v, true); }
void Slider::SetValueWithoutNotify(float v) { Set(v, false); }
void Slider::SetMinValue(float v) {
  min_ = v;
  // Clamps the present value to the new range: with value 2, raising the minimum to 5 makes it 5
  // and raises the event.
  Set(value_, true);
}
void Slider::SetMaxValue(float v) {
  max_ = v;
  Set(value_, true);
}
// Equal bounds would divide by zero and count as 0.
float Slider::normalizedValue() const { return max_ == min_ ? 0 : (value_ - min_) / (max_ - min_); }
// With bounds 10 and 20, 0.3 gives 13.
void Slider::SetNormalizedValue(float v) { SetValue(min_ + (max_ - min_) * mathf::Clamp01(v)); }

// Scrollbar

void Scrollbar::SetValue(float v) {
  float c = mathf::Clamp01(v);
  // Snaps to evenly spaced stops: with 5 steps, 0.6 * 4 = 2.4 rounds to 2, which is 0.5. One step
  // or fewer means no snapping and avoids dividing by zero.
  if (numberOfSteps > 1) c = std::round(c * (numberOfSteps - 1)) / (numberOfSteps - 1);
  if (c == value_) return;
  value_ = c;
  onValueChanged.Raise(value_);
}
void Scrollbar::SetValueWithoutNotify(float v) { value_ = mathf::Clamp01(v); }

// InputField

std::string InputField::Filter(const std::string& t) const {
  std::string out;
  for (char ch : t) {
    // The character tests need a non-negative value, and a plain char above 127 may be negative.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (contentType) {
      case ContentType::IntegerNumber:
        // A minus is kept just as the first character of the result, not of the input: "a-5" gives
        // "-5".
        if (!(std::isdigit(c) || (ch == '-' && out.empty()))) continue;
        break;
      case ContentType::DecimalNumber:
        if (!(std::isdigit(c) || ch == '.' || (ch == '-' && out.empty()))) continue;
        break;
      case ContentType::Pin:
        if (!std::isdigit(c)) continue;
        break;
      case ContentType::Alphanumeric:
        if (!std::isalnum(c)) continue;
        break;
      default:
        break;
    }
    out.push_back(ch);
  }
  // The limit counts what is left after filtering: for a Pin, "1a2b3c4" with limit 3 gives "123".
  // Zero or less means no limit.
  if (characterLimit > 0 && static_cast<int>(out.size()) > characterLimit) out.resize(characterLimit);
  return out;
}

void InputField::SetText(const std::string& t) {
  std::string v = Filter(t);
  // Compared after filtering, so typing a rejected character raises no event.
  if (v == text_) return;
  text_ = v;
  // The label is updated first, so handlers of onValueChanged find it in step with text_.
  if (textComponent) textComponent->text = text_;
  onValueChanged.Raise(text_);
}

void InputField::SetTextWithoutNotify(const std::string& t) {
  text_ = Filter(t);
  if (textComponent) textComponent->text = text_;
}

void InputField::ActivateInputField() {
  // A read-only field cannot take focus, and so Type() has no effect on it.
  if (!IsInteractable() || readOnly) return;
  focused_ = true;
}

void InputField::DeactivateInputField() {
  // Lets onEndEdit be raised once for each time the field held focus.
  if (!focused_) return;
  // Cleared before the event, so a handler that deactivates the field again does not raise it a
  // second time.
  focused_ = false;
  onEndEdit.Raise(text_);
}

void InputField::Type(const std::string& typed) {
  if (!focused_) ActivateInputField();
  // Activation may have been refused, so focus is tested again before the text changes.
  if (!focused_) return;
  SetText(text_ + typed);
}

// onSubmit comes before onEndEdit. It is raised without focus too, while onEndEdit needs it.
void InputField::Submit() {
  onSubmit.Raise(text_);
  DeactivateInputField();
}

void InputField::OnPointerClick(PointerEventData& e) {
  if (e.button == PointerButton::Left) ActivateInputField();
}

// Dropdown

void Dropdown::SetValue(int v) {
  // With three options, 7 becomes 2 and -1 becomes 0. An empty list has no valid index and falls
  // back to 0.
  int c = options.empty() ? 0 : std::clamp(v, 0, static_cast<int>(options.size()) - 1);
  if (c == value_) return;
  value_ = c;
  RefreshShownValue();
  onValueChanged.Raise(value_);
}

void Dropdown::SetValueWithoutNotify(int v) {
  value_ = options.empty() ? 0 : std::clamp(v, 0, static_cast<int>(options.size()) - 1);
  RefreshShownValue();
}

void Dropdown::RefreshShownValue() {
  // With no option to show, the caption keeps its former text and picture.
  if (value_ < 0 || value_ >= static_cast<int>(options.size())) return;
  if (captionText) captionText->text = options[value_].text;
  if (captionImage) captionImage->sprite = options[value_].image;
}

void Dropdown::AddOptions(const std::vector<std::string>& texts) {
  for (auto& t : texts) options.push_back({t, nullptr});
  // The first options added to an empty list make index 0 valid, so the caption has to be filled
  // now.
  RefreshShownValue();
}

void Dropdown::ClearOptions() {
  options.clear();
  value_ = 0;
}

void Dropdown::OnPointerClick(PointerEventData& e) {
  // A click on the open list closes it again.
  if (e.button == PointerButton::Left && IsInteractable()) expanded_ = !expanded_;
}

// ScrollRect

RectTransform* ScrollRect::viewRect() const {
  if (viewport) return viewport.get();
  // Without a separate viewport the scroll area's own rectangle is the visible part.
  return transform()->AsRect();
}

Vector2 ScrollRect::normalizedPosition() const {
  RectTransform* c = content.get();
  RectTransform* v = viewRect();
  if (!c || !v) return {0, 0};
  Vector2 cs = c->rect().size();
  Vector2 vs = v->rect().size();
  auto axis = [&](int i) {
    // Content 1000 wide in a view of 400 hides 600. anchoredPosition.x of -150 then gives 0.25,
    // while a y of 150 with the same sizes gives 0.75.
    float hidden = (i == 0 ? cs.x - vs.x : cs.y - vs.y);
    // Content that fits has nowhere to scroll; returning 0 also avoids dividing by zero.
    if (hidden <= 0) return 0.0f;
    float pos = i == 0 ? -c->anchoredPosition.x : c->anchoredPosition.y;
    // Horizontal: 0 at the left edge; vertical: 1 at the top edge.
    return i == 0 ? pos / hidden : 1 - pos / hidden;
  };
  return {axis(0), axis(1)};
}

void ScrollRect::SetNormalizedPosition(Vector2 p) {
  RectTransform* c = content.get();
  RectTransform* v = viewRect();
  if (!c || !v) return;
  Vector2 cs = c->rect().size();
  Vector2 vs = v->rect().size();
  Vector2 old = normalizedPosition();
  // Held at zero for content smaller than the view, which then rests at position 0.
  float hx = std::max(0.0f, cs.x - vs.x), hy = std::max(0.0f, cs.y - vs.y);
  if (horizontal) c->anchoredPosition.x = -mathf::Clamp01(p.x) * hx;
  if (vertical) c->anchoredPosition.y = (1 - mathf::Clamp01(p.y)) * hy;
  // Read back and not taken from p, since a locked axis or content that fits may have left the
  // position as it was.
  Vector2 now = normalizedPosition();
  if (!(now == old)) onValueChanged.Raise(now);
}

// Passes the other axis its present value, so that it stays in place.
void ScrollRect::SetHorizontalNormalizedPosition(float v) { SetNormalizedPosition({v, verticalNormalizedPosition()}); }
void ScrollRect::SetVerticalNormalizedPosition(float v) { SetNormalizedPosition({horizontalNormalizedPosition(), v}); }

void ScrollRect::MoveContent(Vector2 delta) {
  RectTransform* c = content.get();
  if (!c) return;
  Vector2 old = normalizedPosition();
  if (horizontal) c->anchoredPosition.x += delta.x;
  if (vertical) c->anchoredPosition.y += delta.y;
  // Keep the content inside the viewport (no elastic overshoot without a renderer).
  Vector2 p = normalizedPosition();
  // Writing the clamped position back undoes an overshoot: with 600 hidden, moving from -550 by
  // -100 gives -650, or about 1.08, which returns to -600.
  SetNormalizedPosition({mathf::Clamp01(p.x), mathf::Clamp01(p.y)});
  Vector2 now = normalizedPosition();
  if (!(now == old)) onValueChanged.Raise(now);
}

void ScrollRect::OnBeginDrag(PointerEventData& e) {
  if (e.button == PointerButton::Left) dragging_ = true;
}
void ScrollRect::OnDrag(PointerEventData& e) {
  // Drags that did not begin with the left button are ignored.
  if (dragging_) MoveContent(e.delta);
}
void ScrollRect::OnEndDrag(PointerEventData&) { dragging_ = false; }
void ScrollRect::OnScroll(PointerEventData& e) {
  // Negated so that a positive y wheel step lowers anchoredPosition.y, which moves the view
  // towards the top.
  MoveContent({-e.scrollDelta.x * scrollSensitivity, -e.scrollDelta.y * scrollSensitivity});
}

// Animator

void Animator::SetTrigger(const std::string& name) {
  triggers_[name] = true;
  // The history keeps each trigger set, repeats included, and ResetTrigger() does not remove
  // entries from it.
  trigger_history_.push_back(name);
}
void Animator::ResetTrigger(const std::string& name) { triggers_[name] = false; }
bool Animator::GetTriggerSet(const std::string& name) const {
  // Looks up with find(), so asking for an unknown name reads false without adding it.
  auto it = triggers_.find(name);
  return it != triggers_.end() && it->second;
}
bool Animator::GetBool(const std::string& name) const {
  auto it = bools_.find(name);
  return it != bools_.end() && it->second;
}
float Animator::GetFloat(const std::string& name) const {
  auto it = floats_.find(name);
  return it == floats_.end() ? 0.0f : it->second;
}
int Animator::GetInteger(const std::string& name) const {
  auto it = ints_.find(name);
  return it == ints_.end() ? 0 : it->second;
}
// Records the requested state and start time, and runs no animation. The unnamed argument is
// ignored.
void Animator::Play(const std::string& state, int, float normalized_time) {
  state_ = state;
  state_time_ = normalized_time;
  play_history_.push_back(state);
}

// ---------------------------------------------------------------- scene data

template <>
struct EnumNames<Image::Type> {
  // The strings are the spellings used in scene documents. The map is built on first use and lives
  // until the program ends, so the returned pointer stays valid.
  static const std::map<std::string, Image::Type>* Get() {
    static const std::map<std::string, Image::Type> m{{"Simple", Image::Type::Simple}, {"Sliced", Image::Type::Sliced},
                                                      {"Tiled", Image::Type::Tiled}, {"Filled", Image::Type::Filled}};
    return &m;
  }
};

template <>
struct EnumNames<Image::FillMethod> {
  static const std::map<std::string, Image::FillMethod>* Get() {
    static const std::map<std::string, Image::FillMethod> m{{"Horizontal", Image::FillMethod::Horizontal},
                                                            {"Vertical", Image::FillMethod::Vertical},
                                                            {"Radial90", Image::FillMethod::Radial90},
                                                            {"Radial180", Image::FillMethod::Radial180},
                                                            {"Radial360", Image::FillMethod::Radial360}};
    return &m;
  }
};
template <>
struct EnumNames<TextAnchor> {
  static const std::map<std::string, TextAnchor>* Get() {
    static const std::map<std::string, TextAnchor> m{
        {"UpperLeft", TextAnchor::UpperLeft},     {"UpperCenter", TextAnchor::UpperCenter},
        {"UpperRight", TextAnchor::UpperRight},   {"MiddleLeft", TextAnchor::MiddleLeft},
        {"MiddleCenter", TextAnchor::MiddleCenter}, {"MiddleRight", TextAnchor::MiddleRight},
        {"LowerLeft", TextAnchor::LowerLeft},     {"LowerCenter", TextAnchor::LowerCenter},
        {"LowerRight", TextAnchor::LowerRight}};
    return &m;
  }
};
template <>
struct EnumNames<FontStyle> {
  static const std::map<std::string, FontStyle>* Get() {
    static const std::map<std::string, FontStyle> m{{"Normal", FontStyle::Normal}, {"Bold", FontStyle::Bold},
                                                    {"Italic", FontStyle::Italic},
                                                    {"BoldAndItalic", FontStyle::BoldAndItalic}};
    return &m;
  }
};
template <>
struct EnumNames<HorizontalWrapMode> {
  static const std::map<std::string, HorizontalWrapMode>* Get() {
    static const std::map<std::string, HorizontalWrapMode> m{{"Wrap", HorizontalWrapMode::Wrap},
                                                             {"Overflow", HorizontalWrapMode::Overflow}};
    return &m;
  }
};
template <>
struct EnumNames<VerticalWrapMode> {
  static const std::map<std::string, VerticalWrapMode>* Get() {
    static const std::map<std::string, VerticalWrapMode> m{{"Truncate", VerticalWrapMode::Truncate},
                                                           {"Overflow", VerticalWrapMode::Overflow}};
    return &m;
  }
};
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

// A sprite is a picture's name, or {"name", "rect": [x, y, w, h], "border": [l, b, r, t]}.
static std::shared_ptr<Sprite> ReadSprite(const nlohmann::json& j) {
  // A null in the document clears the sprite and is not an error.
  if (j.is_null()) return nullptr;
  if (j.is_string()) return Sprite::Named(j.get<std::string>());
  if (!j.is_object() || !j.contains("name")) throw FormatError("a sprite is a name or an object with a \"name\"");
  auto s = Sprite::Named(j.at("name").get<std::string>());
  if (auto it = j.find("rect"); it != j.end()) {
    // The length is checked before the elements are read by index.
    if (!it->is_array() || it->size() != 4) throw FormatError("a sprite's \"rect\" is [x, y, width, height]");
    s->rect = Rect{(*it)[0].get<float>(), (*it)[1].get<float>(), (*it)[2].get<float>(), (*it)[3].get<float>()};
  }
  if (auto it = j.find("border"); it != j.end()) {
    if (!it->is_array() || it->size() != 4) throw FormatError("a sprite's \"border\" is [left, bottom, right, top]");
    for (int i = 0; i < 4; ++i) s->border[i] = (*it)[i].get<float>();
  }
  return s;
}

// Each name given here is a key in scene documents, so renaming one breaks existing documents.
// Field() names a member directly, while Custom() runs a function where a plain write is not
// enough.
KT_COMPONENT_FIELDS(CanvasScaler) {
  t.Name("CanvasScaler")
      .Field("uiScaleMode", &CanvasScaler::uiScaleMode)
      .Field("scaleFactor", &CanvasScaler::scaleFactor)
      .Field("referenceResolution", &CanvasScaler::referenceResolution)
      .Field("screenMatchMode", &CanvasScaler::screenMatchMode)
      .Field("matchWidthOrHeight", &CanvasScaler::matchWidthOrHeight)
      .Field("referencePixelsPerUnit", &CanvasScaler::referencePixelsPerUnit);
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
KT_COMPONENT_FIELDS(Image) {
  t.Name("Image")
      .Field("color", &Image::color)
      .Field("raycastTarget", &Image::raycastTarget)
      .Field("type", &Image::type)
      .Field("fillMethod", &Image::fillMethod)
      .Field("fillAmount", &Image::fillAmount)
      .Field("fillOrigin", &Image::fillOrigin)
      .Field("fillClockwise", &Image::fillClockwise)
      .Field("fillCenter", &Image::fillCenter)
      .Field("preserveAspect", &Image::preserveAspect)
      .Field("pixelsPerUnitMultiplier", &Image::pixelsPerUnitMultiplier)
      .Custom("sprite", [](Image& i, const nlohmann::json& j, const RefResolver&) { i.sprite = ReadSprite(j); });
}
KT_COMPONENT_FIELDS(RawImage) {
  t.Name("RawImage").Field("color", &RawImage::color).Field("raycastTarget", &RawImage::raycastTarget);
}
KT_COMPONENT_FIELDS(Text) {
  t.Name("Text")
      .Field("text", &Text::text)
      .Field("color", &Text::color)
      .Field("fontSize", &Text::fontSize)
      .Field("font", &Text::font)
      .Field("fontStyle", &Text::fontStyle)
      .Field("raycastTarget", &Text::raycastTarget)
      .Field("alignment", &Text::alignment)
      .Field("lineSpacing", &Text::lineSpacing)
      .Field("horizontalOverflow", &Text::horizontalOverflow)
      .Field("verticalOverflow", &Text::verticalOverflow)
      .Field("resizeTextForBestFit", &Text::resizeTextForBestFit)
      .Field("resizeTextMinSize", &Text::resizeTextMinSize)
      .Field("resizeTextMaxSize", &Text::resizeTextMaxSize)
      .Field("supportRichText", &Text::supportRichText);
}
KT_COMPONENT_FIELDS(Button) {
  t.Name("Button").Field("interactable", &Button::interactable).Field("targetGraphic", &Button::targetGraphic);
}
KT_COMPONENT_FIELDS(Toggle) {
  t.Name("Toggle")
      .Field("interactable", &Toggle::interactable)
      .Field("graphic", &Toggle::graphic)
      .Custom("isOn", [](Toggle& x, const nlohmann::json& j, const RefResolver&) { x.SetIsOnWithoutNotify(j.get<bool>()); })
      .Custom("group", [](Toggle& x, const nlohmann::json& j, const RefResolver& r) {
        // The reference is resolved first and then handed to SetGroup(), because writing the
        // member alone would leave the toggle out of the group's list.
        Ref<ToggleGroup> g;
        FieldCodec<Ref<ToggleGroup>>::Read(j, g, r);
        x.SetGroup(g.get());
      });
}
KT_COMPONENT_FIELDS(ToggleGroup) { t.Name("ToggleGroup").Field("allowSwitchOff", &ToggleGroup::allowSwitchOff); }
KT_COMPONENT_FIELDS(Slider) {
  t.Name("Slider")
      .Field("interactable", &Slider::interactable)
      .Field("wholeNumbers", &Slider::wholeNumbers)
      .Field("fillRect", &Slider::fillRect)
      .Field("handleRect", &Slider::handleRect)
      .Custom("minValue", [](Slider& s, const nlohmann::json& j, const RefResolver&) { s.SetMinValue(j.get<float>()); })
      .Custom("maxValue", [](Slider& s, const nlohmann::json& j, const RefResolver&) { s.SetMaxValue(j.get<float>()); })
      .Custom("value", [](Slider& s, const nlohmann::json& j, const RefResolver&) {
        s.SetValueWithoutNotify(j.get<float>());
        // Called again because setting a value equal to the present one returns before the
        // rectangles are placed.
        s.UpdateVisuals();
      });
}
KT_COMPONENT_FIELDS(Scrollbar) {
  t.Name("Scrollbar")
      .Field("size", &Scrollbar::size)
      .Field("numberOfSteps", &Scrollbar::numberOfSteps)
      .Custom("value", [](Scrollbar& s, const nlohmann::json& j, const RefResolver&) { s.SetValueWithoutNotify(j.get<float>()); });
}
KT_COMPONENT_FIELDS(InputField) {
  t.Name("InputField")
      .Field("interactable", &InputField::interactable)
      .Field("characterLimit", &InputField::characterLimit)
      .Field("contentType", &InputField::contentType)
      .Field("readOnly", &InputField::readOnly)
      .Field("textComponent", &InputField::textComponent)
      .Field("placeholder", &InputField::placeholder)
      .Custom("text", [](InputField& f, const nlohmann::json& j, const RefResolver&) { f.SetTextWithoutNotify(j.get<std::string>()); });
}
KT_COMPONENT_FIELDS(Dropdown) {
  t.Name("Dropdown")
      .Field("interactable", &Dropdown::interactable)
      .Field("captionText", &Dropdown::captionText)
      .Field("captionImage", &Dropdown::captionImage)
      .Custom("options", [](Dropdown& d, const nlohmann::json& j, const RefResolver&) {
        // Replaces options already present, so the document's list is the whole list.
        d.options.clear();
        // An option is a string or an object with an optional "text"; a missing text becomes
        // empty. Options from a document carry no picture.
        for (auto& o : j) d.options.push_back({o.is_string() ? o.get<std::string>() : o.value("text", std::string()), nullptr});
      })
      .Custom("value", [](Dropdown& d, const nlohmann::json& j, const RefResolver&) { d.SetValueWithoutNotify(j.get<int>()); });
}
KT_COMPONENT_FIELDS(ScrollRect) {
  t.Name("ScrollRect")
      .Field("content", &ScrollRect::content)
      .Field("viewport", &ScrollRect::viewport)
      .Field("horizontal", &ScrollRect::horizontal)
      .Field("vertical", &ScrollRect::vertical)
      .Field("scrollSensitivity", &ScrollRect::scrollSensitivity);
}
// Just the speed comes from documents; triggers and parameters are set at run time.
KT_COMPONENT_FIELDS(Animator) { t.Name("Animator").Field("speed", &Animator::speed); }

}  // namespace kt
