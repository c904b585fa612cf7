/*
 * Builds live game objects from one JSON description of a card table and checks what each
 * component made of its fields. The text is parsed and instantiated once, and the returned roots
 * are then read by position in the order of the JSON array. The checks go past plain field values:
 * they turn a card over, look up a pool by name and put an amount on the chip stack. References by
 * id have to be resolved for this, since the card uses its deck and the stack uses its chip
 * template and content node.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "casino/card_flip.h"
#include "casino/st_chip_stack.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/scene_data.h"
#include "platform/pool/object_pool.h"
#include "support/engine_fixture.h"

namespace Frameworks::Casino {
namespace {

class SceneDataTest : public kt::test::EngineTest {};

// A table as downloaded content writes it: the deck's table with a hole, a card
// wired to it with its flip, and a stack fed by a named pool.
constexpr const char* kTable = R"({"objects": [
  {"id": "deck", "name": "Deck", "components": [{"type": "Frameworks.Casino.STDeck", "fields": {
     "Cards": [{"suit": 1, "rank": 1, "sprite": "spade_ace"}, null, {"suit": 1, "rank": 3, "sprite": "spade_3"}],
     "DummyCard": {"suit": 3, "rank": 1, "sprite": "back"}}}]},
  {"id": "card", "name": "Card", "components": [
     {"type": "kt.Image"},
     {"type": "Frameworks.Casino.STCard", "fields": {"deck": {"ref": "deck"}, "_suit": 1, "_rank": 3, "_isDummy": true}},
     {"type": "Frameworks.Casino.STCardFlip"}]},
  {"name": "Pool", "components": [{"type": "kt.ObjectPool", "fields": {"poolName": "table-chips"}}]},
  {"id": "chip", "name": "Chip", "active": false, "components": [
     {"type": "kt.Image"}, {"type": "Frameworks.Casino.STChip"}]},
  {"id": "stack", "name": "Stack", "components": [{"type": "Frameworks.Casino.STChipStack", "fields": {
     "_chipTemplate": {"ref": "chip"}, "_content": {"ref": "content"}, "_poolName": "table-chips",
     "_offset": [0, 8], "_units": [100, 10], "_chipLimit": 3, "_moveTime": 0.2, "_delayTime": 0.1}}],
   "children": [{"id": "content", "name": "Content"}]}
]})";

TEST_F(SceneDataTest, TableComponentsReadTheirFields) {
  kt::LogCapture log;
  auto roots = kt::SceneData::Instantiate(nlohmann::json::parse(kTable));
  // Five top-level entries give five roots. "Content" is nested under "Stack", so it is not
  // counted.
  ASSERT_EQ(roots.size(), 5u);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // log.
  EXPECT_TRUE(log.Lines(kt::LogLevel::Warning).empty()) << log.Lines().front();
  auto* deck = roots[0]->GetComponent<STDeck>();
  ASSERT_EQ(deck->Cards.size(), 3u);
  // The null entry keeps its slot, so rank 3 stays at index 2 and does not move up to 1.
  EXPECT_EQ(deck->Cards[1], nullptr);
  EXPECT_EQ(deck->Cards[2]->sprite->name, "spade_3");
  EXPECT_EQ(deck->DummyCard->suit, STCard::STCardSuit::Club);

  auto* card = roots[1]->GetComponent<STCard>();
  EXPECT_TRUE(card->deck == deck);
  EXPECT_EQ(card->Rank(), STCard::STCardRank::Three);
  card->SetIsDummy(false);
  // Twelve frames of 0.05 s give the flip time to end before the sprite is read.
  kt::Engine::StepSeconds(0.6, 0.05);
  ASSERT_NE(card->image->sprite, nullptr);
  EXPECT_EQ(card->image->sprite->name, "spade_3");  // the flip listened

  EXPECT_NE(kt::ObjectPool::Find("table-chips"), nullptr);
  auto* stack = roots[4]->GetComponent<STChipStack>();
  // 120 splits into 100 + 10 + 10, which is three chips and exactly the _chipLimit of 3.
  stack->ChangeAmount(120);
  EXPECT_EQ(stack->_content->childCount(), 3);
  EXPECT_EQ(stack->ChipLimit(), 3.0);
}

}  // namespace
}  // namespace Frameworks::Casino
