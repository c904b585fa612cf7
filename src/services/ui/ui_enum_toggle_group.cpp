/*
 * Listens to the listed toggles while enabled and turns their changes into notifications. Each
 * handler leads to OnValueChanged, which ignores the passed state except as a filter and reads the
 * whole selection again through OnToggles.
 */
#include "services/ui/ui_enum_toggle_group.h"

#include "mvc/base_application.h"
#include "platform/engine/component_type.h"

namespace Kelto::UI {

bool UIEnumToggleGroup::AllowSwitchOff() const { return toogleGroup && toogleGroup->allowSwitchOff; }

void UIEnumToggleGroup::Awake() {
  if (!toogleGroup) toogleGroup = GetComponent<kt::ToggleGroup>();
}

void UIEnumToggleGroup::OnEnable() {
  for (const auto& ref : toggles)
    if (kt::Toggle* t = ref.get()) {
      auto token = t->onValueChanged.Add([self = kt::Ref<UIEnumToggleGroup>(this)](bool state) {
        if (UIEnumToggleGroup* g = self.get()) g->OnValueChanged(state);
      });
      // The toggle is stored with its token so OnDisable can remove exactly these handlers, even
      // if `toggles` has changed since.
      subscriptions_.emplace_back(t, token);
    }
}

void UIEnumToggleGroup::OnDisable() {
  for (auto& [ref, token] : subscriptions_)
    if (kt::Toggle* t = ref.get()) t->onValueChanged.Remove(token);
  subscriptions_.clear();
}

// Passing true gets past the switch-off filter, so the initial selection is reported even when no
// toggle is on.
void UIEnumToggleGroup::Start() { OnValueChanged(true); }

std::vector<kt::Toggle*> UIEnumToggleGroup::OnToggles() const {
  if (kt::ToggleGroup* g = toogleGroup.get()) return g->ActiveToggles();
  // Without a group, the listed toggles stand for it.
  std::vector<kt::Toggle*> out;
  for (const auto& ref : toggles)
    if (ref && ref->isOn()) out.push_back(ref.get());
  return out;
}

void UIEnumToggleGroup::OnValueChanged(bool state) {
  // When A switches to B, A's change arrives with false and stops here, while B's arrives with
  // true and sends the pair.
  if (!state && !AllowSwitchOff()) return;
  std::vector<kt::Toggle*> on = OnToggles();
  kt::Ref<kt::Component> self(this);
  Notify(notification + "@change", {on.empty() ? kt::Value() : kt::Value(on.front())});
  // A receiver of the first notification may destroy this component; the reference is then null
  // and no member may be touched.
  if (!self) return;
  std::vector<kt::Value> items(on.begin(), on.end());
  Notify(notification + "@changes", kt::ValueArray(std::move(items)));
}

KT_COMPONENT_FIELDS(UIEnumToggleGroup) {
  Frameworks::MVC::NotificationFields(t)
      .Name("UIEnumToggleGroup")
      .Field("toogleGroup", &UIEnumToggleGroup::toogleGroup)
      .Field("toggles", &UIEnumToggleGroup::toggles);
}

}  // namespace Kelto::UI
