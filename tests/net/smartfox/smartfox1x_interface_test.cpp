// The 1.x adapter behind the connector facade, against the loopback 1.x server
// over real sockets, driven by the frame loop (events arrive in fixed steps).
#include "net/smartfox/smartfox1x_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

#include "net/smartfox/smartfox_connector.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "testing/sfs1x/loopback_server.h"
#include "platform/sockets/net_loop.h"
#include "support/engine_fixture.h"

namespace SmartFox::V1X {
namespace {

using namespace std::chrono_literals;
using kt::sfs1x::LoopbackServer;
using V2X::SmartFox2XRequest;

// Runs a SmartfoxConnector against a local server and turns each callback into one text line,
// which the tests wait for or compare. Start() replaces server and connector together, Record()
// subscribes to the connector's events, and Put() stores the lines. Until() steps frames until a
// condition holds, and WaitFor() does so for one exact line. Lines pile up until they are cleared,
// so a test that expects the same line again clears them first, or the wait is met by the old one.
class SmartFox1XAdapter : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start(LoopbackServer::Options{});
  }
  void TearDown() override {
    // The callbacks hold a pointer to this fixture, so the connector goes before the fixture's own
    // members do.
    if (connector) kt::Destroy(connector->gameObject());
    EngineTest::TearDown();
  }

  // A fresh server and connector (1.x by default) pointed at it; every callback
  // is recorded as one line.
  void Start(LoopbackServer::Options o) {
    // The old connector goes first and gets one frame before its server is replaced. Whatever it
    // still reports in that time is dropped when the lines are cleared below.
    if (connector) kt::Destroy(connector->gameObject());
    Step();
    server = std::make_unique<LoopbackServer>(std::move(o));
    connector = kt::GameObject::Create("connector")->AddComponent<SmartfoxConnector>();
    connector->host = "127.0.0.1";
    // The server picks its own port, so it has to exist before the connector is pointed at it.
    connector->port = server->Port();
    lines.clear();
    Record();
  }

  void Record() {
    auto c = connector;
    c->OnConnection.Add([this](bool ok, const std::string& e) { Put(fmt::format("connection {} '{}'", ok, e)); });
    c->OnConnectionLost.Add([this](const std::string& r) { Put(fmt::format("lost '{}'", r)); });
    // The line records whether the session token already equals the key when the callback runs.
    // The key itself differs per connection, so it is kept in `key` for tests to compare.
    c->OnRandomKey.Add([this](const std::string& k) {
      key = k;
      Put(fmt::format("key token={}", connector->GetSessionToken() == k));
    });
    c->OnLogin.Add([this](bool ok, const std::string& n, const std::any& d, const std::string& e) {
      Put(fmt::format("login {} {} data={} '{}'", ok, n, d.has_value(), e));
    });
    c->OnLogout.Add([this] { Put("logout"); });
    c->OnJoinRoom.Add([this](bool ok, const std::string& e, int32_t code, int32_t room) {
      Put(fmt::format("join {} '{}' {} {}", ok, e, code, room));
    });
    c->OnUserEnterRoom.Add([this](int32_t r, const std::string& u, bool me) { Put(fmt::format("enter {} {} {}", r, u, me)); });
    c->OnUserLeaveRoom.Add([this](int32_t r, const std::string& u, bool me) { Put(fmt::format("leave {} {} {}", r, u, me)); });
    // Room id, then users/spectators: "count 2 0/1" is room 2 with no users and one spectator.
    c->OnUserCountChange.Add([this](int32_t r, int32_t u, int32_t s) { Put(fmt::format("count {} {}/{}", r, u, s)); });
    c->OnSpectatorToPlayer.Add([this](bool ok, int32_t r, const std::string& u) {
      Put(fmt::format("to player {} {} '{}'", ok, r, u));
    });
    c->OnPlayerToSpectator.Add([this](bool ok, int32_t r, const std::string& u) {
      Put(fmt::format("to spectator {} {} '{}'", ok, r, u));
    });
    c->OnPublicMessage.Add([this](const std::string& m, const std::string& u, int32_t r, const std::any& d) {
      Put(fmt::format("pub {} {} [{}] data={}", r, u, m, d.has_value()));
    });
    c->OnPrivateMessage.Add([this](const std::string& m, const std::string& u, const std::any& d) {
      Put(fmt::format("prv {} [{}] data={}", u, m, d.has_value()));
    });
    // The table is printed as JSON with its keys sorted, so expected lines list them
    // alphabetically whatever order they were sent in.
    c->On1XObjectExtensionResponse.Add([this](const kt::sfs1x::DataObject& d) { Put("xml " + d.Table().dump()); });
    c->On1XJSONExtensionResponse.Add([this](const nlohmann::json& d) { Put("json " + d.dump()); });
    c->On1XStringXExtensionResponse.Add([this](const std::string& d) { Put("str " + d); });
  }

