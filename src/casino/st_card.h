// Playing cards of the table games: STCard (a card shown by an image, face-up or
// face-down), STDeck (the 52 faces and the back of a table) and the Flip helpers.
//
// A card never animates itself: when a face-up card gets a new face, or a
// face-down card turns up, it raises OnValueCardChanged with the new face picture
// and leaves the picture to a listener (the flip components). Face-down cards
// record value changes silently and keep showing the back.
//
// Relies on the engine's components, weak handles, events and Image/Sprite.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/component.h"
#include "platform/engine/event.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::Casino {

class STDeck;

class STCard : public kt::Component {
 public:
  enum class STCardSuit : std::int32_t { Spade = 1, Heart = 2, Club = 3, Diamond = 4 };
  enum class STCardRank : std::int32_t {
    Ace = 1, Two = 2, Three = 3, Four = 4, Five = 5, Six = 6, Seven = 7,
    Eight = 8, Nine = 9, Ten = 10, Jack = 11, Queen = 12, King = 13,
  };

  // One face of a deck's table. Shared by reference: the deck's back face is
  // recognised by identity.
  class STCardData {
   public:
    STCardSuit suit{};
    STCardRank rank{};
    std::shared_ptr<kt::Sprite> sprite;

    STCardData() = default;
    STCardData(STCardSuit s, STCardRank r, std::shared_ptr<kt::Sprite> picture = nullptr)
        : suit(s), rank(r), sprite(std::move(picture)) {}
    virtual ~STCardData() = default;

    // Same suit and rank (the picture is not compared); no object is unequal.
    bool Equals(const STCardData* other) const { return other && other->rank == rank && other->suit == suit; }
    bool operator==(const STCardData& other) const { return Equals(&other); }
    // 637 + 7 x suit + rank, in wrapping 32-bit arithmetic.
    std::int32_t GetHashCode() const;
    // "Queen_of_Heart".
    std::string ToString() const;
  };

  class OnValueChangedDelegate : public kt::Event<void(STCardSuit, STCardRank, std::shared_ptr<kt::Sprite>)> {};

  kt::Ref<STDeck> deck;
  STCardSuit _suit = STCardSuit::Spade;
  STCardRank _rank = STCardRank::Ace;
  bool _isDummy = true;
  kt::Ref<kt::Image> image;
  OnValueChangedDelegate OnValueCardChanged;

  STCardSuit Suit() const { return _suit; }
  void SetSuit(STCardSuit value) {
    if (value != _suit) _suit = value;
  }
  STCardRank Rank() const { return _rank; }
  void SetRank(STCardRank value) {
    if (value != _rank) _rank = value;
  }
  bool IsDummy() const { return _isDummy; }
  // Turns the card face-down (true) or face-up (false); nothing when unchanged.
  void SetIsDummy(bool value);

  void UpdateCardGraphic(std::shared_ptr<kt::Sprite> sprite);
  void ShowDummy();
  void ShowOriginalCard();
  void ChangeCard(STCardSuit suit, STCardRank rank);

  // The design-time set-up: an unassigned image becomes the object's own. The
  // engine has no editor, so it also runs when the card wakes.
  void Reset();

  STCard() = default;
  STCard(const STCard&) = default;

 protected:
  void Awake() override;
};

using STCardData = STCard::STCardData;

class STDeck : public kt::Component {
 public:
  // Suit-major: index = (suit - 1) x 13 + (rank - 1). Entries may be empty.
  std::vector<std::shared_ptr<STCardData>> Cards;
  // The back face, also returned for every lookup that misses the table.
  std::shared_ptr<STCardData> DummyCard =
      std::make_shared<STCardData>(STCard::STCardSuit::Club, STCard::STCardRank::Ace);

  // The entry at suit x 13 + rank - 14 when that index is inside the table (it
  // may be empty), else DummyCard. Suit and rank are not checked on their own.
  std::shared_ptr<STCardData> GetCardData(STCard::STCardSuit suit, STCard::STCardRank rank) const;
};

class STCardExtension {
 public:
  // Attaches `deck` when the card has none, then turns the card face-up or
  // face-down. Both return the card; an absent card is returned untouched.
  static STCard* Flip(STCard* stCard, STDeck* deck);
  static STCard* FlipBack(STCard* stCard, STDeck* deck);
};

}  // namespace Frameworks::Casino
#pragma GCC visibility pop
