// Value controls along a bar: Slider and Scrollbar.
#pragma once

#include "platform/engine/event.h"
#include "platform/engine/ui/selectable.h"
#pragma GCC visibility push(default)

namespace kt {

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

}  // namespace kt
#pragma GCC visibility pop
