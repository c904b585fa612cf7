// UIProgressBarColors: a progress bar (a filled image) that tints itself along a
// colour scale from empty to full. Every frame, with n colours and fill f:
// t = f * (n - 1), i = floor(t); the colour is colors[0] below 0, the blend of
// colors[i] and colors[i + 1] by t - i inside the scale, and the last colour
// beyond it. The image takes its red, green and blue and keeps its own alpha.
// An image that is not of the filled kind is warned about once ("Image must be
// Filled type.") and tinted all the same.
#pragma once

#include <vector>

#include "platform/engine/game_object.h"
#include "platform/engine/math.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Kelto::UI {

class UIProgressBarColors : public kt::Component {
 public:
  kt::Ref<kt::Image> m_Image;    // the own object's when not set
  std::vector<kt::Color> colors;  // scene data

  // The image's fill amount (0 without an image); written clamped to [0, 1].
  float Progress() const;
  void SetProgress(float value);

  // The colour the scale gives a fill amount (see the file comment); needs colours.
  static kt::Color ColorAt(const std::vector<kt::Color>& colors, float fill);

 protected:
  void Awake() override;
  void Start() override;
  void Update() override;
};

}  // namespace Kelto::UI
#pragma GCC visibility pop
