// The connector facade over the 2X adapter, against the 2X loopback server over
// real sockets, driven by the manual frame loop (events arrive in fixed steps,
// deadlines run on the fixed clock).
#include "net/smartfox/smartfox_connector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "net/smartfox/smartfox2x_interface.h"
#include "platform/engine/application.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/scene_data.h"
#include "platform/engine/time.h"
#include "testing/sfs1x/loopback_server.h"
#include "platform/sfs2x/client.h"
#include "testing/sfs2x/loopback_server.h"
#include "platform/sockets/net_loop.h"
#include "support/engine_fixture.h"

namespace SmartFox {
namespace {

using namespace std::chrono_literals;
using kt::sfs2x::DataObject;
using kt::sfs2x::DataObjectPtr;
using kt::sfs2x::LoopbackConfig;
using kt::sfs2x::LoopbackRoom;
using kt::sfs2x::LoopbackServer;
using V1X::SmartFox1XRequest;
using V2X::SmartFox2XInterface;
using V2X::SmartFox2XRequest;

// The fixed clock moves only with frames, so frame budgets are game time: 300 frames are 6 s, 1000
// frames are 20 s. The 15 s timeouts of the server change need 750 frames.
constexpr double kFrame = 0.02;  // one fixed step per frame

// Each room serves a case: "Table" has two player seats and two spectator seats, and "Closed"
// answers a join with code 12. Only alice has an account; the tests log in other names with an
// empty password.
LoopbackConfig ServerConfig() {
  LoopbackConfig c;
  c.rooms = {LoopbackRoom{.name = "Lobby"}, LoopbackRoom{.name = "Table", .is_game = true, .max_users = 2, .max_spectators = 2},
             LoopbackRoom{.name = "Closed", .refuse_code = 12}};
  c.accounts = {{"alice", "s3cret"}};
  return c;
}

// Fixture that turns every connector event into one line of text. Tests act on the connector or
// the server, then step frames until the expected line turns up, so the exact wording in Record is
// part of each expectation.
class Sfs2xConnector : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The server has to be running before the connector is made, because its port goes into the
    // scene fields.
    server = std::make_unique<LoopbackServer>(ServerConfig());
    server->Start();
    connector = Make({{"_connectionType", "SFS2X"}, {"host", "127.0.0.1"}, {"port", server->Port()}});
    ASSERT_TRUE(connector);
    Record();
  }
  // The connector goes first and gets one frame while the server and the other clients still
  // exist. Tests that destroy it themselves must set the pointer to null, or it would be destroyed
  // twice.
  void TearDown() override {
    if (connector) kt::Destroy(connector->gameObject());
    Step();
    others.clear();
    server.reset();
    EngineTest::TearDown();
  }

  // A connector built from scene data, as a scene would bring it.
  static SmartfoxConnector* Make(const nlohmann::json& fields) {
    // The smallest scene that works: one root object with one component, whose serialized fields
    // are the given JSON. Make returns null when no root is created or the component is not on it.
    nlohmann::json doc = {
        {"objects",
         {{{"name", "connector"}, {"components", {{{"type", "SmartFox.SmartfoxConnector"}, {"fields", fields}}}}}}}};
    auto roots = kt::SceneData::Instantiate(doc);
    return roots.empty() ? nullptr : roots[0]->GetComponent<SmartfoxConnector>();
  }

  // Called from SetUp only, after creation, so the init event of the first adapter is not
  // recorded. A connector that a test makes later has no handlers and adds no lines.
  void Record() {
    auto* c = connector;
    c->OnInit.Add([this](SmartfoxConnector*) { Put("init"); });
    c->OnConnection.Add([this](bool ok, const std::string& e) { Put(fmt::format("connection {} '{}'", ok, e)); });
    c->OnConnectionLost.Add([this](const std::string& r) { Put(fmt::format("lost '{}'", r)); });
    c->OnLogin.Add([this](bool ok, const std::string& n, const std::any& d, const std::string& e) {
      // The pointer form of any_cast gives null for an empty or foreign value instead of throwing.
      // A refused login therefore prints data=none, while an accepted one prints the number of
      // keys.
      auto* obj = std::any_cast<DataObjectPtr>(&d);
      Put(fmt::format("login {} '{}' data={} '{}'", ok, n, obj ? std::to_string((*obj)->Size()) : "none", e));
      if (obj) login_data = *obj;
    });
    c->OnLogout.Add([this] { Put("logout"); });
    c->OnJoinRoom.Add([this](bool ok, const std::string& e, int32_t code, int32_t room) {
      Put(fmt::format("join {} '{}' {} {}", ok, e, code, room));
    });
    c->OnUserEnterRoom.Add([this](int32_t r, const std::string& u, bool me) { Put(fmt::format("enter {} {} {}", r, u, me)); });
    c->OnUserLeaveRoom.Add([this](int32_t r, const std::string& u, bool me) { Put(fmt::format("leave {} {} {}", r, u, me)); });
    c->OnUserCountChange.Add([this](int32_t r, int32_t u, int32_t s) { Put(fmt::format("count {} {}/{}", r, u, s)); });
    c->OnSpectatorToPlayer.Add([this](bool ok, int32_t r, const std::string& u) {
      Put(fmt::format("to player {} {} '{}'", ok, r, u));
    });
    c->OnPlayerToSpectator.Add([this](bool ok, int32_t r, const std::string& u) {
      Put(fmt::format("to spectator {} {} '{}'", ok, r, u));
    });
    c->OnPublicMessage.Add([this](const std::string& m, const std::string& u, int32_t r, const std::any& d) {
      Put(fmt::format("pub {} {} [{}] data={}", r, u, m, DataText(d)));
    });
    c->OnPrivateMessage.Add([this](const std::string& m, const std::string& u, const std::any& d) {
      Put(fmt::format("prv {} [{}] data={}", u, m, DataText(d)));
    });
    c->OnModeratorMessage.Add([this](const std::string& m, const std::string& u, const std::any& d) {
      Put(fmt::format("mod {} [{}] data={}", u, m, DataText(d)));
    });
    c->On2XExtensionResponse.Add(
        [this](const std::string& cmd, const Room2XPtr& room, const DataObjectPtr& data, std::int64_t packetId) {
          // The value -99 marks a reply that came without a data object, and "none" one that
          // belongs to no room.
          Put(fmt::format("xt {} room={} n={} packet={}", cmd, room ? room->Name() : "none", data ? data->GetInt("n") : -99,
                          packetId));
          // Sticky: one callback outside the fixed step turns the flag false for the rest of the
          // test.
          in_fixed_step = in_fixed_step && kt::Time::inFixedTimeStep();
        });
  }

