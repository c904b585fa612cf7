// STChipStackLabel: shows a chip stack's amount as text, counting from the shown
// number to each new amount over 0.5 s (default ease), formatted in the current
// culture with "N" (decimals) or "#,##0" (whole numbers). The label's object is
// hidden while the count is at zero or below, unless zeroShow is set.
//
// Contracts: follows the stack's OnAmountChanged from creation to destruction; a
// new amount does not stop a count still running (both write the text). Text
// that does not read as a number restarts the count from "0".
//
// Relies on casino/st_chip_stack.h, the culture layer and the tweening engine.
// Main thread only.
#pragma once

#include "casino/st_chip_stack.h"
#include "platform/engine/component.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::Casino {

class STChipStackLabel : public kt::Component {
 public:
  virtual void OnStackAmountChanged(double amount);
  virtual void ToggleLabel(bool show);

  // Design-time set-up (also run when created): a missing stack or label is
  // taken from the label's own object.
  void Reset();

  STChipStackLabel() = default;
  STChipStackLabel(const STChipStackLabel& o)
      : Component(o), stack(o.stack), label(o.label), zeroShow(o.zeroShow), floatingPoint(o.floatingPoint) {}

 protected:
  friend struct LabelFields;
  void Awake() override;
  void OnDestroy() override;

  kt::Ref<STChipStack> stack;
  kt::Ref<kt::Text> label;
  bool zeroShow = false;       // stay visible at zero and below
  bool floatingPoint = false;  // show decimals
};

}  // namespace Frameworks::Casino
#pragma GCC visibility pop
