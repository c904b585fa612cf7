/*
 * Registers the application types of the lobby, the main menu and the single games under their
 * scene-data names, so that content can place them. Each application passes through
 * ApplicationFields, which adds the shared verbose field. Two do more: the lobby announces the
 * network connector when it is created, and the main menu reads its game list with a custom
 * parser.
 */
#include "mvc/shells/application_shells.h"

#include "net/smartfox/smartfox_connector.h"

namespace Kelto {

namespace MainMenu {

// The base hook runs first, as BaseApplication<> asks of subclasses that replace it. The connector
// is sent as the notification's target, and handlers run before Awake returns. It is sent even
// when none was found, so they must expect a null target.
void KTLobby::Awake() {
  ShellApplication::Awake();
  // The first connector found in the loaded scenes, or none.
  kt::Object* connector = kt::FindObjectOfType<SmartFox::SmartfoxConnector>();
  Notify(NOTIFY_CONNECTOR, connector);
}

KT_COMPONENT_FIELDS(KTLobby) { Frameworks::MVC::ApplicationFields(t.Name("Kelto.MainMenu.KTLobby")); }

KT_COMPONENT_FIELDS(KTMainMenu) {
  Frameworks::MVC::ApplicationFields(t.Name("Kelto.MainMenu.KTMainMenu"))
      .Field("scrollView", &KTMainMenu::scrollView)
      .Field("usePagingButton", &KTMainMenu::usePagingButton)
      .Field("disablePagingOnItemSize", &KTMainMenu::disablePagingOnItemSize)
      .Custom("Games", [](KTMainMenu& m, const nlohmann::json& j, const kt::RefResolver&) {
        if (!j.is_array()) throw kt::FormatError("Games is a list of game entries");
        // Clearing makes the data replace the list rather than add to it. A value that is not an
        // array throws before this point and leaves the old list alone; a bad entry throws later,
        // with the entries before it already added.
        m.Games.clear();
        for (const auto& e : j) {
          if (!e.is_object()) throw kt::FormatError("a game entry is an object");
          auto g = std::make_shared<KTGameDTO>();
          // A missing key gives the default passed here, but a present key of an unconvertible
          // type makes the JSON library throw.
          g->gameName = e.value("gameName", std::string());
          g->localizeName = e.value("localizeName", std::string());
          g->gameId = e.value("gameId", 0);
          // More lenient than the other keys: a missing, null or non-string icon is skipped
          // without an error.
          if (auto icon = e.find("gameIcon"); icon != e.end() && icon->is_string())
            g->gameIcon = kt::Sprite::Named(icon->get<std::string>());
          g->isCommingSoon = e.value("isCommingSoon", false);
          g->isNewGame = e.value("isNewGame", false);
          g->isActive = e.value("isActive", false);
          m.Games.push_back(std::move(g));
        }
      });
}

}  // namespace MainMenu

namespace Poker {
KT_COMPONENT_FIELDS(KTPoker) { Frameworks::MVC::ApplicationFields(t.Name("Kelto.Poker.KTPoker")); }
}  // namespace Poker
namespace Omaha {
KT_COMPONENT_FIELDS(KTOmaha) { Frameworks::MVC::ApplicationFields(t.Name("Kelto.Omaha.KTOmaha")); }
}  // namespace Omaha
namespace Games {
namespace Ceme {
KT_COMPONENT_FIELDS(KTCeme) { Frameworks::MVC::ApplicationFields(t.Name("Kelto.Games.Ceme.KTCeme")); }
}  // namespace Ceme
namespace Samgong {
KT_COMPONENT_FIELDS(KTSamgong) { Frameworks::MVC::ApplicationFields(t.Name("Kelto.Games.Samgong.KTSamgong")); }
}  // namespace Samgong
namespace CK {
KT_COMPONENT_FIELDS(KTKeliling) { Frameworks::MVC::ApplicationFields(t.Name("Kelto.Games.CK.KTKeliling")); }
}  // namespace CK
namespace Casinowar {
KT_COMPONENT_FIELDS(KTCasinowar) { Frameworks::MVC::ApplicationFields(t.Name("Kelto.Games.Casinowar.KTCasinowar")); }
}  // namespace Casinowar
}  // namespace Games
namespace View {
// Registered by name alone, without ApplicationFields, so it has no verbose field in scene data.
KT_COMPONENT_FIELDS(EmptyBehaviour) { t.Name("Kelto.View.EmptyBehaviour"); }
}  // namespace View

}  // namespace Kelto
