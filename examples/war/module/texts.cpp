// Texts through the localisation component, money through KTUtils in the
// player's culture, sounds through the scene's sound manager.
#include "war.h"

#include "platform/culture/culture.h"
#include "platform/engine/game_object.h"
#include "platform/localization/localization.h"
#include "platform/media/sound_manager.h"
#include "services/kt_utils.h"
#include "services/settings_manager.h"

namespace Orvik::War {

using Kelto::Manager::KTSettingsManager;
using Kelto::Manager::SettingName;

void Say(const std::string& text) { kt::Log::Info("[War] " + text); }

std::string T(const std::string& key, const std::vector<std::string>& args) {
  // A key without a translation comes back as the key itself, so a gap in the language files shows
  // on screen instead of failing.
  std::string text = kt::Localization::Translate(key).value_or(key);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string mark = "{" + std::to_string(i) + "}";
    // The search resumes behind the inserted text; from the same spot, an argument that holds its
    // own mark, such as "{0}" for {0}, would loop forever. Marks of later arguments inside it are
    // still replaced.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + args[i].size()))
      text.replace(at, mark.size(), args[i]);
  }
  return text;
}

std::string Money(std::int64_t amount) {
  // A double holds whole amounts exactly up to 2^53; larger ones may be rounded.
  return Kelto::KTUtils::ConvertToCurrencyWithoutFloating(static_cast<double>(amount));
}

std::string ChipText(std::int64_t amount) { return Kelto::KTUtils::Convert2UnitMoney(amount); }

void ApplyLanguage(const std::string& language) {
  // Any name other than "Indo" selects English.
  const bool indo = language == "Indo";
  // The language files are data files of the content: <resources>/en.json, id.json.
  if (!kt::Localization::SetLanguage(indo ? "id" : "en")) Say("language files missing; texts stay as they are");
  // Runs even when the language files are missing, so amounts follow the chosen language while
  // texts stay.
  kt::Culture::SetCurrent(indo ? "id-ID" : "en-US");
}

void PlayEffect(const std::string& name) {
  if (!KTSettingsManager::Instance().GetConfigAsBool(SettingName::SoundEffect)) return;
  auto* sound = kt::FindObjectOfType<kt::SoundManager>();
  if (!sound) return;
  auto clip = std::make_shared<kt::AudioClip>();
  clip->name = name;
  sound->PlaySound(clip);
}

std::string CardName(int card) {
  static const char* kRanks[] = {"2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K", "A"};
  static const char* kSuits[] = {"\u2660", "\u2665", "\u2663", "\u2666"};
  // Keeps both table lookups below in range.
  if (card < 0 || card > 51) return "?";
  // Thirteen cards per suit: 24 gives rank 11 and suit 1, "K♥".
  return std::string(kRanks[card % 13]) + kSuits[card / 13];
}

}  // namespace Orvik::War
