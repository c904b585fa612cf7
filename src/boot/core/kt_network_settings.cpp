/*
 * Reads the settings record from text, from a named asset or from a value in scene data. FromJson
 * lets read errors reach its caller, while Load logs them and returns null. Bootstrap treats null
 * settings as an empty server list.
 */
#include "boot/core/kt_network_settings.h"

#include "platform/engine/errors.h"
#include "platform/engine/log.h"
#include "platform/engine/resources.h"
#include "platform/io/json.h"

std::shared_ptr<KTNetworkSettings> KTNetworkSettings::FromJson(const std::string& text) {
  return std::make_shared<KTNetworkSettings>(kt::json::ReadText<KTNetworkSettings>(text));
}

std::shared_ptr<KTNetworkSettings> KTNetworkSettings::Load(const std::string& asset) {
  auto text = kt::Resources::LoadText(asset);
  if (!text) {
    kt::Log::Error("KTNetworkSettings: asset \"" + asset + "\" not found");
    return nullptr;
  }
  try {
    return FromJson(*text);
  } catch (const std::exception& e) {
    kt::Log::Error("KTNetworkSettings: asset \"" + asset + "\" is unreadable: " + e.what());
    return nullptr;
  }
}

// A name goes through Load, so a missing asset yields null without an exception. Errors in an
// inline object are not caught here, and a number, boolean or array is rejected.
void kt::FieldCodec<std::shared_ptr<KTNetworkSettings>>::Read(const nlohmann::json& j,
                                                             std::shared_ptr<KTNetworkSettings>& out,
                                                             const kt::RefResolver&) {
  if (j.is_null()) {
    out = nullptr;
  } else if (j.is_string()) {
    out = KTNetworkSettings::Load(j.get<std::string>());
  } else if (j.is_object()) {
    out = std::make_shared<KTNetworkSettings>(kt::json::Read<KTNetworkSettings>(j));
  } else {
    throw kt::FormatError("network settings are an asset name or an object");
  }
}
