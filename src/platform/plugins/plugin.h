// Back ends that only some runs need (the desktop's web view, sound, SDL's
// window and text side) live in plugins beside the shared library, so that
// loading the shell does not map and relocate the hundred-odd libraries behind
// them: `ktshell --version` or a headless run never opens them.
//
// Where: <dir of libktshell>/ktshell/<name>.so, found from the library's own
// path, so a build tree, an installed prefix and the Debian package all work;
// KTSHELL_PLUGIN_DIR overrides it (a developer's own build of a plugin, a
// test of a broken install). A binary that links the modules itself looks
// beside itself.
//
// Contracts: a plugin exports one C entry `kt_plugin_<name with '-' as '_'>`
// taking the host's interface version and returning its interface, or null
// when the versions differ. A plugin is opened once and never closed. Any
// thread.
#pragma once

#include <string>

namespace kt {

class Plugin {
 public:
  // The interface plugin `name` returns for `version`, or null with the reason
  // in *why (a missing file, an unresolved library, another version). One that
  // loaded is kept; one that did not is tried again when asked again.
  static void* Open(const std::string& name, int version, std::string* why);
  // The folder searched.
  static std::string Directory();
};

}  // namespace kt
