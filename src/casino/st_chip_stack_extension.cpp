// Chip flights and stack clearing as routines on the stack, tweens for the motion.
#include "casino/st_chip_stack_extension.h"

#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#include "platform/pool/object_pool.h"
#include "platform/tween/tween.h"

namespace Frameworks::Casino {

namespace {
// Flies pooled chips from one point to a pile and empties a stack chip by chip. The starters test
// that the stack can run routines, then start one on it: both kinds of flight pass through
// StartFlight into MoveChipsYield, and clearing runs in DespawnYield. The motion belongs to
// tweens, which outlive a stopped routine, so landing callbacks and code after a wait hold stack
// and chips as Refs and test them again.
constexpr float kFadeInShare = 0.85f;
constexpr float kStagger = 0.75f;
constexpr float kClearFade = 0.12f;
constexpr double kClearStep = 0.1;

kt::Vector3 V3(kt::Vector2 v) { return {v.x, v.y, 0}; }

bool Ready(const STChipStack* stack) { return kt::IsAlive(stack) && stack->isActiveAndEnabled(); }

void StartFlight(STChipStack* stack, kt::Transform* src, kt::Transform* dest, int countChips, bool despawn) {
  // Tested before the pool is asked, so a refused flight takes no chips out of it.
  if (!Ready(stack) || !kt::IsAlive(src) || !kt::IsAlive(dest)) return;
  // Both positions are read once here; a source or destination that moves later is not followed.
  kt::Vector3 from = src->position(), to = dest->position();
  auto chips = stack->GetChipFromPool(countChips);
  auto offset = V3(stack->_offset), start = V3(stack->_randomStartOffset), end = V3(stack->_randomEndOffset);
  if (despawn) {
    stack->StartRoutine(STChipStackExtension::MoveChipsAndDespawnYield(stack, from, to, std::move(chips), offset, start,
                                                                        end, stack->_moveTime, stack->_delayTime));
  } else {
    stack->StartRoutine(STChipStackExtension::MoveChipsYield(stack, from, to, std::move(chips), offset, start, end,
                                                             stack->_moveTime, stack->_delayTime, false));
  }
}
}  // namespace

void STChipStackExtension::MoveChips(STChipStack* stack, kt::Transform* src, kt::Transform* dest, double, int countChips) {
  StartFlight(stack, src, dest, countChips, false);
}

void STChipStackExtension::MoveChipsAndDespawn(STChipStack* stack, kt::Transform* src, kt::Transform* dest, double,
                                               int countChips) {
  StartFlight(stack, src, dest, countChips, true);
}

kt::Routine STChipStackExtension::MoveChipsYield(STChipStack* stack, kt::Vector3 startPosition, kt::Vector3 toPosition,
                                                 std::vector<kt::Ref<kt::Transform>> items, kt::Vector3 offset,
                                                 kt::Vector3 radomStartOffset, kt::Vector3 randomEndOffset,
                                                 float moveTime, float delayTime, bool despawn) {
  // The chip list is taken by value so that it lives in the routine's own frame, and the raw stack
  // pointer is used only before the wait.
  if (items.empty() || !kt::IsAlive(stack)) co_return;
  kt::Ref<STChipStack> owner(stack);
  kt::Transform* content = stack->_content.get();
  int sum = 0;
  if (content)
    for (kt::Transform* child : content->children())
      if (child->gameObject()->activeSelf()) ++sum;

  const kt::Vector3 up{0, 1, 0}, right{1, 0, 0};
  auto group = kt::Sequence::Create();
  for (size_t i = 0; i < items.size(); ++i) {
    kt::Transform* chip = items[i].get();
    if (!chip) continue;
    chip->SetLocalScale({1, 1, 1});
    auto* graphic = chip->GetComponent<kt::Graphic>();
    if (graphic) graphic->color.a += 1;  // a chip faded out before it went back is whole again
    kt::Vector3 start = startPosition;
    // Skipped for a zero spread, because Spread returns z = 0 and the start would lose its depth.
    if (radomStartOffset != kt::Vector3{}) start = detail::Spread(start, radomStartOffset);
    chip->SetPosition(start);
    auto place = static_cast<float>(static_cast<int>(i) + sum);
    // Place i + sum sets the height: with 4 active chips and an offset of (3, 10), the first new
    // chip lands 12 right and 40 up in the content's axes, the next 15 and 50.
    kt::Vector3 end = toPosition + detail::ContentDirection(content, up * (offset.y * place)) +
                      detail::ContentDirection(content, right * (offset.x * place));
    if (randomEndOffset != kt::Vector3{}) end = detail::Spread(end, randomEndOffset);
    chip->gameObject()->SetActive(true);
    // Activation can run component hooks, so the chip is tested again before tweens are bound to
    // it.
    if (!chip->Alive()) continue;

    auto s = kt::Sequence::Create();
    s.Append(kt::Tweens::Move(chip, end, moveTime));
    if (graphic) s.Join(kt::Tweens::Fade(graphic, 1, moveTime * kFadeInShare));
    // With a delayTime of 0.1 the third chip (i = 2) leaves after 0.15 s; at a moveTime of 0.25 it
    // lands at 0.4 s.
    s.SetDelay(delayTime * static_cast<float>(i) * kStagger);
    if (despawn) {
      // If the stack is gone at landing, no pool is found and the chip is left where it is.
      s.OnComplete([owner, landed = items[i]] {
        kt::ObjectPool* pool = owner ? owner->Pool() : nullptr;
        kt::Transform* t = landed.get();
        if (pool && t && !pool->IsDespawned(t)) pool->Despawn(t);
      });
    }
    // Joined, not appended: all chips share one start time and their own delays make the stagger.
    group.Join(s);
  }
  co_await kt::WaitSeconds{group.Duration(false)};
}

kt::Routine STChipStackExtension::MoveChipsAndDespawnYield(STChipStack* stack, kt::Vector3 startPosition,
                                                           kt::Vector3 toPosition,
                                                           std::vector<kt::Ref<kt::Transform>> items,
                                                           kt::Vector3 offset, kt::Vector3 radomStartOffset,
                                                           kt::Vector3 randomEndOffset, float moveTime,
                                                           float delayTime) {
  co_await MoveChipsYield(stack, startPosition, toPosition, std::move(items), offset, radomStartOffset,
                          randomEndOffset, moveTime, delayTime, true);
}

void STChipStackExtension::Despawn(STChipStack* stack) {
  if (Ready(stack)) stack->StartRoutine(DespawnYield(stack));
}

kt::Routine STChipStackExtension::DespawnYield(STChipStack* stack) {
  kt::Ref<STChipStack> owner(stack);
  // The index moves on because returned chips stay among the children; content and child count are
  // read afresh each round, since either may change during the wait.
  for (int i = 0;; ++i) {
    if (!owner) co_return;
    kt::Transform* content = owner->_content.get();
    if (!content || i >= content->childCount()) co_return;
    kt::Ref<kt::Transform> child(content->GetChild(i));
    if (child->gameObject()->activeSelf()) {
      if (auto* graphic = child->GetComponent<kt::Graphic>()) {
        kt::Tweens::Fade(graphic, 0, kClearFade);
        // Only shown chips with a graphic cost time, so five of them clear in about 0.5 s.
        co_await kt::WaitSeconds{kClearStep};
      }
    }
    kt::ObjectPool* pool = owner ? owner->Pool() : nullptr;
    if (pool && child && !pool->IsDespawned(child.get())) pool->Despawn(child.get());
  }
}

}  // namespace Frameworks::Casino
