// Domino tiles: DominoCard (a tile shown by an image, face-up or face-down),
// DominoDeck (the tile faces of a table, looked up through each entry's `serie`,
// and the 28 tiles of a double-six set) and the Flip helpers.
//
// A tile behaves like the playing card (casino/st_card.h) with these differences:
// turning an already face-down tile face-down again keeps its picture, and
// SetIsDummy runs the turn every time, also when the value does not change.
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

class DominoDeck;

class DominoCard : public kt::Component {
 public:
  // Pip counts of the two halves.
  enum class DominoCardSuit : std::int32_t { Dummy = -1, Zero = 0, One = 1, Two = 2, Three = 3, Four = 4, Five = 5, Six = 6 };
  enum class DominoCardRank : std::int32_t { Dummy = -1, Zero = 0, One = 1, Two = 2, Three = 3, Four = 4, Five = 5, Six = 6 };

  class DominoCardData {
   public:
    DominoCardSuit suit{};
    DominoCardRank rank{};
    std::int32_t value = 0;  // carried for game code
    std::int32_t serie = 0;  // index in the deck's Cards of the entry to use for this tile
    std::shared_ptr<kt::Sprite> sprite;

    DominoCardData() = default;
    DominoCardData(DominoCardSuit s, DominoCardRank r) : suit(s), rank(r) {}
    virtual ~DominoCardData() = default;

    bool Equals(const DominoCardData* other) const { return other && other->rank == rank && other->suit == suit; }
    bool operator==(const DominoCardData& other) const { return Equals(&other); }
    std::int32_t GetHashCode() const;  // 637 + 7 x suit + rank
    std::string ToString() const;      // "Six : Three"
    std::string getSpriteName() const;  // "c_63", "c_00", "c_-1-1"
  };

  class OnValueChangedDelegate : public kt::Event<void(DominoCardSuit, DominoCardRank, std::shared_ptr<kt::Sprite>)> {};

  kt::Ref<DominoDeck> deck;
  DominoCardSuit _suit = DominoCardSuit::Zero;
  DominoCardRank _rank = DominoCardRank::Zero;
  std::int32_t _serie = 0;
  bool _isDummy = true;
  kt::Ref<kt::Image> image;
  OnValueChangedDelegate OnValueCardChanged;

  DominoCardSuit Suit() const { return _suit; }
  void SetSuit(DominoCardSuit value) {
    if (value != _suit) _suit = value;
  }
  DominoCardRank Rank() const { return _rank; }
  void SetRank(DominoCardRank value) {
    if (value != _rank) _rank = value;
  }
  std::int32_t Serie() const { return _serie; }
  void SetSerie(std::int32_t value) {
    if (value != _serie) _serie = value;
  }
  // The pip total.
  std::int32_t Value() const { return static_cast<std::int32_t>(_suit) + static_cast<std::int32_t>(_rank); }
  bool IsDummy() const { return _isDummy; }
  void SetIsDummy(bool value);

  void UpdateCardGraphic(std::shared_ptr<kt::Sprite> sprite);
  void ShowDummy();
  void ShowOriginalCard();
  void ChangeCard(DominoCardSuit suit, DominoCardRank rank);

  // Design-time set-up (also run when the tile wakes): a missing image becomes
  // the object's own.
  void Reset();

  DominoCard() = default;
  DominoCard(const DominoCard&) = default;

 protected:
  void Awake() override;
};

using DominoCardData = DominoCard::DominoCardData;

class DominoDeck : public kt::Component {
 public:
  std::vector<std::shared_ptr<DominoCardData>> Cards;
  std::shared_ptr<DominoCardData> DummyCard =
      std::make_shared<DominoCardData>(DominoCard::DominoCardSuit::Dummy, DominoCard::DominoCardRank::Dummy);

  // The 28 tiles of a double-six set in series order: (0,0), (0,1) .. (0,6),
  // (1,1) .. (6,6); the suit is never larger than the rank. Built once.
  static const std::vector<std::shared_ptr<DominoCardData>>& CardDesk();

  // Either half may come first: the entry stored with the larger half as suit
  // and the smaller as rank names (through its serie, the last match winning)
  // the slot to return; DummyCard when no slot inside the table is named.
  std::shared_ptr<DominoCardData> GetCardData(DominoCard::DominoCardSuit suit, DominoCard::DominoCardRank rank) const;
  // The shared CardDesk entry for 0..27, else a new (Dummy, Dummy) entry.
  static std::shared_ptr<DominoCardData> GetCardDataBySeries(std::int32_t seires);
};

class DominoCardExtension {
 public:
  // A (Dummy, Dummy) entry, built once.
  static const std::shared_ptr<const DominoCardData>& Dummy();
  static DominoCard* Flip(DominoCard* stCard, DominoDeck* deck);
  static DominoCard* FlipBack(DominoCard* stCard, DominoDeck* deck);
};

}  // namespace Frameworks::Casino
#pragma GCC visibility pop
