// Flip animations on the tweening engine, the community-card deal and the ceme order.
#include "casino/card_flip.h"

#include <algorithm>

#include "platform/engine/component_type.h"
#include "platform/engine/game_object.h"
#include "platform/tween/tween.h"

namespace Frameworks::Casino {

namespace {
constexpr float kHalfTurn = 0.2f;  // edge-on, and back again
constexpr float kDealTime = 0.3f;
const kt::Vector3 kEdgeOn{0, -90, 0};
const kt::Vector3 kFlat{0, 0, 0};

// Turn to edge-on, show the face, turn back; the group belongs to `owner`.
void TurnWorld(kt::Transform* node, const kt::Object* owner, std::function<void()> midpoint) {
  auto s = kt::Sequence::Create();
  s.Append(kt::Tweens::Rotate(node, kEdgeOn, kHalfTurn));
  // The picture changes between the two 0.2 s turns, when the card is edge-on and the swap cannot
  // be seen.
  s.AppendCallback(std::move(midpoint));
  s.Append(kt::Tweens::Rotate(node, kFlat, kHalfTurn));
  s.SetTarget(owner);
}
}  // namespace

// ------------------------------------------------------------------ STCardFlip

void STCardFlip::Reset() {
  // A card already assigned, for example from the scene data, is kept.
  if (!card) card = GetComponent<STCard>();
}

void STCardFlip::Awake() {
  // The card component is added first so that the lookup in Reset finds one.
  if (!GetComponent<STCard>()) gameObject()->AddComponent<STCard>();
  Reset();
}

void STCardFlip::OnEnable() {
  if (auto* c = card.get()) c->OnValueCardChanged.Add(this, &STCardFlip::OnCardChanged);
}

void STCardFlip::OnDisable() {
  // Mirrors the Add in OnEnable; without it a disabled flip would go on reacting to card changes.
  if (auto* c = card.get()) c->OnValueCardChanged.Remove(this, &STCardFlip::OnCardChanged);
  // Flips still waiting out their delay are dropped here. One that has already reached Flip no
  // longer depends on its routine.
  for (auto& h : pending_) StopRoutine(h);
  pending_.clear();
}

void STCardFlip::OnCardChanged(STCard::STCardSuit, STCard::STCardRank, std::shared_ptr<kt::Sprite> sprite) {
  StartFlipTask(std::move(sprite));
}

void STCardFlip::StartFlipTask(std::shared_ptr<kt::Sprite> sprite) {
  // Finished handles are cleared out on each new flip, so the list holds little more than the
  // flips still waiting.
  std::erase_if(pending_, [](const kt::RoutineHandle& h) { return !h.Running(); });
  auto h = StartRoutine(doFlipCard(std::move(sprite)));
  // A routine that has already ended by the time StartRoutine returns needs no handle, since there
  // is nothing left to stop.
  if (h.Running()) pending_.push_back(h);
}

kt::Routine STCardFlip::doFlipCard(std::shared_ptr<kt::Sprite> sprite) {
  // The sprite is a by-value parameter, so the picture stays alive during the wait even if the
  // deck lets go of it.
  co_await kt::WaitSeconds{delay};
  Flip(std::move(sprite));
}

void STCardFlip::Flip(std::shared_ptr<kt::Sprite> sprite) {
  // The callback holds the card through its Ref and looks it up again at the midpoint, since the
  // card may be destroyed during the first turn.
  TurnWorld(transform(), transform(), [c = card, sprite = std::move(sprite)] {
    if (auto* p = c.get()) p->UpdateCardGraphic(sprite);
  });
}

// ------------------------------------------------------------------ DominoCardFlip

void DominoCardFlip::Reset() {
  if (!card) card = GetComponent<DominoCard>();
}

void DominoCardFlip::Awake() {
  if (!GetComponent<DominoCard>()) gameObject()->AddComponent<DominoCard>();
  Reset();
}

void DominoCardFlip::OnEnable() {
  if (auto* c = card.get()) c->OnValueCardChanged.Add(this, &DominoCardFlip::OnCardChanged);
}

void DominoCardFlip::OnDisable() {
  if (auto* c = card.get()) c->OnValueCardChanged.Remove(this, &DominoCardFlip::OnCardChanged);
}

void DominoCardFlip::OnCardChanged(DominoCard::DominoCardSuit, DominoCard::DominoCardRank,
                                   std::shared_ptr<kt::Sprite> sprite) {
  // No routine is involved, so there is no waiting flip for OnDisable to stop; it only removes the
  // listener.
  TurnWorld(transform(), transform(), [c = card, sprite = std::move(sprite)] {
    if (auto* p = c.get()) p->UpdateCardGraphic(sprite);
  });
}

// The card members are protected. Both flip classes name this struct as a friend, which lets the
// field tables below take the member pointers.
struct CardFlipFields {
  static auto Card() { return &STCardFlip::card; }
  static auto Tile() { return &DominoCardFlip::card; }
};

KT_COMPONENT_FIELDS(STCardFlip) { t.Field("card", CardFlipFields::Card()); }
KT_COMPONENT_FIELDS(DominoCardFlip) { t.Field("card", CardFlipFields::Tile()); }

}  // namespace Frameworks::Casino