  // Keeps three cases apart: "none" when the value holds no data object, "{}" when it holds one
  // without a mood, and otherwise the mood itself.
  static std::string DataText(const std::any& d) {
    auto* obj = std::any_cast<DataObjectPtr>(&d);
    if (!obj) return "none";
    return (*obj)->ContainsKey("mood") ? (*obj)->GetUtfString("mood") : "{}";
  }

  void Put(std::string line) { lines.push_back(std::move(line)); }

  // Frames until `pred` holds (at most `frames`); the short sleep lets the
  // kernel move loopback bytes between polls.
  bool Until(const std::function<bool()>& pred, int frames = 300) {
    // The condition is tested before each step, so one that already holds costs no frame, and once
    // more after the last step. A predicate that is always false makes this a plain wait, as in
    // Until(false, 5) for five frames.
    for (int i = 0; i < frames; ++i) {
      if (pred()) return true;
      Step(kFrame);
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  // Searches everything recorded since the last clear, so an older equal line satisfies it at
  // once. Clear lines before waiting for an event that has happened before.
  bool Saw(const std::string& line) {
    return Until([&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  bool SawPrefix(const std::string& prefix) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // "join true" thus accepts a join to whichever room.
    return Until([&] {
      return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; });
    });
  }

  // A failed ASSERT in here returns from this helper only; the calling test carries on.
  void ConnectAndLogin(const std::string& name = "ann") {
    connector->Connect();
    ASSERT_TRUE(Saw("connection true ''"));
    connector->Login(name, "");
    ASSERT_TRUE(SawPrefix("login true '" + name + "'"));
  }

  // Needs the 2X adapter in force and a room the client already knows, which means after login:
  // both results are dereferenced at once.
  std::int32_t RoomId(const std::string& name) {
    return adapter()->client()->GetRoomByName(name)->Id();
  }

  // Null while the 1X adapter is in force or when there is no adapter.
  SmartFox2XInterface* adapter() { return dynamic_cast<SmartFox2XInterface*>(connector->connectionInterface()); }

  // Another user, on a bare client pumped by the same frames.
  kt::sfs2x::Client& Other(const std::string& name, const std::string& room = "") {
    auto c = std::make_unique<kt::sfs2x::Client>();
    bool joined = false, in = false;
    // The steps are chained through events: connected leads to login, and login to the join if a
    // room was named. The raw pointer is captured by value, since the unique_ptr is moved away
    // below.
    c->AddEventListener(kt::sfs2x::events::kConnection, [&, raw = c.get()](auto&) { raw->Login(name, "", "BasicExample"); });
    c->AddEventListener(kt::sfs2x::events::kLogin, [&, raw = c.get()](auto&) {
      in = true;
      if (!room.empty()) raw->JoinRoom(room);
    });
    c->AddEventListener(kt::sfs2x::events::kRoomJoin, [&](auto&) { joined = true; });
    c->Connect("127.0.0.1", server->Port());
    auto* raw = c.get();
    // Ownership moves to the fixture, but the client stays at the same address, so the returned
    // reference is good until TearDown clears the list.
    others.push_back(std::move(c));
    // The predicate pumps this client itself, once per check, so both it and the connector make
    // progress in the same loop. Without a room the login is enough; with one the join must have
    // arrived.
    EXPECT_TRUE(Until([&] {
      raw->ProcessEvents();
      return room.empty() ? in : joined;
    }));
    // The handlers hold references to locals of this function and to its room argument, so they
    // must be gone before it returns.
    raw->RemoveAllEventListeners();
    return *raw;
  }

  std::unique_ptr<LoopbackServer> server;
  // Not owned here: the component lives and dies with its game object.
  SmartfoxConnector* connector = nullptr;
  std::vector<std::string> lines;
  // Data object of the last login event that carried one; a refused login leaves it as it was.
  DataObjectPtr login_data;
  bool in_fixed_step = true;
  std::vector<std::unique_ptr<kt::sfs2x::Client>> others;
};

// --- creation, version and server settings --------------------------------------------

TEST_F(Sfs2xConnector, CreationBuildsTheAdapterFromSceneFields) {
  EXPECT_EQ(connector->ConnectionType(), SFSInterface::SFS2X);
  EXPECT_TRUE(adapter());
  EXPECT_TRUE(connector->IsInitialized());
  EXPECT_FALSE(connector->IsConnected());
  EXPECT_EQ(connector->Version(), kt::sfs2x::kApiVersion);
  EXPECT_EQ(connector->port, server->Port());
  // The zone is not among the scene fields given in SetUp, so this is the component's default.
  EXPECT_EQ(connector->zone, "BasicExample");
  EXPECT_TRUE(kt::Application::RunInBackground());
  EXPECT_EQ(SmartfoxConnector::Instance(), connector);
}

// One connector at a time: the first stays the instance. Debug is switched on for the second so
// that reaching the adapter step would leave a log line, and the missing line shows it stopped
// earlier.
TEST_F(Sfs2xConnector, SecondConnectorStopsInItsCreationStep) {
  kt::LogCapture log;
  auto* second = Make({{"_connectionType", "SFS2X"}, {"_debug", true}});
  // Either outcome is accepted, a component that is already gone or one left without an adapter.
  EXPECT_TRUE(second == nullptr || second->connectionInterface() == nullptr);
  EXPECT_FALSE(log.ContainsSubstring("InitConnectionInterface"));
  EXPECT_EQ(SmartfoxConnector::Instance(), connector);
}

TEST_F(Sfs2xConnector, DefaultsAndDebugLineOnCreation) {
  // The fixture's connector has to go first, otherwise the new one would count as the second and
  // stop during creation.
  kt::Destroy(connector->gameObject());
  connector = nullptr;
  Step();
  kt::LogCapture log;
  auto* c = Make({{"_debug", true}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ConnectionType(), SFSInterface::SFS1X);
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 9339);
  EXPECT_TRUE(log.Contains("[SmartfoxConnector] InitConnectionInterface: SFS1X"));
  // Handed to the fixture so that TearDown destroys it.
  connector = c;
}

TEST_F(Sfs2xConnector, UnknownConnectionTypeLeavesNoAdapter) {
  kt::Destroy(connector->gameObject());
  Step();
  kt::LogCapture log;
  // 7 is no member of the enum. The component is still created, but without an adapter, and each
  // getter of the facade must then give its fallback instead of using a null pointer.
  connector = Make({{"_connectionType", 7}});
  ASSERT_TRUE(connector);
  EXPECT_EQ(connector->connectionInterface(), nullptr);
  EXPECT_TRUE(log.ContainsSubstring("no adapter for connection type 7"));
  EXPECT_EQ(connector->Version(), "Unknown");
  EXPECT_EQ(connector->GetCurrentActiveRoomId(), -1);
  EXPECT_EQ(connector->GetUserName(), "");
  EXPECT_EQ(connector->GetSessionToken(), "");
  EXPECT_FALSE(connector->IsConnected());
  connector->Connect();  // does nothing rather than fail
  connector->Send(SmartFox2XRequest::Create("x"));
  Step(kFrame);
}

TEST_F(Sfs2xConnector, VersionChangeKeepsHandlersAndSettings) {
  connector->SetDebug(true);
  ConnectAndLogin();
  lines.clear();
  // Asking for the version in force must not rebuild the adapter, which would show as a new init
  // line and end the login.
  connector->ChangeConnectionVersion(SFSInterface::SFS2X);  // already in force
  EXPECT_TRUE(lines.empty());

  connector->ChangeConnectionVersion(SFSInterface::SFS1X);
  // The new adapter is built inside the call: the init line is there before a frame has run.
  EXPECT_EQ(lines, std::vector<std::string>{"init"});
  EXPECT_EQ(connector->ConnectionType(), SFSInterface::SFS1X);
  EXPECT_TRUE(Until([&] { return server->ConnectionCount() == 0; })) << "the old adapter's connection is dropped";
  EXPECT_EQ(connector->port, server->Port());
  EXPECT_TRUE(connector->Debug());

  connector->ChangeConnectionVersion(SFSInterface::SFS2X);
  connector->Connect();
  EXPECT_TRUE(Saw("connection true ''")) << "handlers attached before the changes still run";
  // One init for the change to 1X and one for the change back; the call that asked for the current
  // version added none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "init"), 2);
  // Replacing an adapter drops its connection without telling the handlers about a loss.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lost 'manual'"), 0);
}

TEST_F(Sfs2xConnector, ChangeServerInterfaceKeepsWhatItIsNotGiven) {
  connector->zone = "Z";
  // nullopt means keep the current value, so only the host changes here. An empty string is a
  // value like others and does overwrite, as the second call shows.
  connector->ChangeServerInterface(SFSInterface::SFS2X, "10.0.0.1", std::nullopt, std::nullopt);
  EXPECT_EQ(connector->host, "10.0.0.1");
  EXPECT_EQ(connector->port, server->Port());
  EXPECT_EQ(connector->zone, "Z");
  connector->ChangeServerInterface(SFSInterface::SFS2X, "", 1234, "");
  EXPECT_EQ(connector->host, "");
  EXPECT_EQ(connector->port, 1234);
  EXPECT_EQ(connector->zone, "");
}

// --- the 2X adapter through the facade ------------------------------------------------

TEST_F(Sfs2xConnector, ConnectLoginJoinLeave) {
  connector->Connect();
  // The connecting state is set by the call itself, before a frame has run; the connected state
  // has to wait for the event.
  EXPECT_TRUE(connector->IsConnecting());
  EXPECT_FALSE(connector->IsConnected());
  ASSERT_TRUE(Saw("connection true ''"));
  EXPECT_FALSE(connector->GetSessionToken().empty());

  auto data = DataObject::Create();
  data->PutUtfString("device", "phone");
  connector->Login("alice", "s3cret", std::nullopt, std::any(data));
  EXPECT_TRUE(connector->IsLogging());
  EXPECT_FALSE(connector->IsLoggedIn());
  // The server hands the login data back, so data=1 is the single "device" key put in above.
  ASSERT_TRUE(Saw("login true 'alice' data=1 ''"));
  EXPECT_EQ(login_data->GetUtfString("device"), "phone");
  // The server files requests under a pair of numbers. These tests read logins under 0, 1, joins
  // under 0, 4, leaves under 0, 14 and extension calls under 1, 13.
  EXPECT_EQ(server->LastReceived(0, 1)->params->GetUtfString("zn"), "BasicExample") << "null zone: the facade's";
  EXPECT_TRUE(connector->IsLoggedIn());
  EXPECT_FALSE(connector->IsLogging());
  EXPECT_EQ(connector->GetUserName(), "alice");

  connector->JoinRoom(std::string("Lobby"));
  const auto lobby = RoomId("Lobby");
  ASSERT_TRUE(Saw(fmt::format("join true '' 0 {}", lobby)));
  EXPECT_EQ(connector->GetCurrentActiveRoomId(), lobby);
  EXPECT_EQ(connector->GetCurrentActiveRoomName(), "Lobby");
  // The two numbers are players and spectators: 1/0 is alice alone, and 2/0 follows when bob
  // joins.
  EXPECT_TRUE(Saw(fmt::format("count {} 1/0", lobby)));

  Other("bob", "Lobby");
  EXPECT_TRUE(Saw(fmt::format("enter {} bob false", lobby)));
  EXPECT_TRUE(Saw(fmt::format("count {} 2/0", lobby)));

  connector->LeaveRoom(lobby);
  EXPECT_TRUE(Saw(fmt::format("leave {} alice true", lobby)));
  // Having left its only room, the connector reports -1 as the active room.
  EXPECT_EQ(connector->GetCurrentActiveRoomId(), -1);

  connector->Logout();
  EXPECT_TRUE(Saw("logout"));
  EXPECT_FALSE(connector->IsLoggedIn());
  // Logging out ends the session with the zone but leaves the socket open.
  EXPECT_TRUE(connector->IsConnected());
}

TEST_F(Sfs2xConnector, LoginAndJoinRefusals) {
  connector->Connect();
  ASSERT_TRUE(Saw("connection true ''"));
  // All three logins of this test use one connection: a refusal clears the logging state but does
  // not disconnect, so the next attempt needs no new Connect.
  connector->Login("alice", "wrong");
  EXPECT_TRUE(Saw("login false '' data=none 'Wrong password for user alice'"));
  EXPECT_FALSE(connector->IsLogging());
  EXPECT_FALSE(connector->IsLoggedIn());
  connector->Login("ann", "", std::string("Elsewhere"), std::any(42));  // data that is not a data object
  EXPECT_TRUE(Saw("login false '' data=none 'Requested Zone Elsewhere does not exist'"));
  // The int was not sent in some other form: the request carries an empty parameter object in its
  // place.
  EXPECT_TRUE(server->LastReceived(0, 1)->params->GetDataObject("p")->Empty());

  connector->Login("ann", "");
  ASSERT_TRUE(SawPrefix("login true 'ann'"));
  connector->JoinRoom(std::string("Closed"));
  EXPECT_TRUE(connector->IsJoining());
  // On a refusal the event carries the server's code, 12 from the room setup, and -1 as the room
  // id.
  EXPECT_TRUE(Saw("join false 'Error code 12: Closed' 12 -1"));
  EXPECT_FALSE(connector->IsJoining());
}

TEST_F(Sfs2xConnector, RoomToLeaveOnJoin) {
  ConnectAndLogin();
  // Reads the room to leave from the newest join request on the server side; "absent" keeps a
  // missing key apart from -1, which asks to leave nothing.
  auto rl = [&]() -> std::string {
    auto* p = server->LastReceived(0, 4);
    return p && p->params->ContainsKey("rl") ? std::to_string(p->params->GetInt("rl")) : "absent";
  };
  const auto lobby = RoomId("Lobby"), table = RoomId("Table");
  connector->JoinRoom(std::string("Lobby"));
  ASSERT_TRUE(SawPrefix("join true"));
  EXPECT_EQ(rl(), "-1") << "nothing joined yet: no room to leave";

  lines.clear();
  // The fourth argument is the wish not to leave the current room. It makes the request carry -1,
  // so the client ends up in both rooms.
  connector->JoinRoom(table, "", false, true);  // keep the lobby
  ASSERT_TRUE(SawPrefix("join true"));
  EXPECT_EQ(rl(), "-1");
  EXPECT_EQ(adapter()->client()->JoinedRooms().size(), 2u);

  lines.clear();
  // The fifth argument names the room to leave and wins over the fourth. The server refuses this
  // join, so the table stays joined, which the last join below relies on.
  connector->JoinRoom(std::string("Lobby"), "", false, true, table);  // a known room is left even with dontLeave
  EXPECT_TRUE(SawPrefix("join false"));  // already in the lobby
  EXPECT_EQ(rl(), std::to_string(table));

  lines.clear();
  connector->LeaveRoom(lobby);
  ASSERT_TRUE(Saw(fmt::format("leave {} ann true", lobby)));
  lines.clear();
  // No options given: the room to leave defaults to the active one. The lobby was left just
  // before, so that is the table.
  connector->JoinRoom(lobby);  // inside the table: leaves it
  ASSERT_TRUE(SawPrefix("join true"));
  EXPECT_EQ(rl(), std::to_string(table));

  connector->LeaveRoom(999);  // unknown: a leave without a room
  // The earlier leave of the lobby is filed under the same pair, so wait until the newest request
  // is the one with empty parameters.
  ASSERT_TRUE(Until([&] { return server->LastReceived(0, 14) && server->LastReceived(0, 14)->params->Empty(); }));
}

TEST_F(Sfs2xConnector, ExtensionRequestsAndReplies) {
  ConnectAndLogin();
  connector->JoinRoom(std::string("Lobby"));
  ASSERT_TRUE(SawPrefix("join true"));

  auto data = DataObject::Create();
  data->PutInt("n", 5);
  // No room is set on the request, so the adapter fills in the last joined one. The packet id is
  // -1 as long as the server sends none.
  connector->Send(SmartFox2XRequest::Create("echo", data));  // room-bound: the last joined room
  EXPECT_TRUE(Saw("xt echo room=Lobby n=5 packet=-1"));
  EXPECT_TRUE(in_fixed_step) << "callbacks run inside the fixed step";

  server->SetPacketIds(true);
  connector->Send(SmartFox2XRequest::Create("zone", data)->ToRoom(999)->AsUDP(true));  // unknown room: zone level
  EXPECT_TRUE(Saw("xt zone room=none n=5 packet=1"));
  // The unknown id 999 is not passed on; the request goes out with -1 for the room.
  EXPECT_EQ(server->LastReceived(1, 13)->params->GetInt("r"), -1);
}

TEST_F(Sfs2xConnector, SendChecksReachTheCaller) {
  ConnectAndLogin();
  server->ClearReceived();
  EXPECT_THROW(connector->Send(nullptr), kt::NullReferenceError);
  // Written out instead of EXPECT_THROW because the message text is checked too. FAIL covers the
  // case where nothing is thrown.
  try {
    connector->Send(SmartFox1XRequest::AsObject("xt", "c"));
    FAIL();
  } catch (const kt::ArgumentError& e) {
    EXPECT_STREQ(e.what(), "The request invalid type must SmartFox2XRequest but SmartFox1XRequest.");
  }
  // Five frames give a request that slipped through time to arrive, so the empty record afterwards
  // means that nothing was sent.
  Until([] { return false; }, 5);
  EXPECT_EQ(server->LastReceived(1, 13), nullptr);
}

TEST_F(Sfs2xConnector, MessagesAndSpectators) {
  ConnectAndLogin();
  connector->JoinRoom(std::string("Table"));
  ASSERT_TRUE(SawPrefix("join true"));
  const auto table = RoomId("Table");
  auto& bob = Other("bob", "Table");
  auto& eve = Other("eve");
  // Other joins a named room as a player, and ann and bob already hold both player seats. Eve
  // therefore only logs in there and joins here as a spectator.
  eve.JoinRoom(std::string("Table"), "", std::nullopt, /*asSpectator=*/true);
  ASSERT_TRUE(Saw(fmt::format("enter {} eve false", table)));
  EXPECT_TRUE(Saw(fmt::format("count {} 2/1", table)));

  auto mood = DataObject::Create();
  mood->PutUtfString("mood", "happy");
  bob.SendPublicMessage("hi all", mood);
  EXPECT_TRUE(Saw(fmt::format("pub {} bob [hi all] data=happy", table)));
  bob.SendPrivateMessage("psst", adapter()->client()->MySelf()->Id());
  // A message sent without data arrives with an empty data object, not with an empty value, hence
  // {} and not none.
  EXPECT_TRUE(Saw("prv bob [psst] data={}"));
  server->SendModeratorMessage("closing soon");
  EXPECT_TRUE(Saw("mod Server [closing soon] data={}"));

  connector->SendPublicMessage("hello", table);
  ASSERT_TRUE(Saw(fmt::format("pub {} ann [hello] data={{}}", table)));
  connector->SendPrivateMessage("to bob", bob.MySelf()->Id(), table);
  ASSERT_TRUE(Saw("prv ann [to bob] data={}")) << "the sender gets its copy";

  // Seats: two players; eve watches.
  adapter()->client()->PlayerToSpectator();
  EXPECT_TRUE(Saw(fmt::format("to spectator true {} 'ann'", table)));
  // The count was 2/1, and ann's move made it 1/2. Eve now takes the free seat, giving 2/1 again,
  // so ann's own request to sit down must fail.
  eve.SpectatorToPlayer();
  EXPECT_TRUE(Saw(fmt::format("to player true {} 'eve'", table)));
  adapter()->client()->SpectatorToPlayer();  // both seats are taken now
  // A failed switch carries no room and no user, only -1 and an empty name.
  EXPECT_TRUE(Saw("to player false -1 ''"));
  adapter()->client()->PlayerToSpectator();  // already a spectator, and the spectator seats are full
  bob.PlayerToSpectator();
  // From 2/1 bob's move gives 1/2, within the two spectator seats. The line names bob, so ann's
  // repeated request cannot satisfy it.
  EXPECT_TRUE(Saw(fmt::format("to spectator true {} 'bob'", table)));
}

TEST_F(Sfs2xConnector, ConnectionLostAndReconnects) {
  ConnectAndLogin();
  // A second login is left unanswered on purpose: losing the connection has to clear the logging
  // state as well as the user name.
  connector->Login("ann", "");  // pending when the server goes away
  server->DropConnections();
  EXPECT_TRUE(Saw("lost 'unknown'"));
  EXPECT_FALSE(connector->IsConnected());
  EXPECT_FALSE(connector->IsLogging());
  EXPECT_EQ(connector->GetUserName(), "");

  lines.clear();
  connector->Connect();
  ASSERT_TRUE(Saw("connection true ''"));
  // Data that cannot be parsed ends the connection like a drop does, with the same reason.
  server->SendMalformed(kt::sfs2x::MalformedKind::TruncatedData);
  EXPECT_TRUE(Saw("lost 'unknown'"));
}

TEST_F(Sfs2xConnector, ConnectWhileConnectedAndDisconnectAreSilent) {
  ConnectAndLogin();
  lines.clear();
  // Connecting again replaces the connection. The login is lost with the old one, and the server
  // must come back to a single connection.
  connector->Connect();
  EXPECT_TRUE(Saw("connection true ''"));
  EXPECT_FALSE(connector->IsLoggedIn());
  EXPECT_TRUE(Until([&] { return server->ConnectionCount() == 1; }));
  lines.clear();
  connector->Disconnect();
  // Twenty frames let a late event show up before the list is checked for being empty.
  Until([] { return false; }, 20);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(connector->IsConnected());
  EXPECT_TRUE(connector->IsInitialized()) << "a fresh client is left in place";
}

TEST_F(Sfs2xConnector, DestroyingTheConnectorClosesTheConnection) {
  ConnectAndLogin();
  kt::Destroy(connector->gameObject());
  // Keeps TearDown from destroying the same object again.
  connector = nullptr;
  EXPECT_TRUE(Until([&] { return server->ConnectionCount() == 0; }));
}

// --- ChangeServerYield ------------------------------------------------------------------

class Sfs2xServerChange : public Sfs2xConnector {
 protected:
  void SetUp() override {
    Sfs2xConnector::SetUp();
    connector->SetDebug(true);
  }

  // Starts the routine with alice's credentials unless told otherwise, and with no login data. The
  // first part runs inside this call, so its effects can be checked without a frame.
  kt::RoutineHandle Run(SFSInterface type, std::optional<std::string> host, std::optional<std::int32_t> port,
                        std::optional<std::string> zone, const std::string& user = "alice",
                        const std::string& token = "s3cret") {
    return connector->StartRoutine(connector->ChangeServerYield(type, host, port, zone, user, token, std::any()));
  }
  // The default budget is 6 s of fixed time, below the 15 s timeout. A routine that finishes
  // within it did so for another reason than the timeout.
  bool Finished(const kt::RoutineHandle& h, int frames = 300) { return Until([&] { return !h.Running(); }, frames); }

  void LoggedInAsAlice() {
    connector->Connect();
    ASSERT_TRUE(Saw("connection true ''"));
    connector->Login("alice", "s3cret");
    ASSERT_TRUE(SawPrefix("login true 'alice'"));
    // Empties both records, so whatever a test finds afterwards was caused by the server change.
    lines.clear();
    server->ClearReceived();
  }

  kt::LogCapture log;
};

TEST_F(Sfs2xServerChange, SameServerSameUserDoesNothing) {
  LoggedInAsAlice();
  // The user name is compared without regard to case: ALICE is the user already logged in, so the
  // routine finishes without a new login.
  auto h = Run(SFSInterface::SFS2X, "127.0.0.1", server->Port(), "BasicExample", "ALICE");
  EXPECT_TRUE(connector->IsChangingServer());
  ASSERT_TRUE(Finished(h));
  EXPECT_TRUE(log.Contains("ChangeServerYield: Done...!"));
  EXPECT_TRUE(log.Contains(fmt::format("ChangeServerYield: host=127.0.0.1, port={}, zone=BasicExample, userName=ALICE",
                                       server->Port())));
  EXPECT_EQ(server->LastReceived(0, 1), nullptr) << "no second login";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lost 'manual'"), 0);
  EXPECT_FALSE(connector->IsChangingServer());
}

TEST_F(Sfs2xServerChange, SameServerOtherVersionKeepsTheVersion) {
  LoggedInAsAlice();
  // With host, port and zone unchanged the routine treats the server as the same one, and the
  // requested version is not applied.
  auto h = Run(SFSInterface::SFS1X, "127.0.0.1", server->Port(), "BasicExample");
  ASSERT_TRUE(Finished(h));
  EXPECT_EQ(connector->ConnectionType(), SFSInterface::SFS2X);
  EXPECT_TRUE(log.Contains("ChangeServerYield: Done...!"));
}

TEST_F(Sfs2xServerChange, NoPortCountsAsAnotherServer) {
  LoggedInAsAlice();
  // A missing port never equals the current one, so the routine connects and logs in afresh. The
  // setting itself is kept, which leads back to the same server, while the log shows an empty
  // port.
  auto h = Run(SFSInterface::SFS2X, "127.0.0.1", std::nullopt, "BasicExample");
  ASSERT_TRUE(Finished(h));
  EXPECT_TRUE(log.Contains("ChangeServerYield: Done...!"));
  EXPECT_TRUE(log.Contains("ChangeServerYield: host=127.0.0.1, port=, zone=BasicExample, userName=alice"));
  EXPECT_TRUE(log.Contains("ChangeServerYield: connected host=127.0.0.1, port=, zone=BasicExample"));
  EXPECT_EQ(connector->port, server->Port());
  EXPECT_TRUE(server->LastReceived(0, 1)) << "logged in again";
  EXPECT_TRUE(connector->IsLoggedIn());
}

TEST_F(Sfs2xServerChange, ToAnotherServer) {
  LoggedInAsAlice();
  LoopbackConfig other_config = ServerConfig();
  other_config.zones = {"Poker"};
  LoopbackServer other(other_config);
  other.Start();
  auto h = Run(SFSInterface::SFS2X, "127.0.0.1", other.Port(), "Poker");
  ASSERT_TRUE(Finished(h));
  EXPECT_TRUE(log.Contains("ChangeServerYield: Done...!"));
  EXPECT_EQ(connector->port, other.Port());
  EXPECT_EQ(connector->zone, "Poker");
  EXPECT_EQ(other.LoggedInCount(), 1u);
  EXPECT_EQ(server->ConnectionCount(), 0u);
  auto* login = other.LastReceived(0, 1);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->params->GetUtfString("zn"), "Poker");
  // The password is not sent as it is: the request holds the MD5 of the session token of the new
  // connection followed by the password. The token therefore has to arrive before the login can be
  // sent.
  EXPECT_EQ(login->params->GetUtfString("pw"), kt::sfs2x::Md5Hex(connector->GetSessionToken() + "s3cret"))
      << "the token is the new login's password";
}

TEST_F(Sfs2xServerChange, ToAnotherServerOfTheOtherGeneration) {
  LoggedInAsAlice();
  kt::sfs1x::LoopbackServer::Options o;
  // The account must exist on this server too, as the routine logs in with the same name and
  // password.
  o.accounts = {{"alice", "s3cret"}};
  kt::sfs1x::LoopbackServer old_server(o);
  auto h = Run(SFSInterface::SFS1X, "127.0.0.1", old_server.Port(), "BasicExample");
  ASSERT_TRUE(Finished(h));
  EXPECT_TRUE(log.Contains("ChangeServerYield: Done...!"));
  EXPECT_EQ(connector->ConnectionType(), SFSInterface::SFS1X);
  EXPECT_FALSE(connector->GetSessionToken().empty()) << "the random key";
  EXPECT_EQ(connector->GetUserName(), "alice");
  // The version change builds exactly one new adapter.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "init"), 1);
  EXPECT_TRUE(Until([&] { return server->ConnectionCount() == 0; }));
}

TEST_F(Sfs2xServerChange, EmptyHostDisconnectsAndStops) {
  LoggedInAsAlice();
  auto h = Run(SFSInterface::SFS2X, "", server->Port(), "BasicExample");
  ASSERT_TRUE(Finished(h));
  // The empty host is still stored before the routine disconnects, and it ends without the Done
  // line.
  EXPECT_EQ(connector->host, "");
  EXPECT_FALSE(connector->IsConnected());
  EXPECT_FALSE(connector->IsChangingServer());
  EXPECT_FALSE(log.ContainsSubstring("ChangeServerYield: Done"));
}

TEST_F(Sfs2xServerChange, FailedConnectionStopsWithALine) {
  // Started and stopped only to get a port on which nothing listens any more, so the connection
  // attempt fails rather than hangs.
  LoopbackServer gone;
  auto port = gone.Start();
  gone.Stop();
  auto h = Run(SFSInterface::SFS2X, "127.0.0.1", port, "BasicExample");
  ASSERT_TRUE(Finished(h));
  EXPECT_TRUE(log.Contains(fmt::format("ChangeServerYield: failed host=127.0.0.1, port={}, zone=BasicExample", port)));
  EXPECT_FALSE(connector->IsChangingServer());
}

TEST_F(Sfs2xServerChange, NoSessionTokenTimesOutOnTheFixedClock) {
  server->SetSendSessionToken(false);
  auto h = Run(SFSInterface::SFS2X, "127.0.0.1", std::nullopt, "BasicExample");
  ASSERT_TRUE(Until([&] { return log.Contains("ChangeServerYield: Wait for session token...!"); }));
  // Taken when the wait has begun, so the time spent connecting does not count towards the 15 s.
  const double waiting_since = kt::Time::fixedTime();
  // 14.8 s are about 740 frames, which fits the budget of 1000. The 50 frames below add 1 s,
  // enough to pass the 15 s mark.
  ASSERT_TRUE(Until([&] { return kt::Time::fixedTime() >= waiting_since + 14.8; }, 1000));
  EXPECT_TRUE(h.Running()) << "not before 15 s";
  ASSERT_TRUE(Finished(h, 50));
  EXPECT_TRUE(log.Contains("ChangeServerYield: Timeout...!"));
  EXPECT_GE(kt::Time::fixedTime(), waiting_since + 15.0);
  EXPECT_FALSE(connector->IsConnected());
  EXPECT_FALSE(connector->IsChangingServer());
}

TEST_F(Sfs2xServerChange, StalledHandshakeTimesOut) {
  server->SetStalled(true);
  auto h = Run(SFSInterface::SFS2X, "127.0.0.1", std::nullopt, "BasicExample");
  // The connection result never comes, so the routine has to run into its timeout: 15 s are 750
  // frames, more than the default budget of 300.
  ASSERT_TRUE(Finished(h, 1000));
  EXPECT_TRUE(log.ContainsSubstring("ChangeServerYield: waiting for connection from host=127.0.0.1"));
  EXPECT_TRUE(log.Contains("ChangeServerYield: Timeout...!"));
  EXPECT_TRUE(Until([&] { return server->ConnectionCount() == 0; }));
}

TEST_F(Sfs2xServerChange, SecondRoutineFinishesAtOnceUntilReset) {
  LoggedInAsAlice();
  auto first = Run(SFSInterface::SFS2X, "127.0.0.1", std::nullopt, "BasicExample");
  auto second = Run(SFSInterface::SFS2X, "", 1, "Other");
  // Finished within the call and without touching the settings: the zone is not "Other", and the
  // empty host does not disconnect.
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(connector->zone, "BasicExample");
  connector->Reset();
  EXPECT_FALSE(connector->IsChangingServer());
  auto third = Run(SFSInterface::SFS2X, "127.0.0.1", server->Port(), "BasicExample");
  EXPECT_TRUE(third.Running()) << "Reset lets a new one start";
  // The outcomes are not checked; both routines are only given time to end before TearDown.
  Finished(first);
  Finished(third);
}

TEST_F(Sfs2xServerChange, DestroyingTheConnectorStopsTheRoutine) {
  server->SetStalled(true);
  auto h = Run(SFSInterface::SFS2X, "127.0.0.1", std::nullopt, "BasicExample");
  Until([] { return false; }, 5);
  EXPECT_TRUE(h.Running());
  kt::Destroy(connector->gameObject());
  connector = nullptr;
  // Checked without a frame in between: the routine ends together with its component, inside
  // Destroy.
  EXPECT_FALSE(h.Running());
}

TEST_F(Sfs2xServerChange, LogNeverHoldsSecrets) {
  LoggedInAsAlice();
  // Has to be read now, because the change brings a new connection with a new token.
  const std::string first_token = connector->GetSessionToken();
  auto h = Run(SFSInterface::SFS2X, "127.0.0.1", std::nullopt, "BasicExample");
  ASSERT_TRUE(Finished(h));
  ASSERT_TRUE(log.Contains("ChangeServerYield: Done...!"));
  // Covers the plain password, the tokens of both connections and the hashed password as the
  // server received it.
  const std::string secrets[] = {"s3cret", first_token, connector->GetSessionToken(),
                                 server->LastReceived(0, 1)->params->GetUtfString("pw")};
  for (auto& line : log.Lines())
    for (auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  // Shows that the login was logged at all, so the search above had the relevant line to look at.
  EXPECT_TRUE(log.Contains("[SmartfoxConnector] Login: name=alice, zone=BasicExample"));
}

}  // namespace
}  // namespace SmartFox
