#include "platform/engine/ui/dropdown.h"

#include <algorithm>

#include "platform/engine/ui/families.h"

namespace kt {

// Dropdown

void Dropdown::SetValue(int v) {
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
  if (value_ < 0 || value_ >= static_cast<int>(options.size())) return;
  if (captionText) captionText->text = options[value_].text;
  if (captionImage) captionImage->sprite = options[value_].image;
}

void Dropdown::AddOptions(const std::vector<std::string>& texts) {
  for (auto& t : texts) options.push_back({t, nullptr});
  RefreshShownValue();
}

void Dropdown::ClearOptions() {
  options.clear();
  value_ = 0;
}

void Dropdown::OnPointerClick(PointerEventData& e) {
  if (e.button == PointerButton::Left && IsInteractable()) expanded_ = !expanded_;
}

// ---------------------------------------------------------------- scene data

void ui_families::LinkDropdown() {}


KT_COMPONENT_FIELDS(Dropdown) {
  t.Name("Dropdown")
      .Field("interactable", &Dropdown::interactable)
      .Field("captionText", &Dropdown::captionText)
      .Field("captionImage", &Dropdown::captionImage)
      .Custom("options", [](Dropdown& d, const nlohmann::json& j, const RefResolver&) {
        d.options.clear();
        for (auto& o : j) d.options.push_back({o.is_string() ? o.get<std::string>() : o.value("text", std::string()), nullptr});
      })
      .Custom("value", [](Dropdown& d, const nlohmann::json& j, const RefResolver&) { d.SetValueWithoutNotify(j.get<int>()); });
}

}  // namespace kt