// ------------------------------------------------------------------ KTCardFlip

void KTCardFlip::OnCardChanged(Frameworks::Casino::STCard::STCardSuit, Frameworks::Casino::STCard::STCardRank,
                               std::shared_ptr<kt::Sprite> sprite) {
  kt::Transform* node = transform();
  // The angles are read once, when the flip starts. From a y of 30 the card turns 30 to -90, then
  // -90 to 0, so it ends at 0 and not back at 30, while x and z keep the values read here.
  kt::Vector3 e = node->localEulerAngles();
  auto write = [node, e](float y) { node->SetLocalEulerAngles({e.x, y, e.z}); };
  auto s = kt::Sequence::Create();
  s.Append(kt::Tweens::FromTo(e.y, -90.0f, Frameworks::Casino::kHalfTurn, write).SetTarget(node));
  s.AppendCallback([c = card, sprite = std::move(sprite)] {
    if (auto* p = c.get()) p->UpdateCardGraphic(sprite);
  });
  s.Append(kt::Tweens::FromTo(-90.0f, 0.0f, Frameworks::Casino::kHalfTurn, write).SetTarget(node));
  s.SetTarget(node);
}

// ------------------------------------------------------------------ CWSTCardFlip

namespace Kelto::Games::Casinowar {
void CWSTCardFlip::OnCardChanged(Frameworks::Casino::STCard::STCardSuit, Frameworks::Casino::STCard::STCardRank,
                                 std::shared_ptr<kt::Sprite> sprite) {
  auto* c = card.get();
  if (!c) return;
  // The tweens and their group are tied to the card's node, which may belong to a different object
  // than this component.
  kt::Transform* node = c->transform();
  auto s = kt::Sequence::Create();
  s.Append(kt::Tweens::LocalRotate(node, Frameworks::Casino::kEdgeOn, Frameworks::Casino::kHalfTurn));
  s.AppendCallback([cr = card, sprite = std::move(sprite)] {
    if (auto* p = cr.get()) p->UpdateCardGraphic(sprite);
  });
  s.Append(kt::Tweens::LocalRotate(node, Frameworks::Casino::kFlat, Frameworks::Casino::kHalfTurn));
  s.SetTarget(node);
}
}  // namespace Kelto::Games::Casinowar

// ------------------------------------------------------------------ KTPokerCommunityCardFlip

