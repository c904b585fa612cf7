// Chips: STChip (one chip picture), STChipPackage (the pictures of a table's
// denominations) and STUnitChipPackage (adds the denominations' values and the
// package breakdown of an amount into chip counts).
// Relies on the engine's components, weak handles and Image/Sprite. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/engine/component.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::Casino {

class STChipPackage;

class STChip : public kt::Component {
 public:
  kt::Ref<kt::Image> m_image;
  kt::Ref<STChipPackage> m_package;

  void UpdateSprite(std::shared_ptr<kt::Sprite> spr);
  void Clear();
  // The look of denomination `idx` from the package.
  void Apply(int idx);
  // A random denomination's look, as the package chooses.
  void Random();

  // Design-time set-up (also run when the chip is created): a missing image is
  // the object's own.
  void Reset();

  STChip() = default;
  STChip(const STChip&) = default;

 protected:
  void Awake() override;
};

class STChipPackage : public kt::Component {
 public:
  std::vector<std::shared_ptr<kt::Sprite>> m_chips;  // one picture per denomination

  const std::vector<std::shared_ptr<kt::Sprite>>& GetChips() const { return m_chips; }
  // Picture `idx` when it exists, else the chip's picture is cleared.
  virtual void Apply(STChip* chip, int idx);
  // A uniformly drawn index in [0, pictures); the base form leaves the chip alone.
  virtual int Random(STChip* chip);
};

class STUnitChipPackage : public STChipPackage {
 public:
  std::vector<float> units;  // value of each denomination, same indexing as m_chips

  std::vector<std::int32_t> CalcChipQuantity(double chipAmount) const { return CalcChipQuantity(chipAmount, units); }
  // One count per unit, zeros included, by the greedy pass in unit order with
  // single-precision steps; units must be positive. No units: an empty list.
  static std::vector<std::int32_t> CalcChipQuantity(double chipAmount, std::span<const float> units);
};

namespace detail {
// float -> int32 truncating toward zero, saturating outside the range (NaN: 0).
std::int32_t TruncToInt32(float value);
// The count of the last unit when 0 < amount < 1: the amount in hundredths,
// rounded half to even, divided by the unit.
float FractionCount(double chipAmount, float unit);
}  // namespace detail

}  // namespace Frameworks::Casino
#pragma GCC visibility pop
