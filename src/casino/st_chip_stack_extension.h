// Chip flights and clearing for STChipStack: chips taken from the stack's pool
// fly one after the other from a start point to a pile (or back into the pool as
// they land), and a stack is cleared chip by chip.
//
// Contracts:
//  - The starters (MoveChips, MoveChipsAndDespawn, Despawn) do nothing unless the
//    stack is active and enabled; their tasks run on the stack and stop when it is
//    destroyed or deactivated. The tweens they start play on by themselves.
//  - A flight counts the chips already shown under the stack's content (the
//    chips just spawned for it included) and lays the new ones after them.
//  - Chips that the pool already holds are never sent back twice.
//
// Relies on casino/st_chip_stack.h, the object pool, the tweening engine and the
// engine's routines. Main thread only.
#pragma once

#include <vector>

#include "casino/st_chip_stack.h"
#include "platform/engine/math.h"
#include "platform/engine/routine.h"
#include "platform/engine/transform.h"
#pragma GCC visibility push(default)

namespace Frameworks::Casino {

class STChipStackExtension {
 public:
  // `countChips` chips from src's world position to a pile at dest's; `chipAmount`
  // is not used (the chips' looks are the template's).
  static void MoveChips(STChipStack* stack, kt::Transform* src, kt::Transform* dest, double chipAmount, int countChips);
  // The same, each chip going back to the pool as it lands.
  static void MoveChipsAndDespawn(STChipStack* stack, kt::Transform* src, kt::Transform* dest, double chipAmount,
                                  int countChips);

  // The flight task: waits for the whole flight (delayTime x 0.75 x (count - 1) +
  // moveTime for a plain one), then ends.
  static kt::Routine MoveChipsYield(STChipStack* stack, kt::Vector3 startPosition, kt::Vector3 toPosition,
                                    std::vector<kt::Ref<kt::Transform>> items, kt::Vector3 offset,
                                    kt::Vector3 radomStartOffset, kt::Vector3 randomEndOffset, float moveTime,
                                    float delayTime, bool despawn);
  static kt::Routine MoveChipsAndDespawnYield(STChipStack* stack, kt::Vector3 startPosition, kt::Vector3 toPosition,
                                              std::vector<kt::Ref<kt::Transform>> items, kt::Vector3 offset,
                                              kt::Vector3 radomStartOffset, kt::Vector3 randomEndOffset,
                                              float moveTime, float delayTime);

  // Clears the stack: each shown chip fades out over 0.12 s and goes back to the
  // pool 0.1 s into its fade (staying under the content, deactivated).
  static void Despawn(STChipStack* stack);
  static kt::Routine DespawnYield(STChipStack* stack);
};

}  // namespace Frameworks::Casino
#pragma GCC visibility pop
