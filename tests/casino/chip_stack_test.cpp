/*
 * Checks how an amount of money becomes a pile of chips, first as pure arithmetic and then as
 * animated objects. The breakdown tests call static functions and need no scene. The other tests
 * build a stack, a picture package and a pool in the fixture, call ChangeAmount, step the engine
 * clock by hand and then look at the children of the content node and at the recorded events.
 * Since chips and amounts change at once but positions and events need time, where each check
 * stands between the steps matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "casino/st_chip.h"
#include "casino/st_chip_stack.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/resources.h"
#include "platform/engine/time.h"
#include "platform/pool/object_pool.h"
#include "platform/tween/tween.h"
#include "support/engine_fixture.h"

namespace Frameworks::Casino {
namespace {

using Breakdown = STChipStack::Breakdown;

// Each wanted entry pairs an index into the units with a count, and the limit caps the sum of the
// counts. With 1234 and limit 5, one 1000 and two 100s use three places, so the three 10s are cut
// to two and the 1s are not reached. The cases around 0.99 pin the rounding: 0.99 still makes a
// whole chip, 0.989 does not.
TEST(ChipBreakdown, StackBreakdownFollowsTheGreedyPassAndTheLimit) {
  const std::vector<float> decimal{1000, 100, 10, 1};
  const std::vector<float> one{1};
  struct Case {
    double amount;
    const std::vector<float>* units;
    int limit;
    Breakdown want;
  } cases[] = {
      {1234, &decimal, 5, {{0, 1}, {1, 2}, {2, 2}}},  // index 2 would bring 6: cut to 2
      {1234, &decimal, 4, {{0, 1}, {1, 2}, {2, 1}}},
      {1234, &decimal, 6, {{0, 1}, {1, 2}, {2, 3}}},  // the limit is reached exactly: stop
      {1234, &decimal, 10, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {1034, &decimal, 10, {{0, 1}, {2, 3}, {3, 4}}},  // no entry for a zero count
      {0.995, &one, 5, {{0, 1}}},
      {0.99, &one, 5, {{0, 1}}},
      {0.989, &one, 5, {}},
      {0.5, &one, 5, {}},  // 50.5 rounds to 50: half a chip is none
      {-5, &decimal, 5, {}},
      {0, &decimal, 5, {}},
  };
  for (auto& c : cases)
    EXPECT_EQ(STChipStack::CalcChipQuantity(c.amount, *c.units, c.limit), c.want) << c.amount << " limit " << c.limit;
  EXPECT_TRUE(STChipStack::CalcChipQuantity(50, {}, 5).empty());
  // Units at or below zero count as the smallest positive float: the pile is full at once.
  const std::vector<float> zero{0};
  EXPECT_EQ(STChipStack::CalcChipQuantity(3, zero, 5), (Breakdown{{0, 5}}));
}

// Unlike the stack's breakdown, this one returns one count per unit, zeros included, and has no
// limit. For 57 the 50 goes once, the remaining 7 holds no 10 and one 5, and the last 2 are
// dropped, giving 1, 0, 1. A negative amount keeps the full length with zeros, while an empty unit
// list gives an empty result.
TEST(ChipBreakdown, PackageBreakdownKeepsEveryUnit) {
  const std::vector<float> units{50, 10, 5};
  EXPECT_EQ(STUnitChipPackage::CalcChipQuantity(57, units), (std::vector<std::int32_t>{1, 0, 1}));
  EXPECT_EQ(STUnitChipPackage::CalcChipQuantity(-3, units), (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(STUnitChipPackage::CalcChipQuantity(1'000'000, units), (std::vector<std::int32_t>{20000, 0, 0}));
  const std::vector<float> one{1};
  EXPECT_EQ(STUnitChipPackage::CalcChipQuantity(0.99, one), (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(STUnitChipPackage::CalcChipQuantity(57, {}).empty());
}

class ChipStackTest : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pool = kt::ObjectPool::Create("chips");
    package = kt::GameObject::Create("package")->AddComponent<STChipPackage>();
    for (int i = 0; i < 4; ++i) package->m_chips.push_back(kt::Sprite::Named("chip" + std::to_string(i)));
    kt::GameObject* tmpl = kt::Resources::CreateTemplate("chip");
    tmpl->AddComponent<kt::Image>();
    auto* chip = tmpl->AddComponent<STChip>();
    chip->m_package = package;

    auto* go = kt::GameObject::Create("stack");
    // The object stays inactive while its fields are filled in, so the stack wakes with its
    // content, template, pool name and units already set.
    go->SetActive(false);
    stack = go->AddComponent<STChipStack>();
    content = kt::GameObject::Create("content", go->transform())->transform();
    // A foot away from the origin makes the position checks fail if a chip is laid in local
    // instead of world coordinates.
    content->SetPosition({100, 200, 0});
    stack->_content = content;
    stack->_chipTemplate = chip;
    stack->_poolName = "chips";
    stack->_offset = {0, 10};
    stack->_units = {1000, 100, 10, 1};
    go->SetActive(true);
    stack->OnAmountChanged.Add([this](double a) {
      events.push_back(a);
      event_times.push_back(kt::Time::time());
    });
  }

  // Chips in child order, which the tests rely on as the order from the foot up. Deactivated
  // children are skipped.
  std::vector<kt::Transform*> Active() const {
    std::vector<kt::Transform*> out;
    for (auto* c : content->children())
      if (c->gameObject()->activeSelf()) out.push_back(c);
    return out;
  }
  // The dash stands for a missing sprite, so a comparison fails with a readable message instead of
  // dereferencing null.
  static std::string Picture(kt::Transform* t) {
    auto& s = t->GetComponent<kt::Image>()->sprite;
    return s ? s->name : "-";
  }

  kt::ObjectPool* pool = nullptr;
  STChipPackage* package = nullptr;
  STChipStack* stack = nullptr;
  kt::Transform* content = nullptr;
  std::vector<double> events;
  std::vector<double> event_times;
};

TEST_F(ChipStackTest, PackageLooksAndTheUnitFallback) {
  auto* chip = kt::GameObject::Create("c")->AddComponent<STChip>();
  chip->m_package = package;
  chip->Apply(2);
  EXPECT_EQ(chip->m_image->sprite, package->m_chips[2]);
  chip->Apply(-1);
  EXPECT_EQ(chip->m_image->sprite, nullptr);
  // A valid picture goes on first, so the null below proves that an index past the end clears the
  // image and does not just leave it alone.
  chip->Apply(1);
  chip->Apply(4);  // one past the pictures
  EXPECT_EQ(chip->m_image->sprite, nullptr);
  for (int i = 0; i < 50; ++i) {
    int r = package->Random(chip);
    EXPECT_TRUE(r >= 0 && r < 4) << r;
  }
  // This stack wakes as soon as it is added, with no units set, and so shows the fallback: a
  // single unit of the smallest positive float, which avoids dividing by zero.
  auto* bare = kt::GameObject::Create("bare")->AddComponent<STChipStack>();
  EXPECT_EQ(bare->_units, (std::vector<float>{std::numeric_limits<float>::denorm_min()}));
  EXPECT_EQ(bare->ChipLimit(), 5.0);
}

TEST_F(ChipStackTest, UpdateLaysThePileAndRaisesAfterMostOfTheAnimation) {
  stack->ChangeAmount(1234);
  EXPECT_EQ(stack->Chips(), 1234);  // stored when the update starts
  EXPECT_TRUE(kt::Tweens::IsTweening("UpdateStackAmount"));
  ASSERT_EQ(Active().size(), 5u);
  EXPECT_EQ(stack->getChipsCount(), 5);
  // Steps of 5 ms keep the event's recorded time within one step of the true moment, which is the
  // tolerance used below. The bounds are absolute engine times, so the clock must not advance
  // before ChangeAmount.
  kt::Engine::StepUntil([&] { return !events.empty(); }, 200, 0.005);
  ASSERT_EQ(events, (std::vector<double>{1234}));
  // 5 chips, 0.25 s each, 0.1 s stagger: the group lasts 0.55 s, the event comes at 0.85 of it
  EXPECT_GE(event_times[0], 0.4675 - 1e-6);
  EXPECT_LT(event_times[0], 0.4675 + 0.005);
  // The event comes before the animation ends, so the last chips need this extra time to land
  // before their places are checked.
  kt::Engine::StepSeconds(0.2, 0.01);
  auto chips = Active();
  ASSERT_EQ(chips.size(), 5u);
  const char* looks[] = {"chip0", "chip1", "chip1", "chip2", "chip2"};  // largest first, from the foot up
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(chips[i]->position(), (kt::Vector3{100, 200 + 10.0f * i, 0})) << i;
    EXPECT_EQ(Picture(chips[i]), looks[i]) << i;
    EXPECT_FLOAT_EQ(chips[i]->GetComponent<kt::Image>()->color.a, 1.0f) << i;
  }
}

TEST_F(ChipStackTest, LastChipWaitsForItsStagger) {
  stack->ChangeAmount(5);  // five chips of 1
  // The chips exist as soon as ChangeAmount returns, so the last one can be picked before any
  // step. It starts at 0.55 - 0.25 = 0.3 s, hence the look at 0.29 s, and has landed by 0.56 s,
  // four offsets of 10 above the foot.
  kt::Transform* last = Active().back();
  kt::Engine::StepSeconds(0.29, 0.01);
  EXPECT_EQ(last->position(), (kt::Vector3{100, 200, 0}));  // still at the foot
  kt::Engine::StepSeconds(0.27, 0.01);
  EXPECT_EQ(last->position(), (kt::Vector3{100, 240, 0}));
}

// Going from 1234 to 100 shrinks the pile from five chips to one. The surviving object is reused
// rather than replaced, so it must also change its picture from chip0 to chip1.
TEST_F(ChipStackTest, SmallerAmountKeepsTheFirstChipsAndSendsTheRestBackAtOnce) {
  stack->ChangeAmount(1234);
  kt::Engine::StepSeconds(1, 0.05);
  auto before = Active();
  stack->ChangeAmount(100);
  auto after = Active();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[0]->position(), (kt::Vector3{100, 200, 0}));  // re-laid from the foot
  for (size_t i = 1; i < before.size(); ++i) {
    EXPECT_TRUE(pool->IsDespawned(before[i]));
    EXPECT_EQ(before[i]->parent(), pool->transform());
  }
  EXPECT_EQ(stack->getChipsCount(), 5);  // kept chips plus those sent back
  kt::Engine::StepSeconds(1, 0.05);
  EXPECT_EQ(Picture(after[0]), "chip1");

  // Growing again reuses the pooled chips instead of copying the template.
  stack->ChangeAmount(1234);
  EXPECT_EQ(Active().size(), 5u);
  // The four chips sent back plus the one kept make up the five needed, so the pool must end up
  // with none left over.
  EXPECT_EQ(pool->DespawnedCount(), 0);
  EXPECT_EQ(content->childCount(), 5);
}

TEST_F(ChipStackTest, NegativeAmountClearsThePileAndReportsItself) {
  // An amount of 30 gives three chips of 10, the three that the pool must hold after the negative
  // amount.
  stack->ChangeAmount(30);
  kt::Engine::StepSeconds(1, 0.05);
  events.clear();
  stack->ChangeAmount(-20);
  EXPECT_EQ(stack->Chips(), -20);
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(pool->DespawnedCount(), 3);
  kt::Engine::StepSeconds(0.2, 0.05);
  EXPECT_EQ(events, (std::vector<double>{-20}));
}

TEST_F(ChipStackTest, SameAmountRunsAgainButAnInactiveStackNeverUpdates) {
  stack->ChangeAmount(0);
  stack->ChangeAmount(0);  // replaces the first: one event
  kt::Engine::StepSeconds(0.2, 0.05);
  EXPECT_EQ(events.size(), 1u);
  // The previous update has finished by now, so an unchanged amount starts a new one and raises a
  // second event.
  stack->ChangeAmount(0);
  kt::Engine::StepSeconds(0.2, 0.05);
  EXPECT_EQ(events.size(), 2u);

  // On an inactive stack neither the force flag nor a new amount has an effect: the stored amount
  // stays 0, no event comes and no chip is made.
  stack->gameObject()->SetActive(false);
  for (bool force : {false, true}) {
    stack->ChangeAmount(0, force);
    stack->ChangeAmount(70, force);
  }
  kt::Engine::StepSeconds(1, 0.05);
  EXPECT_EQ(stack->Chips(), 0);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(content->childCount(), 0);
}

TEST_F(ChipStackTest, ReplacedUpdateNeverRaisesButItsAnimationsPlayOn) {
  stack->ChangeAmount(3);
  kt::Engine::StepSeconds(0.1, 0.05);
  // At 0.1 s the first update cannot have raised yet, since even a single chip's 0.25 s would put
  // its event at 0.2125 s. The event for 3 must therefore be dropped, not merely come first.
  stack->ChangeAmount(3000);
  kt::Engine::StepSeconds(1, 0.05);
  EXPECT_EQ(events, (std::vector<double>{3000}));
}

TEST_F(ChipStackTest, PileFollowsTheContentAxesAndSpread) {
  content->SetEulerAngles({0, 0, 90});
  content->SetLocalScale({2, 2, 2});
  stack->_offset = {1, 10};
  stack->ChangeAmount(3);
  kt::Engine::StepSeconds(1, 0.05);
  auto chips = Active();
  ASSERT_EQ(chips.size(), 3u);
  // up x 10 x i and right x 1 x i, turned a quarter and doubled
  kt::Vector3 p = chips[2]->position();
  EXPECT_NEAR(p.x, 100 - 40, 1e-3);
  EXPECT_NEAR(p.y, 200 + 4, 1e-3);

  // The spread is bounded on the world axes, at most 5 in x and 3 in y around the exact place, and
  // the content's turn and doubling do not enlarge it.
  stack->_randomEndOffset = {5, 3};
  stack->ChangeAmount(3, true);
  kt::Engine::StepSeconds(1, 0.05);
  for (int i = 0; i < 3; ++i) {
    kt::Vector3 exact = kt::Vector3{100, 200, 0} + kt::Vector3{-20.0f * i, 2.0f * i, 0};
    kt::Vector3 q = Active()[i]->position();
    EXPECT_LE(std::fabs(q.x - exact.x), 5.0001f);
    EXPECT_LE(std::fabs(q.y - exact.y), 3.0001f);
    EXPECT_EQ(q.z, 0.0f);
  }
}

TEST_F(ChipStackTest, MissingPoolIsReportedAndThePileStaysEmpty) {
  kt::LogCapture log;
  // The name changes after the stack has woken, so the test depends on the pool being looked up by
  // name when chips are needed.
  stack->_poolName = "nowhere";
  stack->ChangeAmount(5);
  EXPECT_TRUE(Active().empty());
  EXPECT_TRUE(log.ContainsSubstring("no object pool is registered under \"nowhere\""));
}

}  // namespace
}  // namespace Frameworks::Casino