  // Stores one line and checks that the callback came from inside a frame. A test that pumps
  // events by hand turns the check off through expect_in_frame.
  void Put(std::string line) {
    if (expect_in_frame) {
      EXPECT_TRUE(kt::Engine::InFrame()) << "callbacks run inside the frame loop: " << line;
    }
    lines.push_back(std::move(line));
  }
  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  // Frames (with a little real time for the sockets) until `done`, for at most 5 s.
  bool Until(const std::function<bool()>& done) {
    // The limit is measured in real time, because the sockets do not follow the simulated time
    // that Step() advances.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The condition is tested before the first frame, so one that already holds costs no step.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Step(0.02);
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  // Compares whole lines, so the expected text must match to the last character, including the
  // quotes around an empty error.
  bool WaitFor(const std::string& line) { return Until([&] { return Has(line); }); }

  // Brings the connector to a logged-in state in the order connection, key, login. A failed ASSERT
  // here leaves only this helper, and the calling test carries on. Call it a second time only with
  // cleared lines.
  void ConnectAndLogIn(const std::string& name = "alice") {
    connector->Connect();
    ASSERT_TRUE(WaitFor("connection true ''"));
    ASSERT_TRUE(WaitFor("key token=true"));
    connector->Login(name, "secret-pw");
    ASSERT_TRUE(WaitFor(fmt::format("login true {} data=false ''", name)));
  }

  std::unique_ptr<LoopbackServer> server;
  SmartfoxConnector* connector = nullptr;
  std::vector<std::string> lines;
  std::string key;
  bool expect_in_frame = true;
};

TEST_F(SmartFox1XAdapter, RefusesANullConnector) {
  try {
    SmartFox1XInterface adapter(nullptr);
    // Reached only if the constructor accepted the null pointer.
    FAIL();
  } catch (const kt::NullReferenceError& e) {
    EXPECT_STREQ(e.what(), "Connector wrapper can't be null!");
  }
}

TEST_F(SmartFox1XAdapter, ConnectsThenReceivesTheRandomKeyAsSessionToken) {
  EXPECT_EQ(connector->Version(), "1.5.8");
  connector->Connect();
  // Connect() returns before the connection exists; the result comes with a later frame.
  EXPECT_TRUE(connector->IsConnecting());
  EXPECT_FALSE(connector->IsConnected());
  // The start value tells a handler that did not run from one that saw an empty token.
  std::string token_at_connection = "unset";
  connector->OnConnection.Add([&](bool, const std::string&) { token_at_connection = connector->GetSessionToken(); });
  ASSERT_TRUE(WaitFor("connection true ''"));
  // The connection is reported before the key arrives, so the token is still empty at that moment.
  EXPECT_EQ(token_at_connection, "");
  EXPECT_FALSE(connector->IsConnecting());
  ASSERT_TRUE(WaitFor("key token=true"));
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(connector->GetSessionToken(), key);
}

TEST_F(SmartFox1XAdapter, ConnectWhileConnectedReconnectsWithoutALoss) {
  ConnectAndLogIn();
  // Copied because the key callback overwrites `key` on the second connection.
  std::string first_key = key;
  lines.clear();
  connector->Connect();
  ASSERT_TRUE(WaitFor("connection true ''"));
  ASSERT_TRUE(WaitFor("key token=true"));
  EXPECT_NE(key, first_key);
  EXPECT_FALSE(Has("lost ''"));
  EXPECT_FALSE(connector->IsLoggedIn());  // a new connection has no login yet
}

TEST_F(SmartFox1XAdapter, ConnectionFailureCarriesTheLibraryText) {
  {  // a port nothing listens on: one we just closed
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // after which a connect to that port is refused.
    boost::asio::ip::tcp::acceptor a(kt::NetLoop::Context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    connector->port = a.local_endpoint().port();
  }
  connector->Connect();
  // Waits for any line rather than the expected one, so a different text fails the comparison at
  // once instead of after five seconds.
  ASSERT_TRUE(Until([&] { return !lines.empty(); }));
  EXPECT_EQ(lines.front(), "connection false 'Connection refused'");
  EXPECT_FALSE(connector->IsConnecting());
  EXPECT_EQ(connector->GetSessionToken(), "");
}

TEST_F(SmartFox1XAdapter, LogsInAndOut) {
  ConnectAndLogIn();
  EXPECT_TRUE(connector->IsLoggedIn());
  EXPECT_FALSE(connector->IsLogging());
  EXPECT_EQ(connector->GetUserName(), "alice");
  connector->Logout();
  ASSERT_TRUE(WaitFor("logout"));
  EXPECT_FALSE(connector->IsLoggedIn());
  EXPECT_EQ(connector->GetSessionToken(), key);  // the key survives a logout
}

TEST_F(SmartFox1XAdapter, RefusedLoginLeavesNoUserBehind) {
  LoopbackServer::Options o;
  o.accounts = {{"alice", "right"}};
  Start(o);
  connector->Connect();
  ASSERT_TRUE(WaitFor("key token=true"));
  connector->Login("alice", "wrong");
  // The flag is set by the call itself and drops when the refusal arrives.
  EXPECT_TRUE(connector->IsLogging());
  ASSERT_TRUE(WaitFor("login false alice data=false 'Wrong user name or password'"));
  EXPECT_FALSE(connector->IsLogging());
  EXPECT_FALSE(connector->IsLoggedIn());
  // The callback still names "alice", but the connector keeps no user name after a refusal.
  EXPECT_EQ(connector->GetUserName(), "");
}

TEST_F(SmartFox1XAdapter, CustomLoginRepliesCountAsLoginResults) {
  LoopbackServer::Options o;
  // With this option the server answers a login through an extension reply, with "logOK" or
  // "logKO" as its command.
  o.custom_login = true;
  o.accounts = {{"alice", "secret-pw"}};
  // Start() takes the options by value, so `o` can be used again for the second half.
  Start(o);
  connector->Connect();
  ASSERT_TRUE(WaitFor("key token=true"));
  connector->Login("alice", "secret-pw");
  // The raw reply is the later of the two lines, so once it is there the login result must be
  // there too.
  ASSERT_TRUE(WaitFor(R"(xml {"_cmd":"logOK","id":1,"name":"alice"})"));
  // the login result first, then the reply itself
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "login true alice data=false ''");
  EXPECT_FALSE(connector->IsLogging());
  EXPECT_TRUE(connector->IsLoggedIn());
  EXPECT_EQ(connector->GetUserName(), "alice");

  // logKO, with and without "_err"
  Start(o);
  connector->Connect();
  ASSERT_TRUE(WaitFor("key token=true"));
  connector->Login("alice", "nope");
  // The "_err" text of the reply becomes the error text of the login callback.
  ASSERT_TRUE(WaitFor(R"(xml {"_cmd":"logKO","_err":"Wrong user name or password"})"));
  EXPECT_TRUE(Has("login false alice data=false 'Wrong user name or password'")) << ::testing::PrintToString(lines);
  connector->Login("bob", "nope");
  // This reply has neither a name nor "_err", so "bob" in the expected line comes from the Login()
  // call and the error text is empty. The zero byte ends a message in this protocol; it is
  // appended separately because a string built from a literal would stop at it.
  server->SendRawToAll(std::string("<msg t='xt'><body action='xtRes' r='-1'><![CDATA[<dataObj><var n='_cmd' t='s'>logKO</var></dataObj>]]></body></msg>") + '\0');
  EXPECT_TRUE(WaitFor("login false bob data=false ''"));
  EXPECT_FALSE(connector->IsLoggedIn());
}

TEST_F(SmartFox1XAdapter, EveryExtensionRequestCarriesTheRandomKey) {
  ConnectAndLogIn();
  connector->Send(SmartFox1XRequest::AsObject("ext", "a", std::make_shared<nlohmann::json>(nlohmann::json{{"x", 1}})));
  // Sends a "key" of its own to show that the connection's key takes its place.
  connector->Send(SmartFox1XRequest::AsJson("ext", "b", std::make_shared<nlohmann::json>(nlohmann::json{{"key", "old"}})));
  connector->Send(SmartFox1XRequest::AsString("ext", "c")->ToRoom(7));
  // Sending only queues the requests; the test waits until the server has seen all three.
  ASSERT_TRUE(Until([&] { return server->ExtensionCalls().size() == 3; }));
  const auto& calls = server->ExtensionCalls();
  EXPECT_EQ(calls[0].params, (nlohmann::json{{"x", 1}, {"key", key}}));
  EXPECT_EQ(calls[1].params, (nlohmann::json{{"key", key}}));  // replaced, not added twice
  // The string format carries values without names, so the key arrives as a plain array element.
  EXPECT_EQ(calls[2].params, (nlohmann::json{key}));
  EXPECT_EQ(calls[2].room, 7);
  EXPECT_EQ(calls[0].room, -1);  // no active room
  // A request built without data uses the shared table, which now holds the key.
  EXPECT_EQ((*SmartFox1XRequest::SAMPLE_DATA)["key"], key);
  // The table is shared by the whole process, so the key is taken out again before later tests use
  // it.
  SmartFox1XRequest::SAMPLE_DATA->erase("key");
}

TEST_F(SmartFox1XAdapter, RelaysAllThreeReplyFormats) {
  ConnectAndLogIn();
  // Gives the requests an active room; its id 1 shows up in the string reply below.
  connector->JoinRoom(1);
  ASSERT_TRUE(WaitFor("join true '' 0 1"));
  connector->Send(SmartFox1XRequest::AsObject("ext", "move", std::make_shared<nlohmann::json>(nlohmann::json{{"x", 3}})));
  connector->Send(SmartFox1XRequest::AsJson("ext", "move", std::make_shared<nlohmann::json>(nlohmann::json{{"x", 3}})));
  // "str" carries the values in table order (keys sorted), the key among them
  connector->Send(SmartFox1XRequest::AsString("ext", "move",
                                              std::make_shared<nlohmann::json>(nlohmann::json{{"a", 3}, {"b", "left"}})));
  EXPECT_TRUE(WaitFor(fmt::format(R"(xml {{"_cmd":"move","key":"{}","x":3}})", key)));
  EXPECT_TRUE(WaitFor(fmt::format(R"(json {{"_cmd":"move","key":"{}","x":3}})", key)));
  // After the command "move" come room 1, then the values of "a", "b" and "key" in sorted order:
  // 3, left and the key.
  EXPECT_TRUE(WaitFor(fmt::format("str %xt%move%1%3%left%{}%", key)));
  // A table that cannot hold the key is refused rather than sent without it.
  EXPECT_THROW(connector->Send(SmartFox1XRequest::AsString(
                   "ext", "move", std::make_shared<nlohmann::json>(nlohmann::json::array({3})))),
               kt::ArgumentError);
}

TEST_F(SmartFox1XAdapter, SendChecksComeFirst) {
  struct NoData : SmartFox1XRequest {
    // A request made without data gets the shared table, so null has to be set explicitly to reach
    // the data check.
    NoData() : SmartFox1XRequest("ext", "cmd", "xml", nullptr) { SetData(nullptr); }
  };
  struct Case {
    RequestPtr request;
    std::string message;
  } cases[] = {
      {nullptr, "The request can not be null."},
      {SmartFox2XRequest::Create("cmd"), "The request invalid type must SmartFox1XRequest but SmartFox2XRequest."},
      {std::make_shared<NoData>(), "The request data can not be null."},
  };
  // The connector is not connected here, so these messages also show that the request is checked
  // before the connection state.
  for (auto& c : cases) {
    try {
      connector->Send(c.request);
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// A second user on a plain client; its events go through the same library-wide
// hooks, which the adapter must not take for its own.
struct Bob {
  // The hook fires for every client in the process, including the adapter's, so it compares the
  // client's address. It is added before Connect() so that no event is missed.
  explicit Bob(unsigned short port) {
    token = kt::sfs1x::Hooks::OnJoinRoom.Add([this](kt::sfs1x::Client& c, const kt::sfs1x::Room&) {
      if (&c == &client) joined = true;
    });
    client.Connect("127.0.0.1", port);
  }
  // The hook captures `this` and must be gone before the object is.
  ~Bob() { kt::sfs1x::Hooks::OnJoinRoom.Remove(token); }
  kt::sfs1x::Client client;
  bool joined = false;
  uint64_t token;
};

TEST_F(SmartFox1XAdapter, JoinsRoomsAndSeesUsersComeAndGo) {
  ConnectAndLogIn();
  connector->JoinRoom(std::string("Lobby"));
  EXPECT_TRUE(connector->IsJoining());
  // Success, no error text, code 0 and room id 1.
  ASSERT_TRUE(WaitFor("join true '' 0 1"));
  EXPECT_FALSE(connector->IsJoining());
  EXPECT_EQ(connector->GetCurrentActiveRoomId(), 1);
  EXPECT_EQ(connector->GetCurrentActiveRoomName(), "Lobby");
  // One user, alice herself, and no spectators.
  EXPECT_TRUE(WaitFor("count 1 1/0"));

  Bob bob(server->Port());
  // Each of bob's steps is confirmed on his own client before the next one is sent.
  ASSERT_TRUE(Until([&] { return bob.client.IsConnected(); }));
  bob.client.Login("BasicExample", "bob", "x");
  ASSERT_TRUE(Until([&] { return !bob.client.MyUserName().empty(); }));
  bob.client.JoinRoom(1);
  ASSERT_TRUE(WaitFor("enter 1 bob false"));
  EXPECT_TRUE(WaitFor("count 1 2/0"));
  // Bob's entry has been seen by now, so a second join line would already be here if his event had
  // been mistaken for alice's.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "join true '' 0 1"), 1) << "bob's join reached the adapter";

  // The ampersand has to be escaped in the XML packet and come back as the same character.
  bob.client.SendPublicMessage("hello & welcome");
  EXPECT_TRUE(WaitFor("pub 1 bob [hello & welcome] data=false"));
  bob.client.SendPrivateMessage("psst", 1);  // alice logged in first: user id 1
  EXPECT_TRUE(WaitFor("prv bob [psst] data=false"));
  // A public message also comes back to its sender, which is how alice sees her own.
  connector->SendPublicMessage("hi bob");
  EXPECT_TRUE(WaitFor("pub 1 alice [hi bob] data=false"));

  bob.client.LeaveRoom(1);
  EXPECT_TRUE(WaitFor("leave 1 bob false"));
  // The local user entering a room (as a server may announce it) is isMe.
  server->SendRawToAll(std::string("<msg t='sys'><body action='uER' r='1'><u i='1' m='0' s='0' p='0'><n>alice</n></u></body></msg>") + '\0');
  EXPECT_TRUE(WaitFor("enter 1 alice true"));

  connector->LeaveRoom(1);
  // Polls the room id, which returns to -1 when no room is active.
  EXPECT_TRUE(Until([&] { return connector->GetCurrentActiveRoomId() == -1; }));
}

TEST_F(SmartFox1XAdapter, JoinErrorsArriveWithCode22) {
  ConnectAndLogIn();
  connector->JoinRoom(3, "wrong");
  // A refused join reports room -1 and code 22; the text tells the causes apart.
  ASSERT_TRUE(WaitFor("join false 'Wrong room password' 22 -1"));
  EXPECT_FALSE(connector->IsJoining());
  connector->JoinRoom(std::string("Nowhere"));
  EXPECT_TRUE(WaitFor("join false 'Requested Room does not exist' 22 -1"));
  connector->JoinRoom(3, "door");
  // The same room opens with the right password, so the refusals before it left nothing that
  // blocks a new join.
  EXPECT_TRUE(WaitFor("join true '' 0 3"));
}

TEST_F(SmartFox1XAdapter, SpectatorSwitches) {
  ConnectAndLogIn();
  // The last argument joins as a spectator, which is why the count that follows is 0/1.
  connector->JoinRoom(2, "", true);
  ASSERT_TRUE(WaitFor("join true '' 0 2"));
  EXPECT_TRUE(WaitFor("count 2 0/1"));
  // The facade has no switch request; the server announces switches it made.
  server->SendRawToAll(std::string("<msg t='sys'><body action='swSpec' r='2'><pid id='1' /></body></msg>") + '\0');
  // The announcement holds only an id, and the user name in the callback is empty.
  EXPECT_TRUE(WaitFor("to player true 2 ''"));
  server->SendRawToAll(std::string("<msg t='sys'><body action='swPl' r='2'><pid id='1' /></body></msg>") + '\0');
  EXPECT_TRUE(WaitFor("to spectator false 2 ''"));
}

TEST_F(SmartFox1XAdapter, ConnectionLossClearsTheSession) {
  ConnectAndLogIn();
  server->DropAll();
  ASSERT_TRUE(WaitFor("lost ''"));
  EXPECT_FALSE(connector->IsConnected());
  EXPECT_FALSE(connector->IsLoggedIn());
  // Unlike a logout, a lost connection also drops the key.
  EXPECT_EQ(connector->GetSessionToken(), "");
  EXPECT_EQ(connector->GetUserName(), "");
}

TEST_F(SmartFox1XAdapter, MalformedPacketsEndInConnectionLost) {
  using F = LoopbackServer::Fault;
  for (F fault : {F::BadXml, F::BadJson, F::WrongType, F::Truncated, F::Oversized}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // The same connector is used for each fault, so every round also shows that it can connect and
    // log in again after the one before.
    lines.clear();
    ConnectAndLogIn();
    // 2 << 20 is 2,097,152, passed along with every kind of fault.
    server->SendFault(fault, 2 << 20);
    EXPECT_TRUE(WaitFor("lost ''"));
    // One bad packet must end in a single loss report, not one for the parse error and another for
    // the closed socket.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "lost ''"), 1);
    EXPECT_FALSE(connector->IsConnected());
    // Waits for the server to let go of the old connection, so the next round's fault goes to the
    // new one alone.
    ASSERT_TRUE(Until([&] { return server->ConnectionCount() == 0; }));
  }
}

TEST_F(SmartFox1XAdapter, DisconnectLeavesAFreshClientAndRaisesNothing) {
  connector->Disconnect();  // not connected: still a new client
  EXPECT_TRUE(connector->IsInitialized());
  ConnectAndLogIn();
  lines.clear();
  connector->Disconnect();
  EXPECT_FALSE(connector->IsConnected());
  EXPECT_EQ(connector->GetSessionToken(), "");
  EXPECT_EQ(connector->GetUserName(), "");
  // There is no event to wait for, so 20 frames give a late callback the chance to show up.
  for (int i = 0; i < 20; ++i) Step(0.02);
  EXPECT_TRUE(lines.empty());
  ConnectAndLogIn("alice2");  // and the fresh client works
}

TEST_F(SmartFox1XAdapter, AfterDestroyNoEventReachesTheFacade) {
  expect_in_frame = false;  // this second adapter is drained by hand
  // The fixture's own connector has hooks as well, so the count is compared with this start value
  // and not with zero.
  size_t hooked = kt::sfs1x::Hooks::OnConnection.Count();
  // It reports through the same connector, so its events end up in `lines` too.
  SmartFox1XInterface extra(connector);
  extra.Init();
  EXPECT_EQ(kt::sfs1x::Hooks::OnConnection.Count(), hooked + 1);
  extra.Connect();
  ASSERT_TRUE(Until([&] {
    // No component owns this adapter, so nothing but this call hands on its events.
    extra.ProcessEvents();
    return Has("connection true ''");
  }));
  extra.Destroy();
  EXPECT_EQ(kt::sfs1x::Hooks::OnConnection.Count(), hooked);
  EXPECT_FALSE(extra.IsConnected());
  lines.clear();
  // Sent after Destroy(), together with the drop below, to offer both a packet and a loss that
  // must not come through.
  server->SendRawToAll(std::string("<msg t='sys'><body action='uCount' r='1' u='9'/></msg>") + '\0');
  server->DropAll();
  for (int i = 0; i < 20; ++i) {
    extra.ProcessEvents();
    Step(0.02);
  }
  // The message part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(SmartFox1XAdapter, NoPasswordKeyOrLoginDataInTheLog) {
  // Capturing starts before debug output is switched on, so the whole session is covered.
  kt::LogCapture log;
  connector->SetDebug(true);
  LoopbackServer::Options o;
  o.custom_login = true;
  // Replaces only the server. Start() would also create a new connector and lose the debug setting
  // made above.
  server = std::make_unique<LoopbackServer>(o);
  connector->port = server->Port();
  connector->Connect();
  ASSERT_TRUE(WaitFor("key token=true"));
  // Password and login data are distinctive strings, so a match in the log can only come from this
  // call.
  connector->Login("alice", "secret-pw", std::optional<std::string>("BasicExample"), std::any(std::string("login-data-x")));
  ASSERT_TRUE(WaitFor("login true alice data=false ''"));
  connector->Send(SmartFox1XRequest::AsJson("ext", "cmd", std::make_shared<nlohmann::json>(nlohmann::json{{"t", 1}})));
  // Sends the key out and back in a reply, so both directions have a chance to log it.
  ASSERT_TRUE(WaitFor(fmt::format(R"(json {{"_cmd":"cmd","key":"{}","t":1}})", key)));
  connector->Disconnect();
  // Without these two checks the loop below would also pass on an empty log.
  EXPECT_TRUE(log.ContainsSubstring("SmartFox1XInterface _OnConnection: success=true"));
  EXPECT_TRUE(log.Contains("SmartFox1XInterface _OnRandomKey"));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find("login-data-x"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace SmartFox::V1X
