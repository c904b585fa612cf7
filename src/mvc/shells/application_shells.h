// The applications the content places at the roots of its scenes: the lobby, the
// main menu and one per table game. Each is an MVC application whose controller
// is a ScripteController, so every notification of its scene ends in the
// downloaded code. The lobby also announces the game-server connector.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codehost/scripte_application.h"
#include "mvc/element.h"
#include "mvc/ui/mvc_vela_scroll.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Kelto {

using ShellApplication =
    Frameworks::MVC::BaseApplication<Frameworks::MVC::Element<>, Frameworks::MVC::Element<>, ScripteController>;

namespace MainMenu {

class KTLobby : public ShellApplication {
 public:
  static constexpr const char* NOTIFY_CONNECTOR = "scene.load@smartfox_connector";

 protected:
  void Awake() override;
};

// One entry of the main menu's game list.
class KTGameDTO : public Frameworks::MVC::MVCData {
 public:
  std::string gameName;
  std::string localizeName;
  int gameId = 0;
  std::shared_ptr<kt::Sprite> gameIcon;
  bool isCommingSoon = false;
  bool isNewGame = false;
  bool isActive = false;
};

class KTMainMenu : public ShellApplication {
 public:
  kt::Ref<Frameworks::MVC::MVCVelaScroll> scrollView;
  bool usePagingButton = true;
  int disablePagingOnItemSize = 1;
  std::vector<std::shared_ptr<KTGameDTO>> Games;
};

}  // namespace MainMenu

namespace Poker {
class KTPoker : public ShellApplication {};
}  // namespace Poker
namespace Omaha {
class KTOmaha : public ShellApplication {};
}  // namespace Omaha

namespace Games {
namespace Ceme {
class KTCeme : public ShellApplication {};
}  // namespace Ceme
namespace Samgong {
class KTSamgong : public ShellApplication {};
}  // namespace Samgong
namespace CK {
class KTKeliling : public ShellApplication {};
}  // namespace CK
namespace Casinowar {
class KTCasinowar : public ShellApplication {};
}  // namespace Casinowar
}  // namespace Games

namespace View {
// A marker in scene content; no behaviour.
class EmptyBehaviour : public kt::Component {};
}  // namespace View

}  // namespace Kelto
#pragma GCC visibility pop
