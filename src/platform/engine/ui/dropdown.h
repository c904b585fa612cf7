// A choice among options, shown through a caption text and image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/event.h"
#include "platform/engine/ui/graphic.h"
#include "platform/engine/ui/selectable.h"
#pragma GCC visibility push(default)

namespace kt {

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

}  // namespace kt
#pragma GCC visibility pop
