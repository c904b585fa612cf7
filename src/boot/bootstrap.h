// The boot scene's check: ask each API server in turn whether this build may
// run. A "store" answer opens the store address and quits; a matching key turns
// the screen to landscape and fades to the launcher scene; anything else leaves
// the boot scene as it is. One 10-second deadline covers a whole pass.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/kt_network_settings.h"
#include "platform/engine/game_object.h"

class Bootstrap : public kt::Component {
 public:
  static inline std::string BOOTSTRAP = "/bootstrap.php";
  static inline float TIME_OUT = 10;

  bool isChecked = false;
  std::string version;
  // The build's key, set in the scene data (no key is built into the shell).
  std::string privateKey;
  std::string storeUrl;
  std::shared_ptr<KTNetworkSettings> settings;
  // Why the last pass found no usable, matching reply: one text per address
  // ("<address>: no answer (...)", "...: the reply is not JSON", "...: key
  // mismatch ..."), for the player's status line. Never holds a key.
  std::vector<std::string> checkFailures;
  std::string FailureText() const;

  // One check pass; `callback` runs at most once, only for a usable reply.
  kt::Routine CheckingAPI(std::function<void(bool)> callback);
  // Run by the platform when the application gains or loses focus.
  void OnApplicationFocus(bool hasFocus);

  // The boot request's URL for one address.
  std::string BootUrl(const std::string& address, long long stamp) const;
  // Local time in 100-nanosecond ticks since 0001-01-01 00:00.
  static long long LocalTicks();

 protected:
  void Awake() override;
  void Start() override;
  void OnDestroy() override;

 private:
  kt::Routine BootRoutine();
  int focus_token_ = 0;
};
