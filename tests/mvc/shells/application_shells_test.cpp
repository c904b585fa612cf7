/*
 * Checks the application shells in two ways. First it starts a lobby and listens to what it
 * announces about the connector, with a controller placed below it that stores what it hears. Then
 * it creates shells from scene data by their type names and reads their fields back.
 */
#include "mvc/shells/application_shells.h"

#include <gtest/gtest.h>

#include "mvc/controller.h"
#include "net/smartfox/smartfox_connector.h"
#include "platform/engine/scene_data.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

// Keeps just the number of data values, since the tests compare nothing else about them.
struct Heard {
  std::string event;
  Object* target;
  size_t data;
};

// Each recorder has its own list, so two lobbies in one test can be checked separately.
class Recorder : public Frameworks::MVC::Controller<> {
 public:
  std::vector<Heard> heard;
  void OnNotification(const std::string& e, Object* t, const ValueArray& d) override { heard.push_back({e, t, d.size()}); }
};

class Shells : public test::EngineTest {
 protected:
  // A lobby with a recording controller below it, built before its lifecycle starts.
  Recorder* MakeLobby() {
    auto* root = GameObject::Create("Lobby");
    // The announcement is sent while the lobby starts up. Keeping the root inactive delays that
    // until the controller exists; on an active root it would go out with nobody listening.
    root->SetActive(false);
    root->AddComponent<Kelto::MainMenu::KTLobby>();
    auto* rec = GameObject::Create("Controller", root->transform())->AddComponent<Recorder>();
    root->SetActive(true);
    return rec;
  }
};

TEST_F(Shells, LobbyAnnouncesTheConnectorOrNone) {
  Recorder* without = MakeLobby();
  ASSERT_EQ(without->heard.size(), 1u);
  EXPECT_EQ(without->heard[0].event, "scene.load@smartfox_connector");
  // Without a connector the event is still sent, with a null target.
  EXPECT_EQ(without->heard[0].target, nullptr);
  EXPECT_EQ(without->heard[0].data, 0u);

  auto* connector = GameObject::Create("Connector")->AddComponent<SmartFox::SmartfoxConnector>();
  Recorder* with = MakeLobby();
  ASSERT_EQ(with->heard.size(), 1u);
  // The connector sits on a top-level node of its own, so the lobby finds it outside its subtree.
  EXPECT_EQ(with->heard[0].target, connector);
}

TEST_F(Shells, ShellsAreNamedInSceneData) {
  auto roots = SceneData::Instantiate(nlohmann::json::parse(R"({"objects": [
    {"name": "Menu", "components": [{"type": "Kelto.MainMenu.KTMainMenu", "fields": {"verbose": 2,
      "usePagingButton": false, "Games": [{"gameName": "ceme", "gameId": 7, "gameIcon": "ceme_icon", "isNewGame": true}]}}]},
    {"name": "Poker", "components": [{"type": "Kelto.Poker.KTPoker"}, {"type": "Kelto.View.EmptyBehaviour"}]},
    {"name": "Games", "components": [{"type": "Kelto.Games.Ceme.KTCeme"}, {"type": "Kelto.Games.Samgong.KTSamgong"},
      {"type": "Kelto.Games.CK.KTKeliling"}, {"type": "Kelto.Games.Casinowar.KTCasinowar"}, {"type": "Kelto.Omaha.KTOmaha"}]}
  ]})"));
  ASSERT_EQ(roots.size(), 3u);
  auto* menu = roots[0]->GetComponent<Kelto::MainMenu::KTMainMenu>();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->verbose, 2);
  EXPECT_FALSE(menu->usePagingButton);
  // The scene data does not mention this field, so the class default is kept.
  EXPECT_EQ(menu->disablePagingOnItemSize, 1);
  ASSERT_EQ(menu->Games.size(), 1u);
  EXPECT_EQ(menu->Games[0]->gameId, 7);
  // The icon is written as a plain string and arrives as a sprite of that name.
  EXPECT_EQ(menu->Games[0]->gameIcon->name, "ceme_icon");
  EXPECT_TRUE(menu->Games[0]->isNewGame);
  EXPECT_NE(roots[1]->GetComponent<Kelto::Poker::KTPoker>(), nullptr);
  EXPECT_NE(roots[1]->GetComponent<Kelto::View::EmptyBehaviour>(), nullptr);
  // Five components are listed in the data; the sixth is the node's transform.
  EXPECT_EQ(roots[2]->componentCount(), 6);
}

}  // namespace
}  // namespace kt
