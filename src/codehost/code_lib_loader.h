// CodeLibLoader: loads the downloaded code modules from the resource folder
// (<persistent data>/resources/files/): first every supplementary metadata image
// ("*.dll.file" except the main module), then the main module "CodeLib.dll.file".
//
// The main module is native code that the shell runs, so it is loaded only from
// that one folder and only when its MD5 equals the one the local "system.json"
// (written by the content update after it verified the files) lists for it; a
// module the manifest does not list, or lists with another MD5, is refused with
// the "Failed to load HotUpdate DLL" line. Its bytes are read once, checked and
// handed to the runtime from memory, so what was checked is what runs.
//
// One loader serves one LoadHotUpdateAssemblies call, which never throws: every
// failure ends as a log line and ProjectLoaded() false. Main thread only; file
// reads and the module load block the calling frame.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/codemodule/code_module.h"
#pragma GCC visibility push(default)

// The main module is not the one the local manifest lists (see above).
struct CodeLibVerificationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CodeLibLoader {
 public:
  CodeLibLoader();

  // The loaded main module; null until loaded.
  const std::shared_ptr<const kt::CodeModule>& HotfixAssembly() const { return HotfixAssembly_; }
  bool ProjectLoaded() const { return ProjectLoaded_; }
  // Folders searched (the same text); set by LoadHotUpdateAssemblies.
  const std::string& aotPath() const { return aotPath_; }
  const std::string& hotfixPath() const { return hotfixPath_; }

  // Base name of the main module, "CodeLib" at construction.
  std::string mainDll;

  void LoadHotUpdateAssemblies();

 private:
  void LoadAllAOTMetadata();
  void LoadAllHotUpdateDLLs();

  std::shared_ptr<const kt::CodeModule> HotfixAssembly_;
  bool ProjectLoaded_ = false;
  std::string aotPath_;
  std::string hotfixPath_;
  std::string fileType;
};
#pragma GCC visibility pop
