// Chips, chip packages and the package breakdown (single-precision steps).
#include "casino/st_chip.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "casino/casino_random.h"
#include "casino/scene_fields.h"
#include "platform/engine/game_object.h"

namespace Frameworks::Casino {

namespace detail {
// Puts denomination pictures on chips and splits an amount into one count per denomination. A chip
// forwards Apply and Random to its package, and Apply calls back into the chip to set or clear the
// picture. The breakdown walks the units in their given order and takes each count's worth off the
// amount, with a special rule for the last unit when less than one remains. The conversion helpers
// also serve the chip stack; the range tests precede the cast because converting an out-of-range
// float to an integer is undefined.
std::int32_t TruncToInt32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

float FractionCount(double chipAmount, float unit) {
  // For 0.5 in units of 0.25: 50 hundredths, 50.5 rounds to 50, 50 / 0.25 is 200, and 200 / 100
  // gives 2 chips.
  double hundredths = chipAmount * 100;
  double x = hundredths + 0.5;
  double r = std::nearbyint(x);  // the default rounding mode: ties to even
  auto k = static_cast<std::int32_t>(r);
  return (static_cast<float>(k) / unit) / 100.0f;
}
}  // namespace detail

// ------------------------------------------------------------------ STChip

void STChip::Reset() {
  if (!m_image) m_image = GetComponent<kt::Image>();
}

void STChip::Awake() {
  if (!GetComponent<kt::Image>()) gameObject()->AddComponent<kt::Image>();
  Reset();
}

void STChip::UpdateSprite(std::shared_ptr<kt::Sprite> spr) {
  if (auto* img = m_image.get()) img->sprite = std::move(spr);
}

void STChip::Clear() {
  if (auto* img = m_image.get()) img->sprite = nullptr;
}

void STChip::Apply(int idx) {
  if (auto* p = m_package.get()) p->Apply(this, idx);
}

void STChip::Random() {
  if (auto* p = m_package.get()) p->Random(this);
}

// ------------------------------------------------------------------ packages

void STChipPackage::Apply(STChip* chip, int idx) {
  if (!kt::IsAlive(chip)) return;
  if (idx >= 0 && idx < static_cast<int>(m_chips.size())) {
    chip->UpdateSprite(m_chips[static_cast<size_t>(idx)]);
  } else {
    chip->Clear();
  }
}

int STChipPackage::Random(STChip*) { return RandomIndex(static_cast<int>(m_chips.size())); }

std::vector<std::int32_t> STUnitChipPackage::CalcChipQuantity(double chipAmount, std::span<const float> units) {
  std::vector<std::int32_t> out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    // The single-precision product subtracted below can slightly exceed the amount; without the
    // clamp the next floor would give a negative count.
    chipAmount = std::max(0.0, chipAmount);
    float unit = units[i];
    // With units 100, 25 and 5, an amount of 130 gives 1, leaving 30, then 1, leaving 5, then 1.
    auto count = static_cast<float>(std::floor(chipAmount / unit));
    if (chipAmount > 0 && chipAmount < 1 && i + 1 == units.size()) count = detail::FractionCount(chipAmount, unit);
    out.push_back(detail::TruncToInt32(count));
    // Uses the float count, not the converted one, so a count that saturates does not push its
    // excess onto the later units.
    float taken = unit * count;
    chipAmount = chipAmount - static_cast<double>(taken);
  }
  return out;
}

KT_COMPONENT_FIELDS(STChip) { t.Field("m_image", &STChip::m_image).Field("m_package", &STChip::m_package); }

namespace {
void ReadPictures(STChipPackage& p, const nlohmann::json& j) {
  if (!j.is_array()) throw kt::FormatError("m_chips is written as an array of picture names");
  p.m_chips.clear();
  // A null name stays as an empty entry, so the pictures after it keep the index of their unit.
  for (auto& item : j) p.m_chips.push_back(scene::ReadSprite(item));
}
}  // namespace

KT_COMPONENT_FIELDS(STChipPackage) {
  t.Custom("m_chips", [](STChipPackage& p, const nlohmann::json& j, const kt::RefResolver&) { ReadPictures(p, j); });
}
KT_COMPONENT_FIELDS(STUnitChipPackage) {
  t.Inherit<STChipPackage>().Field("units", &STUnitChipPackage::units);
}

}  // namespace Frameworks::Casino
