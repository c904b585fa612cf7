/*
 * Checks chips flying between two points, the gradual clearing of a pile and the label that counts
 * towards the stack's amount. Flights take chips from the stack's pool, parent them to its content
 * node and move them over several frames, so the tests step the clock to moments just before and
 * after a landing. The label tests reuse the same stack: its amount event starts the label's
 * count, or a test calls the label's handler directly to leave the pile's timing out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "casino/st_chip.h"
#include "casino/st_chip_stack.h"
#include "casino/st_chip_stack_extension.h"
#include "casino/st_chip_stack_label.h"
#include "platform/culture/culture.h"
#include "platform/engine/game_object.h"
#include "platform/engine/resources.h"
#include "platform/pool/object_pool.h"
#include "platform/tween/tween.h"
#include "support/engine_fixture.h"

namespace Frameworks::Casino {
namespace {

class FlightTest : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pool = kt::ObjectPool::Create("chips");
    kt::GameObject* tmpl = kt::Resources::CreateTemplate("chip");
    tmpl->AddComponent<kt::Image>();
    auto* chip = tmpl->AddComponent<STChip>();
    auto* go = kt::GameObject::Create("stack");
    go->SetActive(false);
    stack = go->AddComponent<STChipStack>();
    content = kt::GameObject::Create("content", go->transform())->transform();
    stack->_content = content;
    stack->_chipTemplate = chip;
    stack->_poolName = "chips";
    stack->_offset = {0, 10};
    // With a single unit of 1, small amounts equal the number of chips, so ChangeAmount(2) shows
    // two.
    stack->_units = {1};
    go->SetActive(true);
    seat = kt::GameObject::Create("seat")->transform();
    seat->SetPosition({-300, -100, 0});
    pot = kt::GameObject::Create("pot")->transform();
    pot->SetPosition({0, 100, 0});
  }
  int ActiveChips() const {
    int n = 0;
    for (auto* c : content->children()) n += c->gameObject()->activeSelf() ? 1 : 0;
    return n;
  }
  // Counts chips that the pool regards as returned although they are still children of the content
  // node. Child count alone cannot tell a landed and returned chip from one in use.
  int HeldChips() const {
    int n = 0;
    for (auto* c : content->children()) n += pool->IsDespawned(c) ? 1 : 0;
    return n;
  }

  kt::ObjectPool* pool = nullptr;
  STChipStack* stack = nullptr;
  kt::Transform* content = nullptr;
  kt::Transform* seat = nullptr;
  kt::Transform* pot = nullptr;
};

TEST_F(FlightTest, NoChipsMeansNoFlight) {
  STChipStackExtension::MoveChips(stack, seat, pot, 100, 0);
  EXPECT_EQ(content->childCount(), 0);
  EXPECT_EQ(kt::Tweens::ActiveCount(), 0);
  // With an empty chip list the routine ends inside StartRoutine, without waiting for a frame.
  auto task = stack->StartRoutine(STChipStackExtension::MoveChipsYield(stack, {}, {}, {}, {}, {}, {}, 0.25f, 0.1f, false));
  EXPECT_FALSE(task.Running());
}

TEST_F(FlightTest, FlightLandsAfterTheChipsAlreadyShown) {
  stack->ChangeAmount(2);
  kt::Engine::StepSeconds(1, 0.05);
  ASSERT_EQ(ActiveChips(), 2);
  STChipStackExtension::MoveChips(stack, seat, pot, 0, 3);
  EXPECT_EQ(ActiveChips(), 5);
  // Children 0 and 1 are the chips of the pile and the flight's chips come after them. They are
  // put at the seat at once, before the first step.
  auto* first = content->GetChild(2);
  EXPECT_EQ(first->position(), seat->position());
  kt::Engine::StepSeconds(1, 0.05);
  for (int i = 0; i < 3; ++i) {
    auto* chip = content->GetChild(2 + i);
    // The height is the pot's 100 plus 10 per place, so the first flown chip at place 5 ends at
    // 150.
    EXPECT_EQ(chip->position(), (kt::Vector3{0, 150.0f + 10 * i, 0})) << i;  // places 5, 6 and 7
    EXPECT_FLOAT_EQ(chip->GetComponent<kt::Image>()->color.a, 1.0f);
  }
}

TEST_F(FlightTest, FlightWaitsForItsLastChip) {
  std::vector<kt::Ref<kt::Transform>> chips = stack->GetChipFromPool(5);
  auto task = stack->StartRoutine(
      STChipStackExtension::MoveChipsYield(stack, {0, 0, 0}, {0, 0, 0}, chips, {}, {}, {}, 0.25f, 0.1f, false));
  // Five chips need 0.55 s: the last starts at 0.3 s and flies for 0.25 s. The two checks, at 0.54
  // and 0.56 s, sit on either side of that.
  kt::Engine::StepSeconds(0.54, 0.01);
  EXPECT_TRUE(task.Running());
  kt::Engine::StepSeconds(0.02, 0.01);
  EXPECT_FALSE(task.Running());
}

TEST_F(FlightTest, DespawningFlightSendsEachChipBackAsItLands) {
  STChipStackExtension::MoveChipsAndDespawn(stack, seat, pot, 0, 3);
  kt::Engine::StepSeconds(0.2, 0.01);
  EXPECT_EQ(HeldChips(), 0);
  kt::Engine::StepSeconds(0.1, 0.01);  // 0.3: the first (0.25) and second (0.325) differ
  EXPECT_EQ(HeldChips(), 1);
  // The third chip lands at 0.4 s, so by 0.5 s all three are back.
  kt::Engine::StepSeconds(0.2, 0.01);
  EXPECT_EQ(HeldChips(), 3);
  EXPECT_EQ(content->childCount(), 3);  // they stay where they landed, deactivated
  EXPECT_EQ(ActiveChips(), 0);
}

TEST_F(FlightTest, ClearingTakesATenthPerChip) {
  stack->ChangeAmount(5);
  kt::Engine::StepSeconds(1, 0.05);
  STChipStackExtension::Despawn(stack);
  // Halfway through the first tenth only the fade has begun and no chip is gone yet. At 0.45 s
  // four tenths have passed and one chip is left, and at 0.51 s the last has gone too.
  kt::Engine::StepSeconds(0.05, 0.01);
  EXPECT_EQ(ActiveChips(), 5);
  EXPECT_LT(content->GetChild(0)->GetComponent<kt::Image>()->color.a, 1.0f);  // fading
  kt::Engine::StepSeconds(0.4, 0.01);
  EXPECT_EQ(ActiveChips(), 1);
  kt::Engine::StepSeconds(0.06, 0.01);
  EXPECT_EQ(ActiveChips(), 0);
  EXPECT_EQ(HeldChips(), 5);
  EXPECT_EQ(content->childCount(), 5);
}

TEST_F(FlightTest, InactiveStackFliesNothing) {
  // Disabling the component alone, with its object still active, is enough to stop all three calls
  // from taking chips.
  stack->SetEnabled(false);
  STChipStackExtension::MoveChips(stack, seat, pot, 0, 3);
  STChipStackExtension::MoveChipsAndDespawn(stack, seat, pot, 0, 3);
  STChipStackExtension::Despawn(stack);
  EXPECT_EQ(content->childCount(), 0);
  // A null stack must be tolerated as well; the call only has to return.
  STChipStackExtension::MoveChips(nullptr, seat, pot, 0, 3);
}

// ------------------------------------------------------------------ label

class TestLabel : public STChipStackLabel {
 public:
  void Configure(STChipStack* s, kt::Text* t, bool zero, bool decimals) {
    stack = s;
    label = t;
    zeroShow = zero;
    floatingPoint = decimals;
  }
};

class LabelTest : public FlightTest {
 protected:
  TestLabel* MakeLabel(bool zeroShow, bool floatingPoint) {
    auto* go = kt::GameObject::Create("label");
    go->SetActive(false);
    text = go->AddComponent<kt::Text>();
    // A leftover text shows whether waking really resets the label.
    text->text = "stale";
    auto* l = go->AddComponent<TestLabel>();
    l->Configure(stack, text, zeroShow, floatingPoint);
    go->SetActive(true);
    return l;
  }
  // Held as a member so that the culture applies for the whole test, which keeps separators
  // independent of the machine's settings.
  kt::ScopedCulture english{"en-US"};
  kt::Text* text = nullptr;
};

TEST_F(LabelTest, CountsDownToZeroAndHides) {
  auto* label = MakeLabel(false, false);
  EXPECT_EQ(text->text, "");
  // The label deactivates its own object at zero, yet it must still hear the stack, since the next
  // amount has to bring it back.
  EXPECT_FALSE(label->gameObject()->activeSelf());
  stack->ChangeAmount(1500);
  // Long enough for both stages: the five-chip pile raises its event at about 0.47 s, and only
  // then does the label begin to count.
  kt::Engine::StepSeconds(1.2, 0.05);
  EXPECT_EQ(text->text, "1,500");
  EXPECT_TRUE(label->gameObject()->activeSelf());

  stack->ChangeAmount(0);
  // Partway down the text is neither the old nor the new value, and the label must stay visible
  // until the count reaches zero.
  kt::Engine::StepSeconds(0.3, 0.05);
  EXPECT_NE(text->text, "1,500");
  EXPECT_NE(text->text, "0");
  EXPECT_TRUE(label->gameObject()->activeSelf());
  kt::Engine::StepSeconds(0.3, 0.05);
  EXPECT_EQ(text->text, "0");
  EXPECT_FALSE(label->gameObject()->activeSelf());
}

TEST_F(LabelTest, ZeroShowKeepsTheLabelAndANonNumberRestartsFromZero) {
  auto* label = MakeLabel(true, false);
  EXPECT_TRUE(label->gameObject()->activeSelf());
  // A text that does not parse as a number gives no starting value, so the count begins at 0 and
  // writes that at once, before any step.
  text->text = "lots";
  label->OnStackAmountChanged(100);
  EXPECT_EQ(text->text, "0");
  kt::Engine::StepSeconds(0.1, 0.05);
  std::string mid = text->text;
  EXPECT_NE(mid, "0");
  EXPECT_NE(mid, "100");
  kt::Engine::StepSeconds(0.45, 0.05);
  EXPECT_EQ(text->text, "100");
  label->OnStackAmountChanged(0);
  kt::Engine::StepSeconds(0.55, 0.05);
  EXPECT_EQ(text->text, "0");
  EXPECT_TRUE(label->gameObject()->activeSelf());
}

TEST_F(LabelTest, FormatsInTheCurrentCulture) {
  struct Case {
    bool decimals;
    // Without decimals 1234.5 becomes 1,235, so a half goes up and not to the even 1,234.
    const char* want;
  } cases[] = {{true, "1,234.50"}, {false, "1,235"}};
  for (auto& c : cases) {
    auto* label = MakeLabel(false, c.decimals);
    label->OnStackAmountChanged(1234.5);
    kt::Engine::StepSeconds(0.55, 0.05);
    EXPECT_EQ(text->text, c.want);
    kt::Destroy(label->gameObject());
  }
}

}  // namespace
}  // namespace Frameworks::Casino
