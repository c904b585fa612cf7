// The settings manager over the process key-value store.
#include "services/settings_manager.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/culture/culture.h"
#include "platform/culture/parse.h"
#include "platform/engine/errors.h"
#include "platform/kvstore/kvstore.h"

namespace Kelto::Manager {
namespace {

// Keeps the settings as texts in memory, between the persistent store and typed getters. Init may
// succeed once and leads into a reload, which takes each stored text if it fits the setting's type
// and the default otherwise. Changes go into the map first and reach the store through
// SaveValueWithKey or SaveAllSetting. Typed getters parse the text anew on every call, so the map
// stays the one source of current values.
constexpr int kFirst = 0;
// Reloading and saving walk the numbers 0 to 5. A new setting needs this bound raised, plus its
// cases in the name, default and type switches, or it is neither loaded nor saved.
constexpr int kLast = 5;

// Surrounding white space and letter case are ignored, so " TRUE " is true. Other texts, such as
// "1" or "yes", give no value, which lets callers tell an ill-formed text from false.
std::optional<bool> ParseBool(std::string_view text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // Only the text is lowered, so the word must be given in lower case. The length test comes first
  // because std::equal would otherwise read past the end of a shorter word.
  auto equals = [&](std::string_view word) {
    return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (equals("true")) return true;
  if (equals("false")) return false;
  return std::nullopt;
}

// Tells whether a stored text may be kept. String and None accept everything, so a Language text
// is not compared with the known language names.
bool ParsesAs(SettingType type, const std::string& text) {
  switch (type) {
    case SettingType::Bool: return ParseBool(text).has_value();
    case SettingType::Int16: return kt::TryParseInt16(text).has_value();
    case SettingType::Int32: return kt::TryParseInt32(text).has_value();
    case SettingType::Int64: return kt::TryParseInt64(text).has_value();
    case SettingType::Float: return kt::TryParseFloat(text).has_value();
    case SettingType::Double: return kt::TryParseDouble(text).has_value();
    case SettingType::String:
    case SettingType::None: return true;
  }
  return true;
}

kt::KeyValueStore& Store() { return kt::KeyValueStore::Shared(); }

}  // namespace

// These names are the store keys. Changing a spelling here makes values saved under the old one
// unreachable, and the setting falls back to its default.
std::string ToString(SettingName setting) {
  switch (setting) {
    case SettingName::SoundEffect: return "SoundEffect";
    case SettingName::BGM: return "BGM";
    case SettingName::PushNotification: return "PushNotification";
    case SettingName::AutoLogin: return "AutoLogin";
    case SettingName::Vibrate: return "Vibrate";
    case SettingName::Language: return "Language";
  }
  return std::to_string(static_cast<std::int32_t>(setting));
}

std::string ToString(Language language) {
  switch (language) {
    case Language::English: return "English";
    case Language::Indo: return "Indo";
    case Language::Thai: return "Thai";
    case Language::Traditional: return "Traditional";
    case Language::Simplified: return "Simplified";
    case Language::Korea: return "Korea";
    case Language::Japan: return "Japan";
    case Language::VN: return "VN";
  }
  return std::to_string(static_cast<std::int32_t>(language));
}

KTSettingsManager& KTSettingsManager::Instance() {
  static KTSettingsManager manager;
  return manager;
}

// The key-value store is left alone, so values saved earlier come back with the next Init.
void KTSettingsManager::ResetForTests() {
  KTSettingsManager& m = Instance();
  m.inited = false;
  m._listConfigureInfo.clear();
  m.OnSettingInitSuccess.Clear();
  m.OnSettingInitError.Clear();
  m.OnSettingLoaded.Clear();
  m.OnSettingSaved.Clear();
  m.OnSettingChanged.Clear();
}

void KTSettingsManager::Init(kt::Object*) {
  if (inited) {
    OnSettingInitError.Raise(kt::InvalidOperationError("KTSettingsManager initialized already!"));
    return;
  }
  // Set before the events, so a handler that calls Init again gets the error event instead of
  // starting a second round.
  inited = true;
  // Raised before anything is loaded: on the first Init, handlers still find an empty map and
  // GetConfig answers with defaults. Code that needs the stored values belongs on OnSettingLoaded.
  OnSettingInitSuccess.Raise(*this);
  ReloadSettings();
}

void KTSettingsManager::ReloadSettings() {
  _listConfigureInfo.clear();
  for (int i = kFirst; i <= kLast; ++i) {
    const auto setting = static_cast<SettingName>(i);
    const std::string def = GetDefaultValue(setting);
    const std::string stored = Store().Get(ToString(setting));
    const SettingType type = GetSettingType(setting);
    std::string value;
    if (type == SettingType::None) {
      value = def;
    } else {
      // An empty text counts as not stored. For BGM, a stored "yes" fails the check and becomes
      // "True", while " false " passes and is kept with its spaces.
      const std::string& candidate = stored.empty() ? def : stored;
      value = ParsesAs(type, candidate) ? candidate : def;
    }
    _listConfigureInfo[setting] = std::move(value);
  }
  OnSettingLoaded.Raise(*this);
}

void KTSettingsManager::SaveAllSetting() {
  for (int i = kFirst; i <= kLast; ++i) {
    const auto setting = static_cast<SettingName>(i);
    // Takes the raw value, not the default: a setting without one is written as "", which the next
    // reload turns back into the default.
    Store().Set(ToString(setting), GetConfigureInfo(setting));
  }
  OnSettingSaved.Raise(*this);
}

// Memory and handlers come before the store, so a handler of OnSettingChanged that reads the store
// still finds the old text. The store is written even when the value did not change, and
// OnSettingSaved is not raised.
void KTSettingsManager::SaveValueWithKey(SettingName setting, const std::string& inValue) {
  SetConfigureInfo(setting, inValue, true);
  Store().Set(ToString(setting), inValue);
}

void KTSettingsManager::SetConfigureInfo(SettingName setting, const std::string& inValue, bool invokeEvents) {
  bool changed;
  auto it = _listConfigureInfo.find(setting);
  if (it != _listConfigureInfo.end()) {
    // The comparison follows the current culture and decides only about the event. The new text
    // replaces the old one in either case, and before the event, so handlers read the new value.
    changed = kt::Culture::Current().Compare(it->second, inValue) != 0;
    it->second = inValue;
  } else {
    _listConfigureInfo.emplace(setting, inValue);
    changed = true;
  }
  if (invokeEvents && changed) OnSettingChanged.Raise(*this, std::set<SettingName>{setting});
}

std::string KTSettingsManager::GetConfigureInfo(SettingName setting) const {
  auto it = _listConfigureInfo.find(setting);
  return it == _listConfigureInfo.end() ? std::string() : it->second;
}

// Also works before Init, when the map is empty and each setting answers with its default.
std::string KTSettingsManager::GetConfig(SettingName setting) const {
  std::string v = GetConfigureInfo(setting);
  return v.empty() ? GetDefaultValue(setting) : v;
}

bool KTSettingsManager::GetConfigAsBool(SettingName setting) const {
  return ParseBool(GetConfig(setting)).value_or(false);
}
// Values set at run time are not checked against their type, so an ill-typed text can arrive here.
// It gives 0, not the setting's default, which stands in for empty texts only. The other number
// getters work the same way.
std::int16_t KTSettingsManager::GetConfigAsShort(SettingName setting) const {
  return kt::TryParseInt16(GetConfig(setting)).value_or(0);
}
std::int32_t KTSettingsManager::GetConfigAsInteger(SettingName setting) const {
  return kt::TryParseInt32(GetConfig(setting)).value_or(0);
}
std::int64_t KTSettingsManager::GetConfigAsLong(SettingName setting) const {
  return kt::TryParseInt64(GetConfig(setting)).value_or(0);
}
float KTSettingsManager::GetConfigAsFloat(SettingName setting) const {
  return kt::TryParseFloat(GetConfig(setting)).value_or(0.0f);
}
double KTSettingsManager::GetConfigAsDouble(SettingName setting) const {
  return kt::TryParseDouble(GetConfig(setting)).value_or(0.0);
}

// The defaults must parse as the type given by GetSettingType, because a reload uses them without
// a further check.
std::string KTSettingsManager::GetDefaultValue(SettingName setting) const {
  switch (setting) {
    case SettingName::SoundEffect:
    case SettingName::BGM:
    case SettingName::PushNotification:
    case SettingName::Vibrate: return "True";
    case SettingName::AutoLogin: return "False";
    case SettingName::Language: return ToString(Language::English);
  }
  return "";
}

SettingType KTSettingsManager::GetSettingType(SettingName setting) const {
  switch (setting) {
    case SettingName::SoundEffect:
    case SettingName::BGM:
    case SettingName::PushNotification:
    case SettingName::AutoLogin:
    case SettingName::Vibrate: return SettingType::Bool;
    case SettingName::Language: return SettingType::String;
  }
  return SettingType::None;
}

}  // namespace Kelto::Manager
