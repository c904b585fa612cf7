// The protocol generation of the game-server connection, shared by the facade,
// its adapters and the downloaded games.
#pragma once

#include <cstdint>
#include <string>
#pragma GCC visibility push(default)

namespace SmartFox {

enum class SFSInterface : std::int32_t {
  SFS1X = 0,  // served by SmartFox1XInterface
  SFS2X = 1,  // served by SmartFox2XInterface
};

// The enumerator's name ("SFS1X", "SFS2X"), or its number for a value outside the enumeration.
std::string ToString(SFSInterface type);

}  // namespace SmartFox
#pragma GCC visibility pop
