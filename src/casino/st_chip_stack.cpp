// The stack breakdown and the pooled, animated amount update.
#include "casino/st_chip_stack.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "casino/casino_random.h"
#include "platform/engine/component_type.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/ui.h"
#include "platform/pool/object_pool.h"
#include "platform/tween/tween.h"

namespace Frameworks::Casino {

namespace {
// Turns an amount into a pile of pooled chips and animates the chips into place. ChangeAmount
// stops a running update and starts a new routine, which breaks the amount into counts per unit,
// reuses the active chips under the content, spawns what is lacking and returns the surplus to the
// pool. The chips' tweens join one group, and its length decides when OnAmountChanged is raised.
// The stored amount changes at the start of the routine, so it is ahead of the event while the
// pile still moves.
constexpr float kMinUnit = std::numeric_limits<float>::denorm_min();
constexpr float kFadeOutTime = 0.05f;
constexpr float kFadeInShare = 0.85f;
constexpr float kStagger = 0.75f;
constexpr float kEventShare = 0.85f;
}  // namespace

namespace detail {
kt::Vector3 ContentDirection(const kt::Transform* content, kt::Vector3 local) {
  if (!content) return local;
  // Subtracting the transformed origin cancels the content's position and leaves only the offset;
  // otherwise the position would be added again with each offset.
  return content->TransformPoint(local) - content->TransformPoint({0, 0, 0});
}

kt::Vector3 Spread(kt::Vector3 p, kt::Vector3 spread) {
  return {RandomRange(p.x - spread.x, p.x + spread.x), RandomRange(p.y - spread.y, p.y + spread.y), 0};
}
}  // namespace detail

kt::ObjectPool* STChipStack::Pool() const { return kt::ObjectPool::Find(_poolName); }

void STChipStack::Awake() {
  // An empty unit list would break every amount into no chips at all.
  if (_units.empty()) _units = {kMinUnit};
}

void STChipStack::onChipContentChange(STChip* chip, std::int32_t idx) {
  if (kt::IsAlive(chip)) chip->Apply(idx);
}

STChipStack::Breakdown STChipStack::CalcChipQuantity(double chipAmount, std::span<const float> units,
                                                     std::int32_t limit) {
  Breakdown result;
  // Kept in 64 bits because a saturated count added to an earlier total can pass the int32 range.
  std::int64_t total = 0;
  for (size_t idx = 0; idx < units.size(); ++idx) {
    auto i = static_cast<std::int32_t>(idx);
    chipAmount = std::max(0.0, chipAmount);
    // Raises a zero or negative unit to the smallest positive float, so the division below never
    // divides by zero.
    float unit = std::max(kMinUnit, units[idx]);
    auto count = static_cast<float>(std::floor(chipAmount / unit));
    if (chipAmount > 0 && chipAmount < 1 && idx + 1 == units.size()) count = detail::FractionCount(chipAmount, unit);
    std::int32_t c = detail::TruncToInt32(count);
    if (c > 0) result[i] = c;
    std::int64_t before = total;
    total += c;
    float taken = unit * count;
    chipAmount = chipAmount - static_cast<double>(taken);
    if (total >= limit) {
      // Trims the unit that crosses the limit. With units 100, 25 and 5, amount 240 and limit 4,
      // the counts run 2, 1, 3; the total of 6 is too high, so the last becomes 4 - 3 = 1.
      if (total > limit) result[i] = static_cast<std::int32_t>(limit - before);
      break;
    }
  }
  return result;
}

std::vector<kt::Ref<kt::Transform>> STChipStack::GetChipFromPool(int numberOfChips) {
  std::vector<kt::Ref<kt::Transform>> out;
  // Leaves before the pool lookup, so a stack that needs no new chips logs no error about a
  // missing pool or template.
  if (numberOfChips <= 0) return out;
  kt::ObjectPool* pool = Pool();
  if (!pool) {
    kt::Log::Error(fmt::format(
        "STChipStack \"{}\": no object pool is registered under \"{}\"; add a pool of that name to the table", name(),
        _poolName));
    return out;
  }
  STChip* tmpl = _chipTemplate.get();
  if (!tmpl) {
    kt::Log::Error(fmt::format("STChipStack \"{}\": no chip template is set (_chipTemplate)", name()));
    return out;
  }
  out.reserve(static_cast<size_t>(numberOfChips));
  // A failed spawn is skipped, so the result can be shorter than requested and callers must go by
  // its size.
  for (int i = 0; i < numberOfChips; ++i)
    if (kt::Transform* t = pool->Spawn(tmpl->transform(), _content.get())) out.emplace_back(t);
  return out;
}

void STChipStack::ChangeAmount(double amount, bool force) {
  if (!force && amount == _chips && !isActiveAndEnabled()) return;
  // Two updates at once would move and recolour the same chips. A stopped one does not get to
  // raise its event.
  if (updateTask.Running()) StopRoutine(updateTask);
  updateTask = {};
  // A task cannot run on an inactive object: the stack keeps its amount.
  if (!gameObject()->activeInHierarchy()) return;
  updateTask = StartRoutine(ChangeAmountYield(amount));
}

kt::Routine STChipStack::ChangeAmountYield(double amount) {
  _chips = amount;
  Breakdown breakdown = CalcChipQuantity(amount, _units, _chipLimit);
  std::int64_t sum = 0;
  for (auto& [idx, count] : breakdown) sum += count;
  const int n = static_cast<int>(std::min<std::int64_t>(_chipLimit, sum));

  kt::Transform* content = _content.get();
  std::vector<kt::Ref<kt::Transform>> list;
  auto group = kt::Sequence::Create();
  if (content) {
    auto children = content->children();  // a copy: spawning below adds children
    for (kt::Transform* child : children) {
      if (!child->gameObject()->activeSelf()) continue;
      if (auto* g = child->GetComponent<kt::Graphic>()) group.Join(kt::Tweens::Fade(g, 0, kFadeOutTime));
      list.emplace_back(child);
    }
  }
  const int existing = static_cast<int>(list.size());
  // With 5 chips wanted and 3 present, 2 are spawned. The inner max keeps the upper bound from
  // falling below the lower one, for which std::clamp is undefined.
  for (auto& t : GetChipFromPool(std::clamp(n - existing, 0, std::max(0, _chipLimit)))) list.push_back(t);

  const kt::Vector3 up{0, 1, 0}, right{1, 0, 0};
  const kt::Vector3 spread{_randomEndOffset.x, _randomEndOffset.y, 0};
  // Declared outside the loop because its final value marks the first surplus chip for the despawn
  // below.
  int i = 0;
  for (; i < n && i < static_cast<int>(list.size()); ++i) {
    kt::Transform* item = list[static_cast<size_t>(i)].get();
    if (!item) continue;
    item->SetLocalScale({1, 1, 1});
    auto* graphic = item->GetComponent<kt::Graphic>();
    // Keeps the tint and zeroes only the alpha, so the fade to 1 starts from transparent.
    if (graphic) graphic->color = graphic->color * kt::Color(1, 1, 1, 0);
    kt::Vector3 foot = content ? content->position() : kt::Vector3{};
    item->SetPosition(foot);
    // Chip 0 lies at the foot and each later one is a further step away: with an `_offset` of (0,
    // 4), chip 3 sits 12 local units up.
    kt::Vector3 target = foot + detail::ContentDirection(content, up * (_offset.y * static_cast<float>(i))) +
                         detail::ContentDirection(content, right * (_offset.x * static_cast<float>(i)));
    if (_randomEndOffset != kt::Vector2{}) target = detail::Spread(target, spread);

    // The largest denominations first, from the foot of the pile upwards.
    for (auto& [idx, count] : breakdown) {
      if (count <= 0) continue;
      if (auto* chip = item->GetComponent<STChip>()) onChipContentChange(chip, idx);
      // Decrements through the reference, so the count stays used up for the chips that follow; on
      // a copy each chip would get the first denomination.
      --count;
      break;
    }
    if (!item->Alive()) continue;
    item->gameObject()->SetActive(true);

    auto s = kt::Sequence::Create();
    s.Append(kt::Tweens::Move(item, target, _moveTime));
    if (graphic) s.Join(kt::Tweens::Fade(graphic, 1, _moveTime * kFadeInShare));
    // Chips start one after another: with a `_delayTime` of 0.1, chip 4 waits 0.1 x 4 x 0.75 = 0.3
    // seconds.
    s.SetDelay(_delayTime * static_cast<float>(i) * kStagger);
    group.Join(s);
  }

  if (kt::ObjectPool* pool = Pool()) {
    // Starts at the first chip not placed: with 5 present and 3 wanted, entries 3 and 4 go back.
    // The IsDespawned test keeps a chip from being returned twice.
    for (size_t j = static_cast<size_t>(i); j < list.size(); ++j)
      if (kt::Transform* item = list[j].get(); item && !pool->IsDespawned(item)) pool->Despawn(item, true);
  }
  _chipsCount = static_cast<std::int32_t>(list.size());

  group.SetTarget(transform()).SetId("UpdateStackAmount");
  // The event comes before the tweens finish: a group lasting 2 seconds raises it after 1.7.
  co_await kt::WaitSeconds{kEventShare * static_cast<float>(group.Duration(true))};
  OnAmountChanged.Raise(amount);
}

KT_COMPONENT_FIELDS(STChipStack) {
  t.Field("_chipTemplate", &STChipStack::_chipTemplate)
      .Field("_offset", &STChipStack::_offset)
      .Field("_content", &STChipStack::_content)
      .Field("_poolName", &STChipStack::_poolName)
      .Field("_randomStartOffset", &STChipStack::_randomStartOffset)
      .Field("_randomEndOffset", &STChipStack::_randomEndOffset)
      .Field("_chips", &STChipStack::_chips)
      .Field("_chipLimit", &STChipStack::_chipLimit)
      .Field("_moveTime", &STChipStack::_moveTime)
      .Field("_delayTime", &STChipStack::_delayTime)
      .Field("_units", &STChipStack::_units);
}

}  // namespace Frameworks::Casino
