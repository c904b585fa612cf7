// The application's resources: named templates of scene objects and named text
// assets (settings documents such as "KTNetworkManager.asset").
//
// Templates are parked objects (no lifecycle) that Instantiate() copies. They can
// be registered as a ready object, as a scene-data object description, or as a
// builder function; described and built ones are rebuilt on demand after an
// engine reset. Text assets come from registrations first, then from the asset
// folder (a setting of the player); names are plain relative paths and never
// leave that folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#pragma GCC visibility push(default)

namespace kt {

class GameObject;

class Resources {
 public:
  // A new parked object registered as a template under `name`.
  static GameObject* CreateTemplate(const std::string& name, bool rect = false);
  static void RegisterTemplate(const std::string& name, const nlohmann::json& object_description);
  static void RegisterTemplate(const std::string& name, std::function<void(GameObject*)> build, bool rect = false);
  // The template, or null when none has this name.
  static GameObject* Load(const std::string& name);
  static void UnregisterTemplate(const std::string& name);

  static void RegisterText(const std::string& name, std::string text);
  static std::optional<std::string> LoadText(const std::string& name);
  static void SetAssetFolder(std::filesystem::path folder);
  static const std::filesystem::path& AssetFolder();

  static void ClearForTests();
};

}  // namespace kt
#pragma GCC visibility pop
