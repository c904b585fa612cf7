/*
 * Holds one event, created on first use and never deleted, so it stays usable during program exit.
 */
#include "boot/core/shell_status.h"

namespace Kelto::Boot {

ShellStatus::OnStoppedDelegate& ShellStatus::OnStopped() {
  static OnStoppedDelegate* event = new OnStoppedDelegate();
  return *event;
}

}  // namespace Kelto::Boot
