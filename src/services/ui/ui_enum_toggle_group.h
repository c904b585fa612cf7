// UIEnumToggleGroup: reports the selection of a toggle group as MVC
// notifications. On each toggle change (and once when it starts) it sends
// "<notification>@change" with [the first toggle of the group that is on, or
// null] and then "<notification>@changes" with one item per toggle that is on,
// in the group's order. When the group does not allow all toggles off, the off
// half of a switch is ignored, so a switch sends exactly one pair.
#pragma once

#include <cstdint>
#include <vector>

#include "mvc/view.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Kelto::UI {

class UIEnumToggleGroup : public Frameworks::MVC::NotificationView<> {
 public:
  kt::Ref<kt::ToggleGroup> toogleGroup;     // the own object's when not set
  std::vector<kt::Ref<kt::Toggle>> toggles;  // scene data

  // The group exists and allows all toggles off.
  bool AllowSwitchOff() const;
  void OnValueChanged(bool state);

 protected:
  void Awake() override;
  void OnEnable() override;
  void OnDisable() override;
  void Start() override;

 private:
  std::vector<kt::Toggle*> OnToggles() const;
  std::vector<std::pair<kt::Ref<kt::Toggle>, std::uint64_t>> subscriptions_;
};

}  // namespace Kelto::UI
#pragma GCC visibility pop
