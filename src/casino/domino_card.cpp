// Domino tiles, the serie lookup, the double-six set and the Flip helpers.
#include "casino/domino_card.h"

#include <algorithm>

#include <fmt/format.h>

#include "casino/scene_fields.h"
#include "platform/engine/game_object.h"

namespace Frameworks::Casino {

namespace {
std::string PipName(std::int32_t v) {
  static const char* const names[] = {"Dummy", "Zero", "One", "Two", "Three", "Four", "Five", "Six"};
  // Names start at -1, hence the shift by one: -1 reads names[0], "Dummy", and 4 reads names[5],
  // "Four".
  return v >= -1 && v <= 6 ? std::string(names[v + 1]) : std::to_string(v);
}
}  // namespace

std::int32_t DominoCardData::GetHashCode() const {
  // The factor 7 keeps pairs with ranks 0 to 6 apart: 6 and 4 give 637 + 42 + 4 = 683. Unsigned
  // arithmetic lets the dummy's -1 values wrap in a defined way, to 629.
  auto h = 637u + 7u * static_cast<std::uint32_t>(suit) + static_cast<std::uint32_t>(rank);
  return static_cast<std::int32_t>(h);
}

std::string DominoCardData::ToString() const {
  return fmt::format("{0} : {1}", PipName(static_cast<std::int32_t>(suit)), PipName(static_cast<std::int32_t>(rank)));
}

std::string DominoCardData::getSpriteName() const {
  // Suit 6 and rank 4 give "c_64".
  return fmt::format("c_{0}{1}", static_cast<std::int32_t>(suit), static_cast<std::int32_t>(rank));
}

// ------------------------------------------------------------------ DominoCard

void DominoCard::Reset() {
  if (!image) image = GetComponent<kt::Image>();
}

void DominoCard::Awake() {
  if (!GetComponent<kt::Image>()) gameObject()->AddComponent<kt::Image>();
  Reset();
}

void DominoCard::UpdateCardGraphic(std::shared_ptr<kt::Sprite> sprite) {
  if (auto* img = image.get()) img->sprite = std::move(sprite);
}

void DominoCard::ShowDummy() {
  bool wasDummy = _isDummy;
  _isDummy = true;
  DominoDeck* d = deck.get();
  // The back is drawn only on the change from face up to face down. A tile that was a dummy
  // already keeps its picture, and without a deck only the flag changes.
  if (d && !wasDummy) UpdateCardGraphic(d->DummyCard ? d->DummyCard->sprite : nullptr);
}

void DominoCard::ShowOriginalCard() {
  DominoDeck* d = deck.get();
  if (!d) return;
  auto data = d->GetCardData(_suit, _rank);
  if (!data) {
    ShowDummy();
    return;
  }
  bool wasDummy = _isDummy;
  // Cleared before the event, so listeners already see the tile as face up.
  _isDummy = false;
  if (wasDummy) {
    // On turning up, the picture is left to the listeners: DominoCardFlip puts it in at the
    // midpoint of its turn. A tile that was face up already takes the other path and is redrawn at
    // once, without an event.
    OnValueCardChanged.Raise(_suit, _rank, data->sprite);
    return;
  }
  UpdateCardGraphic(data->sprite);
}

void DominoCard::ChangeCard(DominoCardSuit suit, DominoCardRank rank) {
  DominoDeck* d = deck.get();
  if (!d) return;
  auto data = d->GetCardData(suit, rank);
  if (!data) data = d->DummyCard;
  if (!data) {
    ShowDummy();
    return;
  }
  // Compared with the entry found, which may hold the numbers the other way round. If the deck
  // stores 5:2, asking a 5:2 tile for Two and Five changes nothing and raises no event.
  bool changed = data->suit != _suit || data->rank != _rank;
  _suit = data->suit;
  _rank = data->rank;
  // A face-down tile takes on its new identity silently; the event follows when ShowOriginalCard
  // turns it up.
  if (data == d->DummyCard || _isDummy) {
    ShowDummy();
    return;
  }
  if (changed) OnValueCardChanged.Raise(_suit, _rank, data->sprite);
}

void DominoCard::SetIsDummy(bool value) {
  if (value) {
    ShowDummy();
  } else {
    ShowOriginalCard();
  }
  // Turning the tile up raises an event whose listeners may destroy it, so the flag is written
  // only if it still lives.
  if (!Alive()) return;
  // Ends at the requested value even where ShowOriginalCard returned early for lack of a deck.
  _isDummy = value;
}

// ------------------------------------------------------------------ DominoDeck

const std::vector<std::shared_ptr<DominoCardData>>& DominoDeck::CardDesk() {
  // Built on the first call and then shared by all callers, so a change to an entry is seen by
  // each of them. It holds 7 + 6 + ... + 1 = 28 tiles: index 0 is 0:0, 6 is 0:6, 7 is 1:1 and 27
  // is 6:6. The suit is the lower number here, while GetCardData looks for the higher one as suit.
  static const std::vector<std::shared_ptr<DominoCardData>> desk = [] {
    std::vector<std::shared_ptr<DominoCardData>> d;
    for (int a = 0; a <= 6; ++a)
      for (int b = a; b <= 6; ++b)
        d.push_back(std::make_shared<DominoCardData>(static_cast<DominoCard::DominoCardSuit>(a),
                                                     static_cast<DominoCard::DominoCardRank>(b)));
    return d;
  }();
  return desk;
}

std::shared_ptr<DominoCardData> DominoDeck::GetCardData(DominoCard::DominoCardSuit suit,
                                                        DominoCard::DominoCardRank rank) const {
  auto s = static_cast<std::int32_t>(suit);
  auto r = static_cast<std::int32_t>(rank);
  // Sorting the pair makes the order of the arguments irrelevant: Two and Five, or Five and Two,
  // both look for suit 5 and rank 2.
  std::int32_t hi = std::max(s, r), lo = std::min(s, r);
  std::int32_t serie = -1;
  for (auto& e : Cards)
    if (e && static_cast<std::int32_t>(e->suit) == hi && static_cast<std::int32_t>(e->rank) == lo) serie = e->serie;
  // The serie of the matching entry is used as an index into Cards, so the list must be ordered by
  // serie. If several entries match, the last one decides. No match leaves -1 and gives DummyCard.
  if (serie >= 0 && serie < static_cast<std::int64_t>(Cards.size())) return Cards[static_cast<size_t>(serie)];
  return DummyCard;
}

std::shared_ptr<DominoCardData> DominoDeck::GetCardDataBySeries(std::int32_t seires) {
  const auto& desk = CardDesk();
  // Reads the built-in set and not this deck's Cards, so 7 gives 1:1 whatever the scene holds.
  // Outside 0 to 27 each call makes a new dummy entry.
  if (seires >= 0 && seires < static_cast<std::int32_t>(desk.size())) return desk[static_cast<size_t>(seires)];
  return std::make_shared<DominoCardData>(DominoCard::DominoCardSuit::Dummy, DominoCard::DominoCardRank::Dummy);
}

// ------------------------------------------------------------------ helpers

const std::shared_ptr<const DominoCardData>& DominoCardExtension::Dummy() {
  static const std::shared_ptr<const DominoCardData> dummy =
      std::make_shared<const DominoCardData>(DominoCard::DominoCardSuit::Dummy, DominoCard::DominoCardRank::Dummy);
  return dummy;
}

DominoCard* DominoCardExtension::Flip(DominoCard* stCard, DominoDeck* deck) {
  if (!kt::IsAlive(stCard)) return stCard;
  // The deck is filled in only where the tile has none, and before the turn, because
  // ShowOriginalCard does nothing without one.
  if (!stCard->deck && kt::IsAlive(deck)) stCard->deck = deck;
  stCard->ShowOriginalCard();
  return stCard;
}

DominoCard* DominoCardExtension::FlipBack(DominoCard* stCard, DominoDeck* deck) {
  if (!kt::IsAlive(stCard)) return stCard;
  // ShowDummy takes the back picture from the deck, so a missing one is supplied first.
  if (!stCard->deck && kt::IsAlive(deck)) stCard->deck = deck;
  stCard->ShowDummy();
  return stCard;
}

}  // namespace Frameworks::Casino

