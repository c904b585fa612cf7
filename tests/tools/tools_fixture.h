// Shared pieces of the tools' tests: a small valid content folder and the
// built example module and player (paths from the build).
#pragma once

#include <filesystem>
#include <string>

#include "platform/io/files.h"
#include "support/engine_fixture.h"
#include "tools/lib/content_publisher.h"

namespace kt::test {

// Writes a file, creating its folders.
inline void Put(const std::filesystem::path& file, const std::string& text) {
  Files::CreateDirectories(file.parent_path());
  Files::WriteAllText(file, text);
}

// content.json with "common", "scenes/scene_preload" (depending on common; its
// KTLoader names the example module's entry class) and the login bundle, and
// two data files.
inline void WriteSmallContent(const std::filesystem::path& folder) {
  Put(folder / "content.json", R"({"bundles": [
    {"name": "common"},
    {"name": "scenes/scene_preload", "dependencies": ["common"]},
    {"name": "scenes/scene_login", "preload": false}]})");
  Put(folder / "data/config.json", R"({"tables": 3})");
  Put(folder / "data/words.txt", "ace king queen");
  Put(folder / "bundles/common/theme.json", R"({"dark": true})");
  Put(folder / "bundles/scenes/scene_preload/scene_preload.scene",
      R"({"objects": [{"name": "P", "components": [
           {"type": "Kelto.KTLoader", "fields": {"m_ScriptName": "Orvik.Example.GameEntry"}}]}]})");
  Put(folder / "bundles/scenes/scene_login/scene_login.scene", R"({"objects": [{"name": "L"}]})");
}

// The screens of phones and desktops the examples are laid out for: "WxH" and
// the safe-area insets (top, right, bottom, left).
inline const std::pair<const char*, const char*> kScreens[] = {
    {"800x600", "0,0,0,0"},   {"1024x768", "0,0,0,0"},  {"1280x720", "0,0,0,0"}, {"1920x1080", "0,0,0,0"},
    {"2400x1080", "0,0,0,0"}, {"2340x1080", "0,0,0,90"}, {"1080x2400", "0,0,0,0"}};

// Script steps: the layout check of what shows now at every screen above, then back to 1280x720.
inline std::string CheckAtEveryScreen(const std::string& label) {
  std::string steps;
  for (const auto& [size, insets] : kScreens)
    steps += std::string("resize ") + size + "\nsafe-area " + insets + "\nsleep 0.05\ncheck-layout " + label + "\n";
  return steps + "resize 1280x720\nsafe-area 0,0,0,0\nsleep 0.05\n";
}

inline tools::PublishOptions PublishTo(const std::filesystem::path& content, const std::filesystem::path& out,
                                       const std::string& version = "1.0") {
  tools::PublishOptions o;
  o.content = content;
  o.module = KT_EXAMPLE_MODULE;
  o.version = version;
  o.out = out;
  return o;
}

}  // namespace kt::test
