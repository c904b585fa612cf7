#include "tools/lib/player_settings.h"

#include <nlohmann/json.hpp>

#include "platform/io/files.h"
#include "platform/io/json.h"

namespace kt::tools {

namespace fs = std::filesystem;

namespace {
std::string ReadAsset(const fs::path& file) {
  if (!Files::Exists(file))
    throw SettingsError(file.string() + " not found: write a settings folder with `kt serve --settings-out <folder>`");
  return Files::ReadAllText(file);
}
}  // namespace

LoadedSettings LoadPlayerSettings(const fs::path& folder) {
  LoadedSettings out;
  const fs::path net = folder / KTNetworkSettings::SETTINGS_FILE_NAME;
  try {
    out.network = KTNetworkSettings::FromJson(ReadAsset(net));
  } catch (const SettingsError&) {
    throw;
  } catch (const std::exception& e) {
    throw SettingsError(net.string() + " is unreadable: " + e.what());
  }
  const fs::path boot = folder / kBootAsset;
  try {
    out.boot = json::ReadText<BootValues>(ReadAsset(boot));
  } catch (const SettingsError&) {
    throw;
  } catch (const std::exception& e) {
    throw SettingsError(boot.string() + " is unreadable: " + e.what());
  }
  if (out.boot.privateKey.empty()) throw SettingsError(boot.string() + ": \"privateKey\" is empty; the boot check needs the build's key");
  // The network asset is read first, so its version is at hand as the fallback.
  if (out.boot.version.empty()) out.boot.version = out.network->version;
  return out;
}

void WritePlayerSettings(const fs::path& folder, const PlayerSettings& s) {
  KTNetworkSettings net;
  net.version = s.version;
  net.surfixWebServerUrl = s.suffix;
  net.listWebServerUrl = {s.api_url};
  net.serverInputType = s.app;
  // The same version goes into both assets.
  BootValues boot{s.version, s.key, 1.0f};
  Files::CreateDirectories(folder);
  Files::WriteAllText(folder / KTNetworkSettings::SETTINGS_FILE_NAME, json::WriteText(net, 2) + "\n");
  // This asset holds the private key, hence the owner-only write; the network settings above carry
  // no key.
  Files::WriteOwnerOnlyText(folder / kBootAsset, json::WriteText(boot, 2) + "\n");
}

void WriteGameLogin(const fs::path& folder, const std::string& user, const std::string& password) {
  Files::CreateDirectories(folder);
  Files::WriteOwnerOnlyText(folder / kGameLoginAsset, nlohmann::json{{"user", user}, {"password", password}}.dump(2) + "\n");
}

}  // namespace kt::tools
