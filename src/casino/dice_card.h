// Dice: DiceCard (one die face shown by an image; no face-down state, no events)
// and DiceDeck (the seven face pictures of a table, indexed by rank).
// Relies on the engine's components, weak handles and Image/Sprite. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/component.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::Casino {

class DiceDeck;

class DiceCard : public kt::Component {
 public:
  enum class DiceCardRank : std::int32_t { Zero = 0, One = 1, Two = 2, Three = 3, Four = 4, Five = 5, Six = 6 };

  class DiceCardData {
   public:
    DiceCardRank rank{};
    std::int32_t value = 0;  // carried for game code
    std::shared_ptr<kt::Sprite> sprite;

    DiceCardData() = default;
    explicit DiceCardData(DiceCardRank r, std::shared_ptr<kt::Sprite> picture = nullptr)
        : rank(r), sprite(std::move(picture)) {}
    virtual ~DiceCardData() = default;

    bool Equals(const DiceCardData* other) const { return other && other->rank == rank; }
    bool operator==(const DiceCardData& other) const { return Equals(&other); }
    std::int32_t GetHashCode() const;  // 91 + rank
    std::string ToString() const;      // "Four"
  };

  kt::Ref<DiceDeck> deck;
  DiceCardRank _rank = DiceCardRank::Zero;
  kt::Ref<kt::Image> image;

  DiceCardRank Rank() const { return _rank; }
  void SetRank(DiceCardRank value) {
    if (value != _rank) _rank = value;
  }
  std::int32_t Value() const { return static_cast<std::int32_t>(_rank); }

  void UpdateCardGraphic(std::shared_ptr<kt::Sprite> sprite);
  void ShowDefault();
  void ShowOriginalCard();
  void ChangeCard(DiceCardRank rank);

  // Design-time set-up (also run when the die wakes).
  void Reset();

  DiceCard() = default;
  DiceCard(const DiceCard&) = default;

 protected:
  void Awake() override;
};

using DiceCardData = DiceCard::DiceCardData;

class DiceDeck : public kt::Component {
 public:
  std::vector<std::shared_ptr<DiceCardData>> Cards;  // by rank 0..6
  std::shared_ptr<DiceCardData> defaultCard = std::make_shared<DiceCardData>(DiceCard::DiceCardRank::Zero);

  // Cards[rank] when inside the table (it may be empty), else a new rank-Zero
  // entry without a picture (not defaultCard).
  std::shared_ptr<DiceCardData> GetCardData(DiceCard::DiceCardRank rank) const;
};

}  // namespace Frameworks::Casino
#pragma GCC visibility pop
