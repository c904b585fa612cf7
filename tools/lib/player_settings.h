// The player's settings folder: the text assets "KTNetworkManager.asset" (the
// network settings record) and "Bootstrap.asset" (the boot scene's values:
// the version sent with the boot request, the build's private key and the fade
// duration). The key is a setting of the build, never compiled into the player;
// the file holding it is written readable by its owner only. An optional
// "trusted-keys.pem" holds the publisher keys whose signed content the player
// accepts (one or more PEM public keys: old and new side by side during a
// rotation). "GameLogin.asset", when there, is the game's development login
// for the operator's game_session.php ({"user", "password"}); it too is
// readable by its owner only.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "boot/core/kt_network_settings.h"

namespace kt::tools {

inline constexpr const char* kBootAsset = "Bootstrap.asset";
inline constexpr const char* kTrustedKeysFile = "trusted-keys.pem";
inline constexpr const char* kGameLoginAsset = "GameLogin.asset";

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct BootValues {
  std::string version;
  std::string privateKey;
  float transitionDuration = 1.0f;

  static void JsonFields(auto& self, auto& map) {
    map("version", self.version);
    map("privateKey", self.privateKey);
    map("transitionDuration", self.transitionDuration);
  }
};

struct LoadedSettings {
  std::shared_ptr<KTNetworkSettings> network;
  BootValues boot;
};

// Reads both assets from `folder`; SettingsError names the file and what is wrong.
LoadedSettings LoadPlayerSettings(const std::filesystem::path& folder);

// What `kt serve --settings-out` writes for a player of one operator.
struct PlayerSettings {
  std::string version;          // KTNetworkSettings.version and Bootstrap version
  std::string api_url;          // the operator's address
  std::string suffix;           // surfixWebServerUrl
  std::string app = "example";  // serverInputType
  std::string key;
};
void WritePlayerSettings(const std::filesystem::path& folder, const PlayerSettings& settings);
// GameLogin.asset in `folder`.
void WriteGameLogin(const std::filesystem::path& folder, const std::string& user, const std::string& password);

}  // namespace kt::tools
