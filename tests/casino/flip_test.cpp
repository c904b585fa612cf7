/*
 * Checks how cards turn from back to face. Turning a card up with SetIsDummy raises a change that
 * the flip component hears; it rotates the card to edge-on, swaps the picture there and rotates on
 * to flat. The tests step the clock to these moments and compare the shown sprite and the
 * rotation. Variants differ in the wait before the turn, in the angles they touch and, for the
 * community card, in a slide that comes first. The last test covers only the order of sibling
 * nodes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "casino/card_flip.h"
#include "platform/engine/game_object.h"
#include "support/engine_fixture.h"

namespace Frameworks::Casino {
namespace {

using Suit = STCard::STCardSuit;
using Rank = STCard::STCardRank;
using Sprite = std::shared_ptr<kt::Sprite>;

// Degrees between a node's world rotation and no rotation at all.
float TurnFromFlat(const kt::Transform* t) { return kt::Quaternion::Angle(t->rotation(), kt::Quaternion::identity()); }

class FlipTest : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    deck = kt::GameObject::Create("deck")->AddComponent<STDeck>();
    // Suits and ranks count from 1, so index 0 is suit 1, rank 1 and index 25 is suit 2, rank 13.
    // The order matters because a card that was never given a value shows entry 0.
    for (int i = 0; i < 52; ++i)
      deck->Cards.push_back(std::make_shared<STCardData>(static_cast<Suit>(i / 13 + 1), static_cast<Rank>(i % 13 + 1),
                                                         kt::Sprite::Named("face" + std::to_string(i))));
    deck->DummyCard->sprite = back;
  }
  // A card object with a flip of type F; `setup` runs before the object wakes.
  template <typename F>
  F* MakeCard(const std::function<void(STCard*, F*)>& setup = nullptr) {
    auto* go = kt::GameObject::Create("card");
    // Kept inactive until the deck is set and the setup has run, because some flips already act on
    // the card when they wake.
    go->SetActive(false);
    auto* card = go->AddComponent<STCard>();
    card->deck = deck;
    auto* flip = go->AddComponent<F>();
    if (setup) setup(card, flip);
    go->SetActive(true);
    return flip;
  }
  static STCard* CardOf(kt::Component* c) { return c->GetComponent<STCard>(); }
  // Sprites are compared by pointer, so a test passes only with the very object that the deck
  // holds.
  static Sprite Shown(kt::Component* c) { return c->GetComponent<kt::Image>()->sprite; }
  Sprite Face(Suit s, Rank r) const { return deck->GetCardData(s, r)->sprite; }

  STDeck* deck = nullptr;
  Sprite back = kt::Sprite::Named("back");
};

TEST_F(FlipTest, DelayedFlipShowsTheFaceAtTheTurnAndEndsFlat) {
  auto* flip = MakeCard<STCardFlip>();
  flip->setDelay(0.5f);
  STCard* card = CardOf(flip);
  card->ChangeCard(Suit::Heart, Rank::Queen);
  // The card has to be face-down first, both to have its back on show and so that turning it up
  // counts as a change.
  card->ShowDummy();
  card->SetIsDummy(false);  // raises the change at t = 0
  for (int i = 0; i < 6; ++i) Step(0.1);
  EXPECT_EQ(Shown(flip), back);
  // The turn began at 0.5 s and takes 0.2 s to edge-on, so 0.6 s is its middle. The wide margin
  // leaves room for easing.
  EXPECT_NEAR(TurnFromFlat(flip->transform()), 45.0f, 30.0f);  // on its way to edge-on
  Step(0.1);  // 0.7 s
  EXPECT_EQ(Shown(flip), Face(Suit::Heart, Rank::Queen));
  EXPECT_NEAR(TurnFromFlat(flip->transform()), 90.0f, 0.1f);
  Step(0.1);
  EXPECT_GT(TurnFromFlat(flip->transform()), 1.0f);
  Step(0.1);  // 0.9 s
  EXPECT_NEAR(TurnFromFlat(flip->transform()), 0.0f, 0.05f);
}

TEST_F(FlipTest, DisabledFlipNeitherListensNorFinishesItsWait) {
  auto* flip = MakeCard<STCardFlip>();
  flip->setDelay(0.5f);
  STCard* card = CardOf(flip);
  card->ShowDummy();
  card->SetIsDummy(false);
  Step(0.2);
  // At 0.2 s the flip is still waiting out its 0.5 s. The steps below run to 0.9 s, when an
  // undisturbed flip would be finished.
  flip->SetEnabled(false);  // the pending flip task stops
  Step(0.6);
  Step(0.1);
  EXPECT_EQ(Shown(flip), back);
  EXPECT_NEAR(TurnFromFlat(flip->transform()), 0.0f, 0.01f);

  // The image keeps the back even for a face-up card, which shows that the flip and not the card
  // draws the new face.
  card->ChangeCard(Suit::Club, Rank::Two);  // face-up, nobody listens
  Step(1);
  EXPECT_EQ(Shown(flip), back);
}

TEST_F(FlipTest, KTCardFlipTurnsOnlyTheYAngle) {
  auto* flip = MakeCard<KTCardFlip>([](STCard* c, KTCardFlip*) { c->transform()->SetLocalEulerAngles({10, 30, 0}); });
  CardOf(flip)->SetIsDummy(false);
  Step(0.1);
  kt::Vector3 mid = flip->transform()->localEulerAngles();
  EXPECT_NEAR(mid.x, 10.0f, 0.01f);
  // Angles read back between 0 and 360, so on the way from 30 to -90 the value falls below 30,
  // passes zero and continues down from 360. At edge-on -90 therefore reads as 270.
  EXPECT_TRUE(mid.y < 30.0f || mid.y > 180.0f) << mid.y;  // heading for -90
  Step(0.1);
  EXPECT_NEAR(flip->transform()->localEulerAngles().y, 270.0f, 0.05f);
  EXPECT_NEAR(flip->transform()->localEulerAngles().x, 10.0f, 0.01f);
  EXPECT_EQ(Shown(flip), deck->Cards[0]->sprite);
  Step(0.2);
  kt::Vector3 end = flip->transform()->localEulerAngles();
  EXPECT_NEAR(end.x, 10.0f, 0.01f);
  // The turn ends at 0 and not at the starting 30, while the x angle of 10 survives.
  EXPECT_NEAR(end.y, 0.0f, 0.05f);
  EXPECT_NEAR(end.z, 0.0f, 0.01f);
}

TEST_F(FlipTest, ImmediateVariantsEndAtZeroWhateverTheStart) {
  // One card starts tilted around z and the tile around x, so the final checks show that these
  // flips reset the whole rotation and not just y.
  auto* cw = MakeCard<Kelto::Games::Casinowar::CWSTCardFlip>(
      [](STCard* c, auto*) { c->transform()->SetLocalEulerAngles({0, 0, 30}); });
  CardOf(cw)->SetIsDummy(false);

  auto* tileDeck = kt::GameObject::Create("tiles")->AddComponent<DominoDeck>();
  auto entry = std::make_shared<DominoCardData>(DominoCard::DominoCardSuit::Zero, DominoCard::DominoCardRank::Zero);
  entry->sprite = kt::Sprite::Named("00");
  tileDeck->Cards = {entry};
  auto* tileObject = kt::GameObject::Create("tile");
  tileObject->transform()->SetEulerAngles({20, 0, 0});
  auto* domino = tileObject->AddComponent<DominoCardFlip>();
  // Adding the flip also brought the tile component, which is fetched here. The object is already
  // active, so the deck is set after waking but before the tile is turned up.
  auto* tile = tileObject->GetComponent<DominoCard>();
  tile->deck = tileDeck;
  tile->SetIsDummy(false);

  Step(0.1);
  // Neither card was told to show its back, so the image stays empty until the picture is set at
  // edge-on, 0.2 s in.
  EXPECT_EQ(Shown(cw), nullptr);
  EXPECT_EQ(tile->image->sprite, nullptr);
  Step(0.1);
  EXPECT_EQ(Shown(cw), deck->Cards[0]->sprite);
  EXPECT_EQ(tile->image->sprite, entry->sprite);
  Step(0.2);
  EXPECT_NEAR(TurnFromFlat(cw->transform()), 0.0f, 0.05f);
  EXPECT_NEAR(TurnFromFlat(domino->transform()), 0.0f, 0.05f);
}

TEST_F(FlipTest, CommunityCardShowsItsBackSlidesThenFlips) {
  using Kelto::Games::Poker::View::KTPokerCommunityCardFlip;
  auto* flip = MakeCard<KTPokerCommunityCardFlip>([this](STCard* c, KTPokerCommunityCardFlip* f) {
    c->ChangeCard(Suit::Spade, Rank::King);
    // Written straight to the field so that no change is raised. Waking must then turn the card
    // down by itself.
    c->_isDummy = false;  // face-up when the deal starts
    f->m_StartPosition = {0, 100, 0};
    f->m_DestinationPosition = {50, 0, 0};
  });
  STCard* card = CardOf(flip);
  EXPECT_TRUE(card->IsDummy());
  EXPECT_EQ(Shown(flip), back);
  EXPECT_EQ(flip->transform()->localPosition(), (kt::Vector3{0, 100, 0}));
  Step(0.1);
  Step(0.1);
  Step(0.1);  // 0.3 s: landed, turned up, the back still shows
  EXPECT_EQ(flip->transform()->localPosition(), (kt::Vector3{50, 0, 0}));
  EXPECT_FALSE(card->IsDummy());
  EXPECT_EQ(Shown(flip), back);
  Step(0.1);  // the flip's wait of 0 lasts one frame
  Step(0.1);
  EXPECT_EQ(Shown(flip), back);
  // The flip starts at 0.4 s, after its one frame of waiting, so 0.6 s is edge-on and the face
  // appears. The last 0.2 s bring the card flat at 0.8 s.
  Step(0.1);
  EXPECT_EQ(Shown(flip), Face(Suit::Spade, Rank::King));
  Step(0.2);
  EXPECT_NEAR(TurnFromFlat(flip->transform()), 0.0f, 0.05f);

  flip->SetEnabled(false);  // the back again
  EXPECT_TRUE(card->IsDummy());
  EXPECT_EQ(Shown(flip), back);
}

TEST_F(FlipTest, CommunityCardDisabledMidDealStaysDown) {
  using Kelto::Games::Poker::View::KTPokerCommunityCardFlip;
  auto* flip = MakeCard<KTPokerCommunityCardFlip>();
  Step(0.1);
  // At 0.1 s the slide is still under way, as it lands at 0.3 s. Disabling must also cancel the
  // turn-up that would follow the landing.
  flip->SetEnabled(false);
  Step(0.3);
  Step(0.5);
  EXPECT_TRUE(CardOf(flip)->IsDummy());
  EXPECT_EQ(Shown(flip), back);
}

TEST_F(FlipTest, CemeOrderIsStable) {
  auto* parent = kt::GameObject::Create("seat");
  // The creation order card1, bg, card2 is the default order that the last check expects back.
  auto* c1 = kt::GameObject::Create("card1", parent->transform());
  auto* bg = kt::GameObject::Create("bg", parent->transform());
  auto* c2 = kt::GameObject::Create("card2", parent->transform());
  auto* sib = parent->AddComponent<Kelto::Games::Ceme::KTCemeCardSibling>();
  sib->card1 = c1->transform();
  sib->card2 = c2->transform();
  sib->bgDummyCard = bg->transform();
  // Puts a space after each name, so the expected strings end in one too.
  auto order = [&] {
    std::string s;
    for (auto* t : parent->transform()->children()) s += t->gameObject()->name() + " ";
    return s;
  };
  sib->ChangeSiblingIdxCard();
  EXPECT_EQ(order(), "card1 card2 bg ");
  // A repeated call must not move anything further, even though the nodes no longer stand in their
  // default order.
  sib->ChangeSiblingIdxCard();
  EXPECT_EQ(order(), "card1 card2 bg ");
  sib->SetDefaultSiblingIdxCard();
  EXPECT_EQ(order(), "card1 bg card2 ");
}

}  // namespace
}  // namespace Frameworks::Casino
