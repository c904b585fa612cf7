// `kt new DIR`: an out-of-tree game project that builds against the installed
// shell (find_package(ktshell), kt_add_game_module), publishes with kt publish
// and runs with kt serve and ktshell unchanged: a CMake project, one entry class
// that opens the lobby, and a content folder with the scenes the launcher needs
// ("scenes/scene_preload" with its KTLoader, "scenes/scene_login") and the
// lobby "scene_lobby".
//
// Also the Markdown reference of the registered component types
// (`kt components --markdown`), which docs/ keeps checked in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/engine/component_type.h"

namespace kt::tools {

struct ProjectInfo {
  std::string name;         // the project's CMake name, from the folder name
  std::string entry_class;  // "<Name>.GameEntry"
  std::vector<std::string> next_steps;
};

// Refuses (std::runtime_error) a folder that exists and is not empty.
ProjectInfo WriteProject(const std::filesystem::path& folder);

std::string ComponentsMarkdown(const std::vector<const ComponentType*>& types);

}  // namespace kt::tools
