/*
 * Switches one label between two heights with a tween. Start connects the button and measures the
 * collapsed height, so the label must have that height by then. Show flips `isShow` and starts the
 * tween, and OnDestroy stops the tween and disconnects the button.
 */
#include "services/ui/tournament.h"

#include "platform/engine/component_type.h"
#include "platform/engine/log.h"

namespace Kelto::UI {

void tournament::Start() {
  if (ShowInfo) token_ = ShowInfo->onClick.Add([self = kt::Ref<tournament>(this)] {
    if (tournament* t = self.get()) t->Show();
  });
  isShow = false;
  timeAction = 0.35f;
  heightRevert = Label ? Label->sizeDelta.y : 0;
}

void tournament::OnDestroy() {
  size_tween_.Kill();
  if (ShowInfo && token_) ShowInfo->onClick.Remove(token_);
}

void tournament::Show() {
  kt::Log::Info("::::show");
  kt::RectTransform* label = Label.get();
  if (!label) return;
  float height = heightRevert;
  if (isShow) {
    isShow = false;
  } else {
    // With an own height of 600 and a `heightRevert` of 80, clicks go to 600, then 80. A widget
    // without a rectangle expands to `heightRevert`, so only `isShow` changes.
    kt::RectTransform* own = transform()->AsRect();
    height = own ? own->rect().height : heightRevert;
    isShow = true;
  }
  size_tween_.Kill();
  size_tween_ = kt::Tweens::SizeDelta(label, {label->sizeDelta.x, height}, timeAction);
}

KT_COMPONENT_FIELDS(tournament) {
  t.Name("tournament")
      .Field("ShowInfo", &tournament::ShowInfo)
      .Field("Label", &tournament::Label)
      .Field("isShow", &tournament::isShow)
      .Field("timeAction", &tournament::timeAction)
      .Field("heightRevert", &tournament::heightRevert);
}

}  // namespace Kelto::UI
