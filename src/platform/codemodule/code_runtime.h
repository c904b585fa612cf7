// The code-module runtime: loads a module (a shared library built with the SDK)
// from its bytes, and takes the supplementary metadata images that the loader
// offers before it.
//
// Loading never writes the code anywhere: the bytes go into a sealed anonymous
// memory file (memfd_create, then no further writes, growing or shrinking), and
// the dynamic linker opens that file through /proc/self/fd. Whoever calls Load
// decides which bytes are trusted; the runtime takes no file names.
//
// Loaded modules stay loaded for the life of the process (nothing unloads them,
// and their memory files stay open, so that no later load can be mistaken for an
// earlier one; a refused module's file stays open too, since the linker may keep
// it mapped). Loading the same bytes again loads a second, separate copy.
//
// A module's static initialisers run inside dlopen, before the checks of its
// entry, interface version and class table: the component types they register
// are staged (ComponentRegistry::BeginStaging) and take effect only when the
// module is accepted; a refused module leaves none. Which bytes may run at all
// is the caller's check, made before Load (the code library loader's MD5,
// signature and SHA-256).
//
// Native modules need no supplementary metadata: LoadSupplementaryMetadata reads
// nothing from the image and answers OK (EmptyImage for an empty one), so the
// code library loader keeps its steps and log lines.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/codemodule/code_module.h"
#pragma GCC visibility push(default)

namespace kt {

enum class MetadataMode : std::uint8_t { Consistent, SuperSet };
enum class MetadataResult : std::uint8_t { OK, EmptyImage };
// "OK", "EmptyImage".
std::string_view ToString(MetadataResult result);

// "ktshell <version> abi <16 hex digits>": the stamp of the public headers this
// shell was built from. A module carries the stamp of the headers it was built
// against (kt_add_game_module), and Load refuses one that differs, before any of
// the module's code runs.
const char* ShellAbiStamp();

class CodeRuntime {
 public:
  static MetadataResult LoadSupplementaryMetadata(std::span<const std::uint8_t> image, MetadataMode mode);

  // Loads the module in `image`. `label` names it in error texts and in the
  // process's memory map. Throws BadImageFormatError with the reason: not a
  // shared library, no or another ABI stamp, refused by the dynamic linker (its text), no module entry,
  // built for another interface version, or a broken class table.
  static std::shared_ptr<const CodeModule> Load(std::span<const std::uint8_t> image,
                                                std::string_view label = "CodeLib.dll.file");
};

}  // namespace kt

// The entry every module exports (KT_GAME_MODULE defines it): writes the
// interface version it was built with and returns its description, or null when
// `host_abi` is not that version.
extern "C" {
using KtCodeModuleEntry = const kt::CodeModule* (*)(int host_abi, int* module_abi);
}
#define KT_CODE_MODULE_ENTRY_SYMBOL "kt_code_module_entry"
#pragma GCC visibility pop
