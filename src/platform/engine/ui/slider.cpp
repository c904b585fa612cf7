#include "platform/engine/ui/slider.h"

#include <algorithm>
#include <cmath>

#include "platform/engine/ui/families.h"

namespace kt {

// Slider

float Slider::Clamp(float v) const {
  v = std::clamp(v, std::min(min_, max_), std::max(min_, max_));
  if (wholeNumbers) v = std::round(v);
  return v;
}

void Slider::UpdateVisuals() {
  const float n = mathf::Clamp01(normalizedValue());
  const bool vertical = direction == Direction::BottomToTop || direction == Direction::TopToBottom;
  const bool reversed = direction == Direction::RightToLeft || direction == Direction::TopToBottom;
  const int axis = vertical ? 1 : 0;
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
  UpdateVisuals();
  if (notify) onValueChanged.Raise(value_);
}

void Slider::SetValue(float v) { Set(v, true); }
void Slider::SetValueWithoutNotify(float v) { Set(v, false); }
void Slider::SetMinValue(float v) {
  min_ = v;
  Set(value_, true);
}
void Slider::SetMaxValue(float v) {
  max_ = v;
  Set(value_, true);
}
float Slider::normalizedValue() const { return max_ == min_ ? 0 : (value_ - min_) / (max_ - min_); }
void Slider::SetNormalizedValue(float v) { SetValue(min_ + (max_ - min_) * mathf::Clamp01(v)); }

// Scrollbar

void Scrollbar::SetValue(float v) {
  float c = mathf::Clamp01(v);
  if (numberOfSteps > 1) c = std::round(c * (numberOfSteps - 1)) / (numberOfSteps - 1);
  if (c == value_) return;
  value_ = c;
  onValueChanged.Raise(value_);
}
void Scrollbar::SetValueWithoutNotify(float v) { value_ = mathf::Clamp01(v); }

// ---------------------------------------------------------------- scene data

void ui_families::LinkSlider() {}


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
        s.UpdateVisuals();
      });
}
KT_COMPONENT_FIELDS(Scrollbar) {
  t.Name("Scrollbar")
      .Field("size", &Scrollbar::size)
      .Field("numberOfSteps", &Scrollbar::numberOfSteps)
      .Custom("value", [](Scrollbar& s, const nlohmann::json& j, const RefResolver&) { s.SetValueWithoutNotify(j.get<float>()); });
}

}  // namespace kt
