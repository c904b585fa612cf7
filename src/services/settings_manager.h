// KTSettingsManager: the player's device settings (sound effects, music, push
// notifications, automatic login, vibration, language) as texts, loaded from the
// persistent key-value store with per-setting defaults and type checks, saved
// back, with events when they load, save or change.
//
// Relies on kt::KeyValueStore::Shared() (read and write of texts by key) and the
// current culture (number parsing, text comparison).
//
// Contracts:
//  - One manager per process (Instance). Main thread for every operation except
//    subscribing and unsubscribing, which may come from any thread (the handler
//    lists are swapped atomically).
//  - Handlers run in the order they subscribed; exceptions they throw reach the
//    caller of the operation that raised the event (a reload has rebuilt every
//    value by then, a save has written every value).
//  - Values are validated against their type only when reloading.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>

#include "services/atomic_event.h"
#pragma GCC visibility push(default)

namespace kt {
class Object;
}

namespace Kelto::Manager {

// The key under which a setting is stored is its enumerator's name.
enum class SettingName : std::int32_t {
  SoundEffect = 0,
  BGM = 1,
  PushNotification = 2,
  AutoLogin = 3,
  Vibrate = 4,
  Language = 5,
};

// The names are the texts stored for the Language setting.
enum class Language : std::int32_t {
  English = 0,
  Indo = 1,
  Thai = 2,
  Traditional = 3,
  Simplified = 4,
  Korea = 5,
  Japan = 6,
  VN = 7,
};

// The value type a setting is checked against on reload.
enum class SettingType { None, Bool, String, Int16, Int32, Int64, Float, Double };

// The enumerator's name ("SoundEffect", "English" ...); the number as decimal
// digits for numbers outside the enumeration, as enumeration names print.
std::string ToString(SettingName setting);
std::string ToString(Language language);

class KTSettingsManager {
 public:
  using SettingsEvent = void(KTSettingsManager& manager);
  using SettingsEventError = void(const std::exception& ex);
  using SettingsChanged = void(KTSettingsManager& manager, const std::set<SettingName>& changedItems);

  static KTSettingsManager& Instance();

  AtomicEvent<SettingsEvent> OnSettingInitSuccess;
  AtomicEvent<SettingsEventError> OnSettingInitError;
  AtomicEvent<SettingsEvent> OnSettingLoaded;
  AtomicEvent<SettingsEvent> OnSettingSaved;
  AtomicEvent<SettingsChanged> OnSettingChanged;

  bool inited = false;

  // Once: raises OnSettingInitSuccess and reloads. Again: raises
  // OnSettingInitError ("KTSettingsManager initialized already!") only.
  // `context` is not used.
  void Init(kt::Object* context = nullptr);
  // Rebuilds every value from the store (defaults for empty or ill-typed
  // texts), then raises OnSettingLoaded; never OnSettingChanged.
  void ReloadSettings();
  // Writes every value (or "") under its key, then raises OnSettingSaved.
  void SaveAllSetting();
  // SetConfigureInfo with events, then writes the value under its key.
  void SaveValueWithKey(SettingName setting, const std::string& inValue);
  // Sets the value in memory; raises OnSettingChanged when `invokeEvents` and
  // the text differs from the old one (or there was none).
  void SetConfigureInfo(SettingName setting, const std::string& inValue, bool invokeEvents);

  // The value text, "" when the setting has none.
  std::string GetConfigureInfo(SettingName setting) const;
  // The value text, or the default when it is empty.
  std::string GetConfig(SettingName setting) const;
  // The value (or the default) parsed; false or 0 when it does not parse.
  bool GetConfigAsBool(SettingName setting) const;
  std::int16_t GetConfigAsShort(SettingName setting) const;
  std::int32_t GetConfigAsInteger(SettingName setting) const;
  std::int64_t GetConfigAsLong(SettingName setting) const;
  float GetConfigAsFloat(SettingName setting) const;
  double GetConfigAsDouble(SettingName setting) const;

  std::string GetDefaultValue(SettingName setting) const;
  SettingType GetSettingType(SettingName setting) const;

  // The current values, as texts.
  const std::map<SettingName, std::string>& values() const { return _listConfigureInfo; }

  // Back to the state before the first use: not inited, no values, no handlers.
  static void ResetForTests();

 private:
  KTSettingsManager() = default;
  std::map<SettingName, std::string> _listConfigureInfo;
};

}  // namespace Kelto::Manager
#pragma GCC visibility pop
