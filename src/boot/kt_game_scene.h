// Names of the shell's own scenes.
#pragma once

namespace Kelto::Common {

struct KTGameScene {
  static constexpr const char* LAUCHER = "laucher_zunn";
  static constexpr const char* PRE_LOAD = "scene_preload";
};

}  // namespace Kelto::Common
