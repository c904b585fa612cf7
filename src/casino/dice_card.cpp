// Dice faces and the dice deck lookup.
#include "casino/dice_card.h"

#include "casino/scene_fields.h"
#include "platform/engine/game_object.h"

namespace Frameworks::Casino {

// Uses the rank alone, as Equals does, so equal entries hash alike: Four gives 91 + 4 = 95.
std::int32_t DiceCardData::GetHashCode() const {
  return static_cast<std::int32_t>(91u + static_cast<std::uint32_t>(rank));
}

std::string DiceCardData::ToString() const {
  static const char* const names[] = {"Zero", "One", "Two", "Three", "Four", "Five", "Six"};
  auto v = static_cast<std::int32_t>(rank);
  // Ranks outside the table print as numbers, so 7 gives "7".
  return v >= 0 && v <= 6 ? std::string(names[v]) : std::to_string(v);
}

void DiceCard::Reset() {
  if (!image) image = GetComponent<kt::Image>();
}

void DiceCard::Awake() {
  if (!GetComponent<kt::Image>()) gameObject()->AddComponent<kt::Image>();
  Reset();
}

void DiceCard::UpdateCardGraphic(std::shared_ptr<kt::Sprite> sprite) {
  if (auto* img = image.get()) img->sprite = std::move(sprite);
}

void DiceCard::ShowDefault() {
  // Without a deck the picture stays as it is; a deck without a defaultCard clears it.
  if (auto* d = deck.get()) UpdateCardGraphic(d->defaultCard ? d->defaultCard->sprite : nullptr);
}

void DiceCard::ShowOriginalCard() {
  DiceDeck* d = deck.get();
  if (!d) return;
  auto data = d->GetCardData(_rank);
  // Only an empty slot in Cards gets here. A rank outside the table yields a pictureless entry
  // instead, which clears the image.
  if (!data) {
    ShowDefault();
    return;
  }
  UpdateCardGraphic(data->sprite);
}

void DiceCard::ChangeCard(DiceCardRank rank) {
  DiceDeck* d = deck.get();
  if (!d) return;
  auto data = d->GetCardData(rank);
  if (!data) {
    ShowDefault();
    return;
  }
  _rank = data->rank;
  ShowOriginalCard();
}

std::shared_ptr<DiceCardData> DiceDeck::GetCardData(DiceCard::DiceCardRank rank) const {
  // Widened to 64 bits so that negative ranks and the table size compare as signed values.
  auto r = static_cast<std::int64_t>(rank);
  if (r >= 0 && r < static_cast<std::int64_t>(Cards.size())) return Cards[static_cast<size_t>(r)];
  return std::make_shared<DiceCardData>(DiceCard::DiceCardRank::Zero);
}

}  // namespace Frameworks::Casino

namespace kt {
// Must come before the field tables below, since a specialization has to be declared ahead of the
// first use that would instantiate the general template.
template <>
struct FieldCodec<std::shared_ptr<Frameworks::Casino::DiceCardData>> {
  static void Read(const nlohmann::json& j, std::shared_ptr<Frameworks::Casino::DiceCardData>& out,
                   const RefResolver&) {
    using Frameworks::Casino::DiceCardData;
    namespace scene = Frameworks::Casino::scene;
    // Fills rank and value only; the sprite is not read here.
    out = scene::ReadRecord<DiceCardData>(j, [](const nlohmann::json& o, DiceCardData& d) {
      scene::ReadIf(o, "rank", d.rank);
      scene::ReadIf(o, "value", d.value);
    });
  }
};
}  // namespace kt

namespace Frameworks::Casino {
KT_COMPONENT_FIELDS(DiceDeck) {
  t.Field("Cards", &DiceDeck::Cards).Field("defaultCard", &DiceDeck::defaultCard);
}
KT_COMPONENT_FIELDS(DiceCard) {
  t.Field("deck", &DiceCard::deck).Field("_rank", &DiceCard::_rank).Field("image", &DiceCard::image);
}
}  // namespace Frameworks::Casino
