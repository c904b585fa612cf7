#include "platform/engine/ui/selectable.h"

#include <algorithm>

#include "platform/engine/errors.h"
#include "platform/engine/time.h"
#include "platform/engine/ui/canvas.h"
#include "platform/engine/ui/families.h"

namespace kt {

// ---------------------------------------------------------------- selectables

namespace {
Ref<Selectable> g_selected;
}

bool Selectable::IsInteractable() const { return interactable && GroupInteractable(gameObject()); }

void Selectable::OnPointerDown(PointerEventData& e) {
  if (e.button != PointerButton::Left) return;
  pointer_down_ = true;
  if (IsInteractable()) Select();
}
void Selectable::OnPointerUp(PointerEventData& e) {
  if (e.button == PointerButton::Left) pointer_down_ = false;
}
void Selectable::OnPointerEnter(PointerEventData&) { pointer_inside_ = true; }
void Selectable::OnPointerExit(PointerEventData&) { pointer_inside_ = false; }
void Selectable::Select() {
  g_selected = this;
  Input::SetSelected(gameObject());
}
Selectable* Selectable::CurrentSelected() {
  // The selection may have moved to an object without a control.
  Selectable* s = g_selected.get();
  return s && Input::Selected() == s->gameObject() ? s : nullptr;
}

void Selectable::OnEnable() { ApplyTint(true); }

void Selectable::OnDisable() {
  pointer_down_ = false;
  pointer_inside_ = false;
  // A hidden control comes back in its resting colour, not frozen mid-press.
  if (Graphic* g = tinted_.get()) g->stateTint = Color::white();
  tint_from_ = tint_to_ = Color::white();
}

Graphic* Selectable::TintedGraphic() const { return targetGraphic.get(); }
Graphic* Button::TintedGraphic() const {
  if (Graphic* g = targetGraphic.get()) return g;
  return gameObject()->GetComponent<Graphic>();
}

Color Selectable::StateTint() const {
  if (transition == Transition::None) return Color::white();
  Color c = !IsInteractable()                ? colors.disabledColor
            : pointer_down_ && pointer_inside_ ? colors.pressedColor
            : pointer_inside_                  ? colors.highlightedColor
                                               : colors.normalColor;
  const float m = colors.colorMultiplier;
  auto clamp = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  return {clamp(c.r * m), clamp(c.g * m), clamp(c.b * m), clamp(c.a * m)};
}

// Runs every frame for every control, so the resting case is a compare and out.
void Selectable::ApplyTint(bool instant) {
  Graphic* g = TintedGraphic();
  if (g != tinted_.get()) {
    if (Graphic* old = tinted_.get()) old->stateTint = Color::white();
    tinted_ = g;
    instant = true;
  }
  if (!g) return;
  const Color want = StateTint();
  if (want != tint_to_) {
    tint_from_ = g->stateTint;
    tint_to_ = want;
    tint_elapsed_ = 0;
  }
  if (g->stateTint == tint_to_) return;
  const float fade = colors.fadeDuration;
  if (instant || fade <= 0) {
    g->stateTint = tint_to_;
    return;
  }
  tint_elapsed_ += Time::unscaledDeltaTime();
  g->stateTint = tint_elapsed_ >= fade ? tint_to_ : Color::Lerp(tint_from_, tint_to_, tint_elapsed_ / fade);
}

void Selectable::Update() { ApplyTint(false); }

void Button::OnPointerClick(PointerEventData& e) {
  if (e.button != PointerButton::Left || !isActiveAndEnabled() || !IsInteractable()) return;
  onClick.Raise();
}

// Toggle

void Toggle::Set(bool on, bool notify) {
  if (is_on_ == on) return;
  // In a group that forbids switching off, the last toggle on stays on.
  ToggleGroup* g = group_.get();
  if (!on && g && !g->allowSwitchOff && isActiveAndEnabled()) {
    auto active = g->ActiveToggles();
    if (active.size() == 1 && active.front() == this) return;
  }
  is_on_ = on;
  if (graphic) graphic->color.a = on ? 1.0f : 0.0f;
  if (on && g) g->NotifyToggleOn(this, notify);
  if (notify) onValueChanged.Raise(is_on_);
}

void Toggle::SetIsOn(bool on) { Set(on, true); }
void Toggle::SetIsOnWithoutNotify(bool on) { Set(on, false); }

void Toggle::SetGroup(ToggleGroup* group) {
  if (ToggleGroup* old = group_.get()) old->UnregisterToggle(this);
  group_ = group;
  if (group) {
    group->RegisterToggle(this);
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
  for (auto& r : toggles_)
    if (r.get() == t) return;
  toggles_.push_back(t);
}

void ToggleGroup::UnregisterToggle(Toggle* t) {
  toggles_.erase(std::remove_if(toggles_.begin(), toggles_.end(), [t](const Ref<Toggle>& r) { return !r || r.get() == t; }),
                 toggles_.end());
}

void ToggleGroup::NotifyToggleOn(Toggle* on, bool notify) {
  auto list = toggles_;
  for (auto& r : list) {
    Toggle* t = r.get();
    if (!t || t == on || !t->is_on_) continue;
    t->is_on_ = false;
    if (t->graphic) t->graphic->color.a = 0;
    if (notify) t->onValueChanged.Raise(false);
  }
}

bool ToggleGroup::AnyTogglesOn() const {
  return std::any_of(toggles_.begin(), toggles_.end(), [](const Ref<Toggle>& r) { return r && r->isOn(); });
}

std::vector<Toggle*> ToggleGroup::ActiveToggles() const {
  std::vector<Toggle*> out;
  for (auto& r : toggles_)
    if (r && r->isOn()) out.push_back(r.get());
  return out;
}

void ToggleGroup::SetAllTogglesOff(bool notify) {
  bool old = allowSwitchOff;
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

// ---------------------------------------------------------------- scene data

void ui_families::LinkSelectable() {}


template <>
struct EnumNames<Selectable::Transition> {
  static const std::map<std::string, Selectable::Transition>* Get() {
    static const std::map<std::string, Selectable::Transition> m{{"None", Selectable::Transition::None},
                                                                 {"ColorTint", Selectable::Transition::ColorTint}};
    return &m;
  }
};

namespace {
// "colors": {"normalColor": [r,g,b,a], ..., "fadeDuration": s}; what is left out keeps its default.
void ReadColorBlock(ColorBlock& b, const nlohmann::json& j) {
  if (!j.is_object()) throw FormatError("\"colors\" must be an object");
  auto color = [&](const char* key, Color& c) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (!it->is_array() || it->size() < 3 || it->size() > 4)
      throw FormatError(std::string("\"colors.") + key + "\" must be [r, g, b] or [r, g, b, a]");
    c = {(*it)[0].get<float>(), (*it)[1].get<float>(), (*it)[2].get<float>(), it->size() == 4 ? (*it)[3].get<float>() : 1.0f};
  };
  color("normalColor", b.normalColor);
  color("highlightedColor", b.highlightedColor);
  color("pressedColor", b.pressedColor);
  color("disabledColor", b.disabledColor);
  if (auto it = j.find("colorMultiplier"); it != j.end()) b.colorMultiplier = it->get<float>();
  if (auto it = j.find("fadeDuration"); it != j.end()) b.fadeDuration = it->get<float>();
}
}  // namespace

KT_COMPONENT_FIELDS(Button) {
  t.Name("Button")
      .Field("interactable", &Button::interactable)
      .Field("targetGraphic", &Button::targetGraphic)
      .Field("transition", &Button::transition)
      .Custom("colors", [](Button& x, const nlohmann::json& j, const RefResolver&) { ReadColorBlock(x.colors, j); });
}
KT_COMPONENT_FIELDS(Toggle) {
  t.Name("Toggle")
      .Field("interactable", &Toggle::interactable)
      .Field("targetGraphic", &Toggle::targetGraphic)
      .Field("transition", &Toggle::transition)
      .Custom("colors", [](Toggle& x, const nlohmann::json& j, const RefResolver&) { ReadColorBlock(x.colors, j); })
      .Field("graphic", &Toggle::graphic)
      .Custom("isOn", [](Toggle& x, const nlohmann::json& j, const RefResolver&) { x.SetIsOnWithoutNotify(j.get<bool>()); })
      .Custom("group", [](Toggle& x, const nlohmann::json& j, const RefResolver& r) {
        Ref<ToggleGroup> g;
        FieldCodec<Ref<ToggleGroup>>::Read(j, g, r);
        x.SetGroup(g.get());
      });
}
KT_COMPONENT_FIELDS(ToggleGroup) { t.Name("ToggleGroup").Field("allowSwitchOff", &ToggleGroup::allowSwitchOff); }

}  // namespace kt
