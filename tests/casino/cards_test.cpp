/*
 * Checks the tables, the face-up state and the change events of playing cards, domino tiles and
 * dice. A card component asks its deck for the entry of a value, and an entry that is not found
 * turns into a dummy or default one. Turning a playing card or tile up, or giving a face-up one a
 * new value, raises OnValueCardChanged and leaves the picture to the listener, while other paths
 * set the picture directly. The fixtures record those events in raised, which several tests clear
 * after turning a card up so that only later events count.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "casino/dice_card.h"
#include "casino/domino_card.h"
#include "casino/st_card.h"
#include "platform/engine/game_object.h"
#include "support/engine_fixture.h"

namespace Frameworks::Casino {
namespace {

using Suit = STCard::STCardSuit;
using Rank = STCard::STCardRank;
using Sprite = std::shared_ptr<kt::Sprite>;

// Keeps the three values of one event, so that a test can check what was announced apart from what
// the image shows.
struct Raised {
  Suit suit;
  Rank rank;
  Sprite sprite;
};

class CardTest : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    deck = kt::GameObject::Create("deck")->AddComponent<STDeck>();
    // The order of this loop is the order that the lookup relies on: index = (suit - 1) × 13 +
    // (rank - 1), so suit 4 with rank 13 is entry 51, the last.
    for (int s = 1; s <= 4; ++s)
      for (int r = 1; r <= 13; ++r)
        deck->Cards.push_back(std::make_shared<STCardData>(static_cast<Suit>(s), static_cast<Rank>(r),
                                                           kt::Sprite::Named(std::to_string(s) + "/" + std::to_string(r))));
    back = kt::Sprite::Named("back");
    deck->DummyCard->sprite = back;
    card = kt::GameObject::Create("card")->AddComponent<STCard>();
    card->deck = deck;
    card->OnValueCardChanged.Add([this](Suit s, Rank r, Sprite p) { raised.push_back({s, r, p}); });
  }
  Sprite Face(Suit s, Rank r) const { return deck->GetCardData(s, r)->sprite; }
  Sprite Shown() const { return card->image->sprite; }

  STDeck* deck = nullptr;
  STCard* card = nullptr;
  Sprite back;
  std::vector<Raised> raised;
};

TEST_F(CardTest, DeckLookupIsBoundedOnlyByTheCombinedIndex) {
  // Only the sum is checked against the table. Suit 1 with rank 14 gives 0 + 13 = 13, the entry of
  // suit 2 rank 1, and suit 0 with rank 14 gives -13 + 13 = 0. Suit 0 with rank 13 gives -1 and
  // suit 5 with rank 1 gives 52, both outside, hence the dummy.
  struct Case {
    int suit, rank;
    int entry;  // -1: DummyCard
  } cases[] = {{1, 1, 0}, {4, 13, 51}, {2, 1, 13}, {1, 14, 13}, {0, 13, -1}, {5, 1, -1}, {0, 14, 0}};
  for (auto& c : cases) {
    auto got = deck->GetCardData(static_cast<Suit>(c.suit), static_cast<Rank>(c.rank));
    auto want = c.entry < 0 ? deck->DummyCard : deck->Cards[static_cast<size_t>(c.entry)];
    EXPECT_EQ(got, want) << c.suit << "/" << c.rank;
  }
  // This card has index 51, which is no longer below the table's size of 51.
  deck->Cards.pop_back();  // a table of 51 entries
  EXPECT_EQ(deck->GetCardData(Suit::Diamond, Rank::King), deck->DummyCard);
  deck->Cards[5] = nullptr;  // a hole is returned as it is
  EXPECT_EQ(deck->GetCardData(Suit::Spade, Rank::Six), nullptr);
}

TEST_F(CardTest, NewCardIsFaceDownSpadeAceWithItsOwnImage) {
  EXPECT_TRUE(card->IsDummy());
  EXPECT_EQ(card->Suit(), Suit::Spade);
  EXPECT_EQ(card->Rank(), Rank::Ace);
  EXPECT_EQ(card->image.get(), card->GetComponent<kt::Image>());
  // The dummy entry is a club, unlike a new card, which starts as a spade; a lookup that misses
  // can thus be told apart by its suit.
  EXPECT_EQ(STDeck().DummyCard->suit, Suit::Club);
}

TEST_F(CardTest, FaceDownChangeIsSilentAndTurningUpRaisesOnce) {
  // A foreign picture makes it visible that ChangeCard puts the back on again even though the card
  // was face-down already.
  card->image->sprite = kt::Sprite::Named("stale");
  card->ChangeCard(Suit::Heart, Rank::Queen);
  EXPECT_TRUE(raised.empty());
  EXPECT_EQ(Shown(), back);  // the back is applied again
  EXPECT_EQ(card->Suit(), Suit::Heart);

  card->ShowOriginalCard();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].suit, Suit::Heart);
  EXPECT_EQ(raised[0].rank, Rank::Queen);
  // The event carries the face, because the image itself still shows the back at this moment.
  EXPECT_EQ(raised[0].sprite, Face(Suit::Heart, Rank::Queen));
  EXPECT_EQ(Shown(), back);  // the listener puts the face in place
  EXPECT_FALSE(card->IsDummy());
}

TEST_F(CardTest, FaceUpCardRaisesOnlyForANewFace) {
  card->SetIsDummy(false);
  // Turning the card up has just raised an event, which must not count in the checks below.
  raised.clear();
  Sprite before = Shown();
  card->ChangeCard(Suit::Spade, Rank::Ace);  // the value it has
  EXPECT_TRUE(raised.empty());
  card->ChangeCard(Suit::Club, Rank::Ten);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].sprite, Face(Suit::Club, Rank::Ten));
  EXPECT_EQ(Shown(), before);  // nobody set the picture

  // ShowOriginalCard has two paths: from face-down it raises the event and leaves the image alone,
  // from face-up it sets the image and raises nothing.
  card->ShowOriginalCard();  // already face-up: direct, silent
  EXPECT_EQ(raised.size(), 1u);
  EXPECT_EQ(Shown(), Face(Suit::Club, Rank::Ten));
}

TEST_F(CardTest, ChangeOutsideTheTableTurnsTheCardDownAsTheBackFace) {
  card->SetIsDummy(false);
  raised.clear();
  // The index is (5 - 1) × 13 + 1 = 53, past the 52 entries, so the card takes over the suit and
  // rank of the dummy entry and is turned down without an event.
  card->ChangeCard(static_cast<Suit>(5), Rank::Two);
  EXPECT_TRUE(card->IsDummy());
  EXPECT_EQ(card->Suit(), Suit::Club);
  EXPECT_EQ(card->Rank(), Rank::Ace);
  EXPECT_EQ(Shown(), back);
  EXPECT_TRUE(raised.empty());
}

TEST_F(CardTest, IsDummyWritesActOnlyOnAChange) {
  auto other = kt::Sprite::Named("other");
  card->image->sprite = other;
  card->SetIsDummy(true);  // already face-down: not even a picture refresh
  EXPECT_EQ(Shown(), other);
  card->SetIsDummy(false);
  // Each real change from down to up raises one event; repeating the same value adds none.
  EXPECT_EQ(raised.size(), 1u);
  card->SetIsDummy(false);
  EXPECT_EQ(raised.size(), 1u);
  card->SetIsDummy(true);
  EXPECT_EQ(Shown(), back);
}

TEST_F(CardTest, WithoutADeckOnlyTheFlagMoves) {
  card->deck = nullptr;
  card->image->sprite = nullptr;
  card->ChangeCard(Suit::Heart, Rank::Two);
  card->ShowOriginalCard();
  EXPECT_EQ(card->Suit(), Suit::Spade);
  EXPECT_TRUE(card->IsDummy());
  // Written past the setter, because without a deck the card cannot be turned up in the normal
  // way. ShowDummy must then reset the flag although there is no back to show.
  card->_isDummy = false;
  card->ShowDummy();
  EXPECT_TRUE(card->IsDummy());
  EXPECT_EQ(Shown(), nullptr);
  EXPECT_TRUE(raised.empty());
}

TEST_F(CardTest, FlipAttachesADeckOnlyToACardWithout) {
  auto* second = kt::GameObject::Create("deck2")->AddComponent<STDeck>();
  second->Cards = deck->Cards;
  // Flip returns the card it was given, so calls can be chained. The deck argument is ignored here
  // because the card already has one.
  EXPECT_EQ(STCardExtension::Flip(card, second), card);
  EXPECT_TRUE(card->deck == deck);
  EXPECT_EQ(raised.size(), 1u);
  EXPECT_EQ(STCardExtension::FlipBack(card, second), card);
  EXPECT_TRUE(card->IsDummy());

  card->deck = nullptr;
  STCardExtension::FlipBack(card, second);
  EXPECT_TRUE(card->deck == second);
  // A null card is handed back as null and nothing is touched.
  EXPECT_EQ(STCardExtension::Flip(nullptr, deck), nullptr);
}

TEST(CardData, EqualityHashAndText) {
  STCardData a(Suit::Club, Rank::Ten, kt::Sprite::Named("x"));
  // Only the picture differs from a, which shows that equality and hash depend on suit and rank
  // alone.
  STCardData b(Suit::Club, Rank::Ten, kt::Sprite::Named("y"));
  STCardData c(Suit::Heart, Rank::Ten);
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
  // The hash is 637 + 7 × suit + rank, here 637 + 21 + 10 = 668.
  EXPECT_EQ(a.GetHashCode(), 637 + 7 * 3 + 10);
  EXPECT_FALSE(a.Equals(&c));
  EXPECT_FALSE(a.Equals(nullptr));
  EXPECT_EQ(a.ToString(), "Ten_of_Club");
  EXPECT_EQ(STCardData(Suit::Heart, Rank::Queen).ToString(), "Queen_of_Heart");
  EXPECT_EQ(STCardData().ToString(), "0_of_0");  // values without a name print as numbers
}

// ------------------------------------------------------------------ domino

using DSuit = DominoCard::DominoCardSuit;
using DRank = DominoCard::DominoCardRank;

// Builds one domino entry. The serie is the index in Cards of the entry that a lookup returns,
// which need not be this one. Without a picture name the sprite is left unset.
std::shared_ptr<DominoCardData> Tile(int s, int r, int serie, const std::string& picture = {}) {
  auto d = std::make_shared<DominoCardData>(static_cast<DSuit>(s), static_cast<DRank>(r));
  d->serie = serie;
  if (!picture.empty()) d->sprite = kt::Sprite::Named(picture);
  return d;
}

class DominoTest : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    deck = kt::GameObject::Create("deck")->AddComponent<DominoDeck>();
    deck->DummyCard->sprite = back;
    tile = kt::GameObject::Create("tile")->AddComponent<DominoCard>();
    tile->deck = deck;
    tile->OnValueCardChanged.Add([this](DSuit, DRank, Sprite p) { raised.push_back(p); });
  }
  DominoDeck* deck = nullptr;
  DominoCard* tile = nullptr;
  Sprite back = kt::Sprite::Named("back");
  std::vector<Sprite> raised;
};

TEST_F(DominoTest, LookupTakesTheLargerHalfFirstAndFollowsTheSerie) {
  EXPECT_EQ(deck->GetCardData(DSuit::Six, DRank::Three), deck->DummyCard);  // empty table
  // Three/Six is turned into 6/3 and finds entry 1, whose serie 3 leads to entry 3, so the 5/5
  // tile is returned. Entry 2 holds the smaller half first and is never matched.
  deck->Cards = {Tile(0, 0, 0), Tile(6, 3, 3), Tile(3, 6, 0), Tile(5, 5, 1, "55")};
  EXPECT_EQ(deck->GetCardData(DSuit::Three, DRank::Six), deck->Cards[3]);
  EXPECT_EQ(deck->GetCardData(DSuit::Six, DRank::Three), deck->Cards[3]);
  deck->Cards.push_back(Tile(6, 3, 1));  // a later entry for the same tile wins
  EXPECT_EQ(deck->GetCardData(DSuit::Three, DRank::Six), deck->Cards[1]);
  // With this entry and the next the table has 7 entries, so the series -1 and 7 lie just outside
  // the valid indexes 0 to 6. Such an entry is found but leads to the dummy.
  deck->Cards.push_back(Tile(4, 2, -1));
  deck->Cards.push_back(Tile(2, 1, 7));
  EXPECT_EQ(deck->GetCardData(DSuit::Two, DRank::Four), deck->DummyCard);
  EXPECT_EQ(deck->GetCardData(DSuit::One, DRank::Two), deck->DummyCard);
  EXPECT_EQ(deck->GetCardData(DSuit::One, DRank::One), deck->DummyCard);  // no entry at all
}

TEST_F(DominoTest, SeriesFollowTheDoubleSixSet) {
  const auto& desk = DominoDeck::CardDesk();
  // A double-six set has 7 × 8 / 2 = 28 tiles, listed by the smaller half: serie 0 to 6 are 0/0 to
  // 0/6, 7 starts 1/1 and 7 + 6 = 13 starts 2/2. The suit is the smaller half here, while lookups
  // in a deck put the larger first.
  ASSERT_EQ(desk.size(), 28u);
  struct Case {
    int serie, suit, rank;
  } cases[] = {{0, 0, 0}, {6, 0, 6}, {7, 1, 1}, {12, 1, 6}, {13, 2, 2}, {21, 3, 6}, {25, 5, 5}, {27, 6, 6}};
  for (auto& c : cases) {
    auto d = DominoDeck::GetCardDataBySeries(c.serie);
    // The same shared entry is returned, not a copy of it.
    EXPECT_EQ(d, desk[static_cast<size_t>(c.serie)]);
    EXPECT_EQ(static_cast<int>(d->suit), c.suit) << c.serie;
    EXPECT_EQ(static_cast<int>(d->rank), c.rank) << c.serie;
  }
  for (int miss : {28, -1}) {
    auto d = DominoDeck::GetCardDataBySeries(miss);
    EXPECT_EQ(d->suit, DSuit::Dummy);
    EXPECT_EQ(d->rank, DRank::Dummy);
    EXPECT_NE(d, DominoDeck::GetCardDataBySeries(miss));  // a new entry each time
  }
  EXPECT_EQ(DominoCardExtension::Dummy()->suit, DSuit::Dummy);
}

TEST_F(DominoTest, TileTextsAndValues) {
  EXPECT_EQ(Tile(6, 3, 0)->ToString(), "Six : Three");
  EXPECT_EQ(Tile(6, 3, 0)->getSpriteName(), "c_63");
  EXPECT_EQ(Tile(0, 0, 0)->getSpriteName(), "c_00");
  EXPECT_EQ(Tile(-1, -1, 0)->getSpriteName(), "c_-1-1");
  // Same formula as for playing cards: 637 + 7 × 6 + 3 = 682.
  EXPECT_EQ(Tile(6, 3, 0)->GetHashCode(), 637 + 42 + 3);
  // The serie takes no part in equality, so the same tile with serie 0 and 9 is equal.
  EXPECT_TRUE(Tile(6, 3, 0)->Equals(Tile(6, 3, 9).get()));
  // The fields are set directly because Value only adds the halves, 6 + 5 = 11, and needs no deck
  // for it.
  tile->_suit = DSuit::Six;
  tile->_rank = DRank::Five;
  EXPECT_EQ(tile->Value(), 11);
}

TEST_F(DominoTest, FaceDownTileKeepsItsPictureAndIsDummyAlwaysRuns) {
  deck->Cards = {Tile(0, 0, 0, "00")};
  EXPECT_EQ(tile->Suit(), DSuit::Zero);
  auto stale = kt::Sprite::Named("stale");
  tile->image->sprite = stale;
  // Unlike a playing card, whose ChangeCard puts the back on again while face-down, a tile that is
  // already down keeps whatever picture it has.
  tile->SetIsDummy(true);  // runs again, changes nothing on screen
  tile->ShowDummy();
  EXPECT_EQ(tile->image->sprite, stale);

  tile->SetIsDummy(false);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], deck->Cards[0]->sprite);
  tile->SetIsDummy(false);  // face-up again: the picture is set directly
  EXPECT_EQ(raised.size(), 1u);
  EXPECT_EQ(tile->image->sprite, deck->Cards[0]->sprite);
  tile->SetIsDummy(true);  // from face-up: the back
  EXPECT_EQ(tile->image->sprite, back);
}

TEST_F(DominoTest, ChangeCardOnAFaceUpTileRaisesForANewTile) {
  deck->Cards = {Tile(0, 0, 0, "00"), Tile(6, 3, 1, "63")};
  // A null deck is accepted because the tile already has its own. Clearing raised afterwards drops
  // the event of this turn.
  DominoCardExtension::Flip(tile, nullptr);
  raised.clear();
  // The halves are swapped to 6/3, whose entry has serie 1, so Cards[1] is both the match and the
  // result.
  tile->ChangeCard(DSuit::Three, DRank::Six);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], deck->Cards[1]->sprite);
  EXPECT_EQ(tile->Suit(), DSuit::Six);  // the entry's halves, larger first
  EXPECT_EQ(tile->Rank(), DRank::Three);
  tile->ChangeCard(DSuit::Five, DRank::Five);  // a miss: face-down as the dummy
  EXPECT_TRUE(tile->IsDummy());
  EXPECT_EQ(tile->Suit(), DSuit::Dummy);
  EXPECT_EQ(tile->image->sprite, back);
}

// ------------------------------------------------------------------ dice

TEST_F(CardTest, DiceOutsideTheTableFallBackToRankZero) {
  using DiceRank = DiceCard::DiceCardRank;
  auto* dice = kt::GameObject::Create("dice")->AddComponent<DiceDeck>();
  // A die's rank is its index, and rank 0 takes the first place, so the table needs seven entries
  // for the ranks 0 to 6.
  for (int r = 0; r <= 6; ++r)
    dice->Cards.push_back(std::make_shared<DiceCardData>(static_cast<DiceRank>(r), kt::Sprite::Named(std::to_string(r))));
  auto* die = kt::GameObject::Create("die")->AddComponent<DiceCard>();
  die->deck = dice;
  die->ChangeCard(DiceRank::Four);
  EXPECT_EQ(die->Value(), 4);
  EXPECT_EQ(die->image->sprite, dice->Cards[4]->sprite);
  // Rank 7 is one past the last index. The die falls back to rank zero and shows entry 0 instead
  // of keeping the four.
  die->ChangeCard(static_cast<DiceRank>(7));
  EXPECT_EQ(die->Rank(), DiceRank::Zero);
  EXPECT_EQ(die->image->sprite, dice->Cards[0]->sprite);

  dice->Cards.clear();
  // The die already holds the rank that is asked for, yet it still ends at zero: an equal rank
  // does not skip the lookup, which fails in the empty table.
  die->_rank = DiceRank::Three;
  die->ChangeCard(DiceRank::Three);
  EXPECT_EQ(die->Rank(), DiceRank::Zero);
  EXPECT_EQ(die->image->sprite, nullptr);
  // A miss hands out an entry other than defaultCard, so callers cannot recognise it by comparing
  // pointers.
  EXPECT_NE(dice->GetCardData(DiceRank::One), dice->defaultCard);

  EXPECT_EQ(DiceCardData(DiceRank::Four).ToString(), "Four");
  // For Four the hash is 91 + 4 = 95.
  EXPECT_EQ(DiceCardData(DiceRank::Four).GetHashCode(), 95);
}

}  // namespace
}  // namespace Frameworks::Casino
