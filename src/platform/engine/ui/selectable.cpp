#include "platform/engine/ui/selectable.h"

#include <algorithm>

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

void Selectable::OnDisable() {
  pointer_down_ = false;
  pointer_inside_ = false;
}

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


KT_COMPONENT_FIELDS(Button) {
  t.Name("Button").Field("interactable", &Button::interactable).Field("targetGraphic", &Button::targetGraphic);
}
KT_COMPONENT_FIELDS(Toggle) {
  t.Name("Toggle")
      .Field("interactable", &Toggle::interactable)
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
