// The shell's built-in scenes: the boot scene "boot" (Bootstrap with its
// SceneTransition) and the launcher scene "laucher_zunn" (a persistent asset
// loader and its progress view on a canvas). The player and the tests register
// them with the build's values.
#pragma once

#include <memory>
#include <string>

#include "boot/core/kt_network_settings.h"
#pragma GCC visibility push(default)

namespace Kelto::Boot {

inline constexpr const char* BOOT_SCENE = "boot";

struct ShellConfig {
  std::shared_ptr<KTNetworkSettings> settings;
  std::string bootVersion;  // Bootstrap.version: the "version=" of the boot request
  std::string privateKey;   // the build's key, compared with the server's
  float transitionDuration = 1.0f;
};

// Registers "boot" (build index 0) and "laucher_zunn" (build index 1), replacing
// earlier registrations of the same names.
void RegisterBuiltInScenes(const ShellConfig& config);

}  // namespace Kelto::Boot
#pragma GCC visibility pop