namespace Kelto::Games::Poker::View {

void KTPokerCommunityCardFlip::OnCardChanged(Frameworks::Casino::STCard::STCardSuit,
                                             Frameworks::Casino::STCard::STCardRank, std::shared_ptr<kt::Sprite>) {
  // The deal shows the face itself; the card's own event would flip it twice.
}

void KTPokerCommunityCardFlip::ShowBack() {
  auto* c = card.get();
  if (!c) return;
  // The state goes face down first, then the back picture is written directly, so it is also put
  // in place when the card was a dummy already. A deck without a DummyCard clears the picture.
  if (!c->IsDummy()) c->ShowDummy();
  if (auto* d = c->deck.get()) c->UpdateCardGraphic(d->DummyCard ? d->DummyCard->sprite : nullptr);
}

void KTPokerCommunityCardFlip::OnEnable() {
  STCardFlip::OnEnable();
  // Position and back are set before the deal starts, so the slide begins at m_StartPosition with
  // the face hidden.
  transform()->SetLocalPosition(m_StartPosition);
  ShowBack();
  deal_ = StartRoutine(DealTask());
}

void KTPokerCommunityCardFlip::OnDisable() {
  // Stopped first, so that a slide finishing later finds deal_ not running and leaves the back
  // showing.
  StopRoutine(deal_);
  ShowBack();
  STCardFlip::OnDisable();
}

kt::Routine KTPokerCommunityCardFlip::DealTask() {
  auto move = kt::Tweens::LocalMove(transform(), m_DestinationPosition, Frameworks::Casino::kDealTime);
  kt::Ref<KTPokerCommunityCardFlip> self(this);
  // The tween can outlast this component, so the callback checks self before it touches a member.
  move.OnComplete([this, self] {
    // A deal stopped by disabling does not turn the card up afterwards.
    if (!self || !deal_.Running()) return;
    auto* c = card.get();
    if (!c) return;
    // The event this may raise reaches the empty OnCardChanged above, so the single flip is the
    // one started below.
    if (c->IsDummy()) c->ShowOriginalCard();
    // Checked again because the call above runs code outside this class, which may have destroyed
    // this component.
    if (!self) return;
    auto* d = c->deck.get();
    auto face = d ? d->GetCardData(c->Suit(), c->Rank()) : nullptr;
    // Without a deck or a matching entry the flip still runs and ends on an empty picture.
    StartFlipTask(face ? face->sprite : nullptr);
  });
  // Keeps the routine running for the length of the slide, which is the state the completion
  // callback tests.
  co_await kt::WaitSeconds{move.Duration()};
}

}  // namespace Kelto::Games::Poker::View

// ------------------------------------------------------------------ KTCemeCardSibling

namespace Kelto::Games::Ceme {

void KTCemeCardSibling::SetDefaultSiblingIdxCard() {
  // Places are filled from the lowest up, and a node that is not assigned is skipped.
  if (auto* n = card1.get()) n->SetSiblingIndex(0);
  if (auto* n = bgDummyCard.get()) n->SetSiblingIndex(1);
  if (auto* n = card2.get()) n->SetSiblingIndex(2);
}

void KTCemeCardSibling::ChangeSiblingIdxCard() {
  // From the default order card1, bgDummyCard, card2 this leads to card1, card2, bgDummyCard.
  // card1 is not moved, so the default order should be set first.
  if (auto* n = bgDummyCard.get()) n->SetSiblingIndex(2);
  if (auto* n = card2.get()) n->SetSiblingIndex(1);
}

KT_COMPONENT_FIELDS(KTCemeCardSibling) {
  t.Field("card1", &KTCemeCardSibling::card1)
      .Field("card2", &KTCemeCardSibling::card2)
      .Field("bgDummyCard", &KTCemeCardSibling::bgDummyCard);
}

}  // namespace Kelto::Games::Ceme

namespace Kelto::Games::Poker::View {
KT_COMPONENT_FIELDS(KTPokerCommunityCardFlip) {
  // Inherit brings in the base's card field, so only the two positions are listed here.
  t.Inherit<Frameworks::Casino::STCardFlip>()
      .Field("m_StartPosition", &KTPokerCommunityCardFlip::m_StartPosition)
      .Field("m_DestinationPosition", &KTPokerCommunityCardFlip::m_DestinationPosition);
}
}  // namespace Kelto::Games::Poker::View
namespace Kelto::Games::Casinowar {
KT_COMPONENT_FIELDS(CWSTCardFlip) { t.Inherit<Frameworks::Casino::STCardFlip>(); }
}  // namespace Kelto::Games::Casinowar
KT_COMPONENT_FIELDS(KTCardFlip) { t.Inherit<Frameworks::Casino::STCardFlip>(); }
