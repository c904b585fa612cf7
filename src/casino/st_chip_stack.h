// STChipStack: an amount shown as a small pile of chips. ChangeAmount breaks the
// amount down into chips of the stack's denominations (greedy, in unit order, at
// most _chipLimit chips), reuses the chips already shown, takes the missing ones
// from the named object pool, lays them out from the foot of the pile with an
// animation, sends the surplus back to the pool at once, and raises
// OnAmountChanged when 0.85 of the animation has played.
//
// Contracts:
//  - At most one amount update runs per stack; a new ChangeAmount stops the
//    running task (the animations it started play on, its event never comes).
//  - The stored amount changes when the update starts (synchronously inside
//    ChangeAmount); an update asked of an inactive stack does not run.
//  - The animation group of an update has the stack's node as target and the id
//    "UpdateStackAmount"; it uses the tweening engine's default ease.
//  - Amounts are doubles; units, counts and the amount's steps are single-
//    precision floats, exactly as the breakdown documents below.
//
// Relies on casino/st_chip.h, the object pool (platform/pool), the tweening engine
// and the engine's routines. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "casino/st_chip.h"
#include "platform/engine/component.h"
#include "platform/engine/event.h"
#include "platform/engine/math.h"
#include "platform/engine/routine.h"
#include "platform/engine/transform.h"
#pragma GCC visibility push(default)

namespace kt {
class ObjectPool;
}

namespace Frameworks::Casino {

class STChipStack : public kt::Component {
 public:
  // Denomination index -> chip count, in ascending index (the order entries are made).
  using Breakdown = std::map<std::int32_t, std::int32_t>;

  // Scene fields, set at design time.
  kt::Ref<STChip> _chipTemplate;
  kt::Vector2 _offset{};  // step between chips: x along the content's right axis, y along its up axis
  kt::Ref<kt::Transform> _content;  // parent of the chips; its world position is the foot of the pile
  std::string _poolName;
  kt::Vector2 _randomStartOffset{};  // used by chip flights
  kt::Vector2 _randomEndOffset{};    // end points spread by +- x, +- y
  double _chips = 0;
  std::int32_t _chipLimit = 5;
  float _moveTime = 0.25f;
  float _delayTime = 0.1f;
  std::vector<float> _units;

  kt::Event<void(double)> OnAmountChanged;
  kt::RoutineHandle updateTask;
  std::int32_t _chipsCount = 0;

  double Chips() const { return _chips; }
  double ChipLimit() const { return _chipLimit; }
  // The pool registered under _poolName, or null.
  kt::ObjectPool* Pool() const;

  void ChangeAmount(double amount, bool force = false);
  virtual kt::Routine ChangeAmountYield(double amount);

  Breakdown CalcChipQuantity(double chipAmount) const { return CalcChipQuantity(chipAmount, _units, _chipLimit); }
  // The stack breakdown: units below the smallest positive float count as it;
  // a remainder below 1 at the last unit goes by hundredths (ties to even); the
  // pass stops once `limit` chips are reached, cutting the last entry to fit.
  static Breakdown CalcChipQuantity(double chipAmount, std::span<const float> units, std::int32_t limit);

  // `numberOfChips` copies of the chip template from the pool, under _content,
  // in spawn order.
  std::vector<kt::Ref<kt::Transform>> GetChipFromPool(int numberOfChips);

  void setMoveTime(float moveTime) { _moveTime = moveTime; }
  void setDelayTime(float delay) { _delayTime = delay; }
  void updateOffSet(kt::Vector3 v) { _offset = {v.x, v.y}; }
  void updateStartOffSet(kt::Vector3 v) { _randomStartOffset = {v.x, v.y}; }
  void updateEndOffSet(kt::Vector3 v) { _randomEndOffset = {v.x, v.y}; }
  std::int32_t getChipsCount() const { return _chipsCount; }

  STChipStack() = default;
  STChipStack(const STChipStack& o)
      : Component(o), _chipTemplate(o._chipTemplate), _offset(o._offset), _content(o._content), _poolName(o._poolName),
        _randomStartOffset(o._randomStartOffset), _randomEndOffset(o._randomEndOffset), _chips(o._chips),
        _chipLimit(o._chipLimit), _moveTime(o._moveTime), _delayTime(o._delayTime), _units(o._units) {}

 protected:
  // Gives a chip its denomination look.
  virtual void onChipContentChange(STChip* chip, std::int32_t idx);
  void Awake() override;
};

namespace detail {
// A direction in `content`'s local axes mapped to world space: its rotation and
// scale, not its position. Without a content node the direction is unchanged.
kt::Vector3 ContentDirection(const kt::Transform* content, kt::Vector3 local);
// `p` spread uniformly by +- spread.x and +- spread.y, with z = 0.
kt::Vector3 Spread(kt::Vector3 p, kt::Vector3 spread);
}  // namespace detail

}  // namespace Frameworks::Casino
#pragma GCC visibility pop
