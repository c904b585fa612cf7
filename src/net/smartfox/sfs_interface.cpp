#include "net/smartfox/sfs_interface.h"

namespace SmartFox {

std::string ToString(SFSInterface type) {
  switch (type) {
    case SFSInterface::SFS1X: return "SFS1X";
    case SFSInterface::SFS2X: return "SFS2X";
  }
  // An out-of-range value prints as its number, as an enumeration without a name does.
  return std::to_string(static_cast<std::int32_t>(type));
}

}  // namespace SmartFox
