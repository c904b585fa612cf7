// The build's network settings record, stored as the text asset
// "KTNetworkManager.asset" (a JSON document whose keys are the field names).
// The shell only reads it; the values are filled in when the client is built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/component_type.h"
#pragma GCC visibility push(default)

class KTNetworkSettings {
 public:
  static constexpr const char* SETTINGS_FILE_NAME = "KTNetworkManager.asset";

  std::string version;
  std::string patchCode;
  std::string surfixWebServerUrl;
  bool isDev = false;
  std::vector<std::string> listWebServerUrl;
  std::string pingIP;
  std::string serverInputType;
  std::vector<std::string> sourceAssetBundleURLs;
  bool useCustomSourceAssetBundleURL = false;
  std::string customSourceAssetBundleURL;

  static void JsonFields(auto& self, auto& map) {
    map("version", self.version);
    map("patchCode", self.patchCode);
    map("surfixWebServerUrl", self.surfixWebServerUrl);
    map("isDev", self.isDev);
    map("listWebServerUrl", self.listWebServerUrl);
    map("pingIP", self.pingIP);
    map("serverInputType", self.serverInputType);
    map("sourceAssetBundleURLs", self.sourceAssetBundleURLs);
    map("useCustomSourceAssetBundleURL", self.useCustomSourceAssetBundleURL);
    map("customSourceAssetBundleURL", self.customSourceAssetBundleURL);
  }

  // Reads the record from its JSON text; throws kt::json::ReadError.
  static std::shared_ptr<KTNetworkSettings> FromJson(const std::string& text);
  // The record from the application's text assets; none when the asset is
  // missing or unreadable (the reason is logged).
  static std::shared_ptr<KTNetworkSettings> Load(const std::string& asset = SETTINGS_FILE_NAME);
};

// Scene data refers to the record by asset name ("KTNetworkManager.asset") or
// gives it inline as an object.
template <>
struct kt::FieldCodec<std::shared_ptr<KTNetworkSettings>> {
  static void Read(const nlohmann::json& j, std::shared_ptr<KTNetworkSettings>& out, const kt::RefResolver&);
};
#pragma GCC visibility pop