namespace kt {
template <>
struct FieldCodec<std::shared_ptr<Frameworks::Casino::DominoCardData>> {
  static void Read(const nlohmann::json& j, std::shared_ptr<Frameworks::Casino::DominoCardData>& out,
                   const RefResolver&) {
    using Frameworks::Casino::DominoCardData;
    namespace scene = Frameworks::Casino::scene;
    // The numbers come from the record, among them the serie that GetCardData relies on; the
    // sprite is not read here.
    out = scene::ReadRecord<DominoCardData>(j, [](const nlohmann::json& o, DominoCardData& d) {
      scene::ReadIf(o, "suit", d.suit);
      scene::ReadIf(o, "rank", d.rank);
      scene::ReadIf(o, "value", d.value);
      scene::ReadIf(o, "serie", d.serie);
    });
  }
};
}  // namespace kt

namespace Frameworks::Casino {
KT_COMPONENT_FIELDS(DominoDeck) {
  t.Field("Cards", &DominoDeck::Cards).Field("DummyCard", &DominoDeck::DummyCard);
}
KT_COMPONENT_FIELDS(DominoCard) {
  t.Field("deck", &DominoCard::deck)
      .Field("_suit", &DominoCard::_suit)
      .Field("_rank", &DominoCard::_rank)
      .Field("_serie", &DominoCard::_serie)
      .Field("_isDummy", &DominoCard::_isDummy)
      .Field("image", &DominoCard::image);
}
}  // namespace Frameworks::Casino
