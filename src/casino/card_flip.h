// Flip animations of cards and tiles: listeners of a card's change event that
// turn the card edge-on (a quarter turn about the vertical axis) in 0.2 s, put the
// new face picture in place at that moment, and turn it back in 0.2 s. Also the
// poker community-card deal and the drawing order of the two ceme cards.
//
// Contracts:
//  - A flip listens only while it is enabled. Its animations run on the tweening
//    engine (default ease) and are not stopped by disabling; only the waiting flip
//    task (and the poker variant's deal task) stops. A second event during a flip
//    starts a second, overlapping flip.
//  - STCardFlip waits `delay` seconds before each flip (a wait of 0 still lasts
//    until the next frame); the other variants start at once.
//  - Every flip ends at the zero rotation, whatever the rotation before.
//
// Relies on casino/st_card.h, casino/domino_card.h, the engine's routines and the
// tweening engine. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "casino/domino_card.h"
#include "casino/st_card.h"
#include "platform/engine/component.h"
#include "platform/engine/math.h"
#include "platform/engine/routine.h"
#include "platform/engine/transform.h"
#pragma GCC visibility push(default)

namespace Frameworks::Casino {

class STCardFlip : public kt::Component {
 public:
  void setDelay(float _delay) { delay = _delay; }
  float Delay() const { return delay; }

  virtual void OnCardChanged(STCard::STCardSuit suit, STCard::STCardRank rank, std::shared_ptr<kt::Sprite> sprite);

  // The design-time set-up (also run when created): a missing card is the
  // object's own.
  void Reset();

  STCardFlip() = default;
  STCardFlip(const STCardFlip& o) : Component(o), card(o.card) {}

 protected:
  friend struct CardFlipFields;
  void Awake() override;
  void OnEnable() override;
  void OnDisable() override;

  // Starts a flip task: wait `delay`, then turn, show `sprite`, turn back.
  void StartFlipTask(std::shared_ptr<kt::Sprite> sprite);
  kt::Routine doFlipCard(std::shared_ptr<kt::Sprite> sprite);
  // The turn itself, on this object's node in world space.
  void Flip(std::shared_ptr<kt::Sprite> sprite);

  kt::Ref<STCard> card;

 private:
  float delay = 0;  // not stored with the scene
  std::vector<kt::RoutineHandle> pending_;
};

class DominoCardFlip : public kt::Component {
 public:
  virtual void OnCardChanged(DominoCard::DominoCardSuit suit, DominoCard::DominoCardRank rank,
                             std::shared_ptr<kt::Sprite> sprite);
  void Reset();

  DominoCardFlip() = default;
  DominoCardFlip(const DominoCardFlip& o) : Component(o), card(o.card) {}

 protected:
  friend struct CardFlipFields;
  void Awake() override;
  void OnEnable() override;
  void OnDisable() override;

  kt::Ref<DominoCard> card;
};

}  // namespace Frameworks::Casino

// Animates the y angle through local Euler angles, keeping x and z as they were.
class KTCardFlip : public Frameworks::Casino::STCardFlip {
 public:
  void OnCardChanged(Frameworks::Casino::STCard::STCardSuit suit, Frameworks::Casino::STCard::STCardRank rank,
                     std::shared_ptr<kt::Sprite> sprite) override;
};

namespace Kelto::Games::Casinowar {
// Turns the card's node (not its own) in local space.
class CWSTCardFlip : public Frameworks::Casino::STCardFlip {
 public:
  void OnCardChanged(Frameworks::Casino::STCard::STCardSuit suit, Frameworks::Casino::STCard::STCardRank rank,
                     std::shared_ptr<kt::Sprite> sprite) override;
};
}  // namespace Kelto::Games::Casinowar

namespace Kelto::Games::Poker::View {
// Deals a community card by itself when enabled: back shown at once, a 0.3 s
// slide from m_StartPosition to m_DestinationPosition (local), then the base
// flip to the card's face. Change events are ignored.
class KTPokerCommunityCardFlip : public Frameworks::Casino::STCardFlip {
 public:
  kt::Vector3 m_StartPosition;
  kt::Vector3 m_DestinationPosition;

  void OnCardChanged(Frameworks::Casino::STCard::STCardSuit suit, Frameworks::Casino::STCard::STCardRank rank,
                     std::shared_ptr<kt::Sprite> sprite) override;

 protected:
  void OnEnable() override;
  void OnDisable() override;

 private:
  kt::Routine DealTask();
  void ShowBack();
  kt::RoutineHandle deal_;
};
}  // namespace Kelto::Games::Poker::View

namespace Kelto::Games::Ceme {
// The drawing order of the two ceme cards and the background between them (a
// later child is drawn over an earlier one). The three nodes share a parent.
class KTCemeCardSibling : public kt::Component {
 public:
  kt::Ref<kt::Transform> card1;
  kt::Ref<kt::Transform> card2;
  kt::Ref<kt::Transform> bgDummyCard;

  // card1, bgDummyCard, card2: the second card over the background.
  void SetDefaultSiblingIdxCard();
  // bgDummyCard to 2, then card2 to 1: the background covers the second card.
  void ChangeSiblingIdxCard();
};
}  // namespace Kelto::Games::Ceme
#pragma GCC visibility pop
