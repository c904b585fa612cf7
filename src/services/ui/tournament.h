// tournament: an expandable tournament info label. Each click of `ShowInfo`
// logs "::::show" and animates the label's height, over `timeAction` seconds,
// to the height of this widget's own rectangle (expand) or back to the height
// the label had when the widget started (collapse); the width is kept. A click
// during an animation replaces it.
#pragma once

#include <cstdint>

#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#include "platform/tween/tween.h"
#pragma GCC visibility push(default)

namespace Kelto::UI {

class tournament : public kt::Component {
 public:
  kt::Ref<kt::Button> ShowInfo;
  kt::Ref<kt::RectTransform> Label;
  bool isShow = false;
  float timeAction = 0;
  float heightRevert = 0;

  void Show();

 protected:
  void Start() override;
  void OnDestroy() override;

 private:
  std::uint64_t token_ = 0;
  kt::Tween size_tween_;
};

}  // namespace Kelto::UI
#pragma GCC visibility pop
