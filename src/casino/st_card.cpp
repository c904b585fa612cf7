// Playing cards, the deck lookup and the Flip helpers; scene-data fields of both.
#include "casino/st_card.h"

#include <fmt/format.h>

#include "casino/scene_fields.h"
#include "platform/engine/game_object.h"

namespace Frameworks::Casino {

namespace {
// Drives a card between its back and its face and finds the pictures for both in a deck's table.
// The flag `_isDummy` decides how a change is shown: a face-down card takes new values but keeps
// the back, while a face-up card hands a changed face to the listeners instead of drawing it
// itself. Flip and FlipBack attach a deck before turning the card, since both pictures come from
// there. The registrations at the end let scene data fill cards and decks, with each table entry
// read as a record.
const char* SuitName(STCard::STCardSuit s) {
  switch (s) {
    case STCard::STCardSuit::Spade: return "Spade";
    case STCard::STCardSuit::Heart: return "Heart";
    case STCard::STCardSuit::Club: return "Club";
    case STCard::STCardSuit::Diamond: return "Diamond";
  }
  return nullptr;
}
const char* RankName(STCard::STCardRank r) {
  static const char* const names[] = {"Ace",   "Two",  "Three", "Four", "Five",  "Six", "Seven",
                                      "Eight", "Nine", "Ten",   "Jack", "Queen", "King"};
  auto v = static_cast<std::int32_t>(r);
  // Ranks start at 1, so Queen (12) reads names[11]. Scene data casts numbers to ranks unchecked,
  // so the range test keeps other values from indexing outside the array.
  return v >= 1 && v <= 13 ? names[v - 1] : nullptr;
}
// Enumerations print their name, or their number when the value has no name.
template <typename E>
std::string Named(E value, const char* name) {
  return name ? std::string(name) : std::to_string(static_cast<std::int32_t>(value));
}
}  // namespace

std::int32_t STCardData::GetHashCode() const {
  auto h = 637u + 7u * static_cast<std::uint32_t>(suit) + static_cast<std::uint32_t>(rank);
  return static_cast<std::int32_t>(h);
}

std::string STCardData::ToString() const {
  return fmt::format("{0}_of_{1}", Named(rank, RankName(rank)), Named(suit, SuitName(suit)));
}

// ------------------------------------------------------------------ STCard

void STCard::Reset() {
  if (!image) image = GetComponent<kt::Image>();
}

void STCard::Awake() {
  // The check looks at the card's own object, and comes before Reset so that the lookup there
  // finds an image.
  if (!GetComponent<kt::Image>()) gameObject()->AddComponent<kt::Image>();
  Reset();
}

void STCard::UpdateCardGraphic(std::shared_ptr<kt::Sprite> sprite) {
  if (auto* img = image.get()) img->sprite = std::move(sprite);
}

void STCard::ShowDummy() {
  // Set before the deck lookup, so a card without a deck still counts as face-down, although its
  // picture does not change.
  _isDummy = true;
  if (auto* d = deck.get()) UpdateCardGraphic(d->DummyCard ? d->DummyCard->sprite : nullptr);
}

void STCard::ShowOriginalCard() {
  STDeck* d = deck.get();
  if (!d) return;
  auto data = d->GetCardData(_suit, _rank);
  if (!data) {
    ShowDummy();
    return;
  }
  // The old flag chooses who draws: a listener after a turn, this method when the card was already
  // face-up. The new flag is stored before the event, so listeners see a face-up card.
  bool wasDummy = _isDummy;
  _isDummy = false;
  if (wasDummy) {
    // The listener (a flip) puts the face in place.
    OnValueCardChanged.Raise(_suit, _rank, data->sprite);
    return;
  }
  UpdateCardGraphic(data->sprite);
}

void STCard::ChangeCard(STCardSuit suit, STCardRank rank) {
  STDeck* d = deck.get();
  if (!d) return;
  auto data = d->GetCardData(suit, rank);
  if (!data) data = d->DummyCard;
  if (!data) {  // a deck without a back face: nothing to take a value from
    ShowDummy();
    return;
  }
  // The values come from the entry found, not from the arguments, so a lookup that misses stores
  // the back's own suit and rank. The comparison must precede the two assignments.
  bool changed = data->suit != _suit || data->rank != _rank;
  _suit = data->suit;
  _rank = data->rank;
  // Compares pointers, not values: the default back is a Club Ace, which equals the real face at
  // index 26.
  if (data == d->DummyCard || _isDummy) {
    ShowDummy();
    return;
  }
  if (!changed) return;
  OnValueCardChanged.Raise(_suit, _rank, data->sprite);
}

void STCard::SetIsDummy(bool value) {
  if (value == _isDummy) return;
  if (value) {
    ShowDummy();
  } else {
    ShowOriginalCard();
  }
  if (!Alive()) return;  // a listener may have destroyed the card
  // Without a deck ShowOriginalCard returns before touching the flag, so this assignment is what
  // records the turn.
  _isDummy = value;
}

// ------------------------------------------------------------------ STDeck

std::shared_ptr<STCardData> STDeck::GetCardData(STCard::STCardSuit suit, STCard::STCardRank rank) const {
  // Heart Queen gives 2 x 13 + 12 - 14 = 24. The 64-bit arithmetic keeps an extreme suit number
  // from overflowing before the range test.
  std::int64_t index = static_cast<std::int64_t>(suit) * 13 + static_cast<std::int64_t>(rank) - 14;
  if (index >= 0 && index < static_cast<std::int64_t>(Cards.size())) return Cards[static_cast<size_t>(index)];
  return DummyCard;
}

// ------------------------------------------------------------------ helpers

STCard* STCardExtension::Flip(STCard* stCard, STDeck* deck) {
  if (!kt::IsAlive(stCard)) return stCard;
  if (!stCard->deck && kt::IsAlive(deck)) stCard->deck = deck;
  stCard->ShowOriginalCard();
  return stCard;
}

STCard* STCardExtension::FlipBack(STCard* stCard, STDeck* deck) {
  if (!kt::IsAlive(stCard)) return stCard;
  if (!stCard->deck && kt::IsAlive(deck)) stCard->deck = deck;
  stCard->ShowDummy();
  return stCard;
}

}  // namespace Frameworks::Casino

namespace kt {
// Must stand before the STDeck registration, which uses this specialization. A key absent from the
// record leaves its field at zero.
template <>
struct FieldCodec<std::shared_ptr<Frameworks::Casino::STCardData>> {
  static void Read(const nlohmann::json& j, std::shared_ptr<Frameworks::Casino::STCardData>& out, const RefResolver&) {
    using Frameworks::Casino::STCardData;
    out = Frameworks::Casino::scene::ReadRecord<STCardData>(j, [](const nlohmann::json& o, STCardData& d) {
      Frameworks::Casino::scene::ReadIf(o, "suit", d.suit);
      Frameworks::Casino::scene::ReadIf(o, "rank", d.rank);
    });
  }
};
}  // namespace kt

namespace Frameworks::Casino {

KT_COMPONENT_FIELDS(STDeck) {
  t.Field("Cards", &STDeck::Cards).Field("DummyCard", &STDeck::DummyCard);
}
KT_COMPONENT_FIELDS(STCard) {
  t.Field("deck", &STCard::deck)
      .Field("_suit", &STCard::_suit)
      .Field("_rank", &STCard::_rank)
      .Field("_isDummy", &STCard::_isDummy)
      .Field("image", &STCard::image);
}

}  // namespace Frameworks::Casino
