// The 1.x client against the loopback server over real loopback sockets.
#include "platform/sfs1x/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "testing/sfs1x/loopback_server.h"
#include "platform/sockets/net_loop.h"
#include "platform/sfs1x/sfs1x_events.h"

namespace kt::sfs1x {
namespace {

using testing::EventLog;
using namespace std::chrono_literals;

// Each test gets its own server, log and two clients, and runs as a chain of steps: call a client
// method, wait for the log line that proves the outcome, then read the client's state. Members are
// destroyed in reverse order, so the clients go first, then the log, then the server.
class Sfs1xClient : public ::testing::Test {
 protected:
  // Connects `c` and logs it in as `name`; all events go to the log under `name`.
  void LogIn(Client& c, const std::string& name) {
    // The name must be set before Connect, or the connection event would have no name to be logged
    // under. A failed ASSERT here returns from LogIn only; the calling test carries on.
    events.Name(c, name);
    c.Connect("127.0.0.1", server->Port());
    ASSERT_TRUE(events.WaitFor(name + ": connection true ''"));
    c.Login("BasicExample", name, "pw");
    ASSERT_TRUE(events.WaitFor(name + ": login true " + name + " ''"));
    // Rooms are looked up by name or id right after this, so the room list has to be in. Lobby is
    // 1, Table 1 is 2 and Private is 3.
    ASSERT_TRUE(events.WaitFor(name + ": rooms 3"));
  }

  // Held by pointer so that a test can swap in a server with other options before it connects.
  std::unique_ptr<LoopbackServer> server = std::make_unique<LoopbackServer>();
  EventLog events;
  Client alice, bob;
};

TEST_F(Sfs1xClient, ConnectsAfterTheVersionCheckAndLogsIn) {
  LogIn(alice, "alice");
  EXPECT_TRUE(alice.IsConnected());
  EXPECT_EQ(alice.MyUserName(), "alice");
  EXPECT_GT(alice.MyUserId(), 0);
  ASSERT_NE(alice.GetRoomByName("Table 1"), nullptr);
  EXPECT_EQ(alice.GetRoomByName("Table 1")->max_spectators, 2);
  // The version check must be the first message on the wire; 158 stands for version 1.5.8.
  EXPECT_EQ(server->Received().front(), "<msg t='sys'><body action='verChk' r='0'><ver v='158' /></body></msg>");
}

TEST_F(Sfs1xClient, ReportsConnectionFailures) {
  events.Name(alice, "alice");
  {  // nothing listens on a port we just closed
    // Port 0 lets the system pick a free port; it has to be read before the acceptor closes, as a
    // closed one has no endpoint.
    boost::asio::ip::tcp::acceptor a(NetLoop::Context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    int port = a.local_endpoint().port();
    a.close();
    alice.Connect("127.0.0.1", port);
    ASSERT_TRUE(events.WaitFor("alice: connection false 'Connection refused'"));
    EXPECT_FALSE(alice.IsConnecting());
  }
  alice.Connect("127.0.0.1", 0);
  EXPECT_TRUE(events.WaitFor("alice: connection false 'Invalid port 0'"));

  LoopbackServer::Options o;
  o.accept_version = false;
  // Runs beside the fixture's server. The socket opens here, but a refused version still counts as
  // a failed connection.
  LoopbackServer old(o);
  alice.Connect("127.0.0.1", old.Port());
  EXPECT_TRUE(events.WaitFor("alice: connection false 'The server does not accept client API version 1.5.8; update the client'"));
  EXPECT_FALSE(alice.IsConnected());
}

TEST_F(Sfs1xClient, GivesUpWhenTheServerNeverAnswersTheVersionCheck) {
  events.Name(alice, "alice");
  server->SetStalled(true);
  alice.SetTimeouts(1s, 200ms);
  alice.Connect("127.0.0.1", server->Port());
  // Connect returns before the outcome is known, so the client reads as connecting until the
  // failure event is in.
  EXPECT_TRUE(alice.IsConnecting());
  EXPECT_TRUE(events.WaitFor("alice: connection false 'The server did not answer the version check in time'"));
  EXPECT_FALSE(alice.IsConnecting());
}

TEST_F(Sfs1xClient, LoginRefusalsCarryTheNameAndTheServerText) {
  LoopbackServer::Options o;
  o.accounts = {{"alice", "right"}};
  server = std::make_unique<LoopbackServer>(o);
  events.Name(alice, "alice");
  alice.Connect("127.0.0.1", server->Port());
  ASSERT_TRUE(events.WaitFor("alice: connection true ''"));
  alice.Login("BasicExample", "alice", "wrong");
  EXPECT_TRUE(events.WaitFor("alice: login false alice 'Wrong user name or password'"));
  // Goes out on the same connection: a refused login does not close it. The password is right this
  // time, so the zone alone causes the refusal.
  alice.Login("Nowhere", "alice", "right");
  EXPECT_TRUE(events.WaitFor("alice: login false alice 'Zone Nowhere does not exist'"));
  EXPECT_EQ(alice.MyUserName(), "");

  Client idle;
  events.Name(idle, "idle");
  idle.Login("BasicExample", "x", "y");  // not connected: an outcome all the same
  EXPECT_TRUE(events.WaitFor("idle: login false x 'Not connected'"));
}

TEST_F(Sfs1xClient, JoinsAndLeavesRoomsAndSeesOtherUsers) {
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  alice.JoinRoom(std::string("Lobby"));
  ASSERT_TRUE(events.WaitFor("alice: join 1 users=1"));
  EXPECT_EQ(alice.ActiveRoomId(), 1);
  EXPECT_TRUE(events.WaitFor("bob: count 1 1/0"));  // zone-wide user counts

  // The joiner's own event already counts him, hence users=2, while alice learns of him through an
  // enter event and a new count.
  bob.JoinRoom(1);
  ASSERT_TRUE(events.WaitFor("bob: join 1 users=2"));
  EXPECT_TRUE(events.WaitFor("alice: enter 1 bob"));
  EXPECT_TRUE(events.WaitFor("alice: count 1 2/0"));
  EXPECT_EQ(alice.ActiveRoom()->users.size(), 2u);

  // Joining another room leaves the active one.
  bob.JoinRoom(2);
  ASSERT_TRUE(events.WaitFor("bob: join 2 users=1"));
  EXPECT_TRUE(events.WaitFor("alice: leave 1 bob"));
  EXPECT_FALSE(bob.GetRoom(1)->joined);
  EXPECT_EQ(alice.ActiveRoom()->users.size(), 1u);

  // The log says "left" for one's own departure and "leave" for another user's. With no room
  // active the id is -1.
  alice.LeaveRoom(1);
  EXPECT_TRUE(events.WaitFor("alice: left 1"));
  EXPECT_EQ(alice.ActiveRoomId(), -1);
}

TEST_F(Sfs1xClient, KeepsTheOldRoomOnRequest) {
  LogIn(alice, "alice");
  alice.JoinRoom(1);
  ASSERT_TRUE(events.WaitFor("alice: join 1 users=1"));
  // The third argument asks for a spectator's place, the fourth keeps the rooms already joined.
  alice.JoinRoom(2, "", false, true);
  ASSERT_TRUE(events.WaitFor("alice: join 2 users=1"));
  EXPECT_TRUE(alice.GetRoom(1)->joined);
  // An explicit room to leave is left even with dont_leave.
  alice.JoinRoom(std::string("Private"), "door", false, true, 1);
  ASSERT_TRUE(events.WaitFor("alice: join 3 users=1"));
  EXPECT_FALSE(alice.GetRoom(1)->joined);
  EXPECT_TRUE(alice.GetRoom(2)->joined);
}

TEST_F(Sfs1xClient, JoinErrors) {
  LogIn(alice, "alice");
  // Text that comes with an error is logged in quotes; an error without text is logged as none.
  struct Case {
    RoomKey room;
    std::string password;
    std::string expected;
  } cases[] = {
      {std::string("No such room"), "", "alice: join error none"},
      {3, "", "alice: join error 'Wrong room password'"},
      {42, "", "alice: join error 'Room 42 does not exist'"},
  };
  for (auto& c : cases) {
    alice.JoinRoom(c.room, c.password);
    EXPECT_TRUE(events.WaitFor(c.expected)) << c.expected;
  }
  // A message ends with a zero byte, which is appended as a char because the string built from the
  // literal stops before its terminator.
  server->SendRawToAll(std::string("<msg t='sys'><body action='joinKO' r='-1'></body></msg>") + '\0');
  // The first case expects this same text, so the log is emptied to keep that line from passing
  // for the raw refusal's.
  events.Clear();
  EXPECT_TRUE(events.WaitFor("alice: join error none"));
}

TEST_F(Sfs1xClient, JoinByNameWaitsForTheRoomList) {
  events.Name(alice, "alice");
  LoopbackServer::Options o;
  o.custom_login = true;  // the client does not see the login, so it has no room list
  server = std::make_unique<LoopbackServer>(o);
  alice.Connect("127.0.0.1", server->Port());
  ASSERT_TRUE(events.WaitFor("alice: connection true ''"));
  alice.Login("BasicExample", "alice", "pw");
  // The answer to the login comes as an extension message, not as a login event.
  ASSERT_TRUE(events.WaitFor(R"(alice: xt xml {"_cmd":"logOK","id":1,"name":"alice"})"));
  alice.JoinRoom(std::string("Table 1"));
  EXPECT_TRUE(events.WaitFor("alice: join 2 users=1"));
}

TEST_F(Sfs1xClient, SpectatorsAndPlayersSwitch) {
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  alice.JoinRoom(2);
  ASSERT_TRUE(events.WaitFor("alice: join 2 users=1"));
  // Players are numbered from 1 in a room; a spectator has -1.
  EXPECT_EQ(alice.ActiveRoom()->my_player_id, 1);
  bob.JoinRoom(2, "", true);
  ASSERT_TRUE(events.WaitFor("bob: join 2 users=2"));
  EXPECT_EQ(bob.ActiveRoom()->my_player_id, -1);
  // Counts read room, then players/spectators: 1/1 is alice playing and bob watching, and 2/0
  // follows once he switches.
  EXPECT_TRUE(events.WaitFor("alice: count 2 1/1"));

  bob.SwitchSpectator();
  EXPECT_TRUE(events.WaitFor("bob: to player true 2 room 2"));
  EXPECT_TRUE(events.WaitFor("alice: count 2 2/0"));
  EXPECT_FALSE(alice.ActiveRoom()->users.at(bob.MyUserId()).spectator);  // others see the switch
  alice.SwitchPlayer();
  EXPECT_TRUE(events.WaitFor("alice: to spectator true -1 room 2"));
  alice.SwitchPlayer();  // already a spectator
  EXPECT_TRUE(events.WaitFor("alice: to spectator false 0 room 2"));
}

TEST_F(Sfs1xClient, CarriesChatBetweenUsers) {
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  alice.JoinRoom(1);
  ASSERT_TRUE(events.WaitFor("alice: join 1 users=1"));
  bob.JoinRoom(1);
  // Waiting for alice to see bob makes sure he is in the room before she speaks.
  ASSERT_TRUE(events.WaitFor("alice: enter 1 bob"));
  // The text holds characters that XML reserves, and "]]>", which would end a CDATA section early;
  // it must come back unchanged. The sender gets her own public message too.
  alice.SendPublicMessage("a & b <3 ]]> 'q'");
  EXPECT_TRUE(events.WaitFor("bob: pub 1 alice [a & b <3 ]]> 'q']"));
  EXPECT_TRUE(events.WaitFor("alice: pub 1 alice [a & b <3 ]]> 'q']"));
  bob.SendPrivateMessage("psst", alice.MyUserId());
  EXPECT_TRUE(events.WaitFor("alice: prv bob [psst]"));
}

TEST_F(Sfs1xClient, ExtensionRepliesInAllThreeFormats) {
  LogIn(alice, "alice");
  alice.JoinRoom(1);
  ASSERT_TRUE(events.WaitFor("alice: join 1 users=1"));
  alice.SendXtMessage("myExt", "move", {{"x", 3}, {"tag", "a&b"}, {"list", {1, "two"}}}, "xml");
  // Keys are logged in sorted order, not in the order they were sent.
  EXPECT_TRUE(events.WaitFor(R"(alice: xt xml {"_cmd":"move","list":[1,"two"],"tag":"a&b","x":3})"));
  alice.SendXtMessage("myExt", "move", {{"x", 3}}, "json");
  EXPECT_TRUE(events.WaitFor(R"(alice: xt json {"_cmd":"move","x":3})"));
  alice.SendXtMessage("myExt", "move", {3, "", "left"}, "str");
  // An empty parameter keeps its place: 3, "" and "left" come back as %3%%left%.
  EXPECT_TRUE(events.WaitFor("alice: xt str %xt%move%1%3%%left%"));
  ASSERT_EQ(server->ExtensionCalls().size(), 3u);
  EXPECT_EQ(server->ExtensionCalls()[0].room, 1);  // the active room by default
  EXPECT_EQ(server->ExtensionCalls()[0].extension, "myExt");
}

TEST_F(Sfs1xClient, RandomKeyArrivesOnRequest) {
  LogIn(alice, "alice");
  alice.GetRandomKey();
  ASSERT_TRUE(events.WaitFor("alice: key"));
  EXPECT_EQ(events.KeyOf(alice).size(), 16u);
}

TEST_F(Sfs1xClient, QueueModeHoldsEventsUntilDrained) {
  events.Name(alice, "alice");
  // Set before Connect, so that the connection event itself is held.
  alice.SetQueueMode(true);
  alice.Connect("127.0.0.1", server->Port());
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return alice.PendingEvents() > 0; }, 5s));
  // Gives stray events time to show up, so that an empty log means held and not merely late.
  events.Settle();
  EXPECT_TRUE(events.lines().empty());
  alice.ProcessEvents();
  EXPECT_EQ(events.lines(), std::vector<std::string>{"alice: connection true ''"});
  // Switching queue mode off releases what is held.
  alice.Login("BasicExample", "alice", "pw");
  // ProcessEvents emptied the queue, so a pending event here is the login's.
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return alice.PendingEvents() > 0; }, 5s));
  alice.SetQueueMode(false);
  EXPECT_TRUE(events.WaitFor("alice: login true alice ''"));
}

TEST_F(Sfs1xClient, LosesTheConnectionWhenTheServerDrops) {
  LogIn(alice, "alice");
  alice.JoinRoom(1);
  ASSERT_TRUE(events.WaitFor("alice: join 1 users=1"));
  server->DropAll();
  ASSERT_TRUE(events.WaitFor("alice: lost"));
  EXPECT_FALSE(alice.IsConnected());
  EXPECT_EQ(alice.MyUserName(), "");
  EXPECT_EQ(alice.ActiveRoomId(), -1);
  // The client reconnects on the same object.
  events.Clear();
  alice.Connect("127.0.0.1", server->Port());
  EXPECT_TRUE(events.WaitFor("alice: connection true ''"));
}

TEST_F(Sfs1xClient, MalformedPacketsCloseTheConnection) {
  using F = LoopbackServer::Fault;
  for (F fault : {F::BadXml, F::BadJson, F::WrongType, F::Truncated, F::Oversized}) {
    SCOPED_TRACE(static_cast<int>(fault));
    events.Clear();
    // A new server for each fault, so nothing from the last round reaches the next client.
    server = std::make_unique<LoopbackServer>();
    Client c;
    // The limit is 65536 bytes and the fault is sent with a size of 102400, so the oversized case
    // goes past it.
    c.SetMaxMessageSize(64 * 1024);
    events.Name(c, "c");
    c.Connect("127.0.0.1", server->Port());
    ASSERT_TRUE(events.WaitFor("c: connection true ''"));
    server->SendFault(fault, 100 * 1024);
    EXPECT_TRUE(events.WaitFor("c: lost"));
    EXPECT_FALSE(c.IsConnected());
    // One bad packet must raise a single loss, not one for the error and another for the close.
    EXPECT_EQ(std::count(events.lines().begin(), events.lines().end(), "c: lost"), 1);
  }
}

TEST_F(Sfs1xClient, MessagesBeforeTheOversizedOneStillArrive) {
  LogIn(alice, "alice");
  alice.SetMaxMessageSize(1024);  // takes effect on the next connection
  alice.Disconnect();
  events.Clear();
  alice.Connect("127.0.0.1", server->Port());
  ASSERT_TRUE(events.WaitFor("alice: connection true ''"));
  // The 2000 bytes have no terminator, so the 1024 limit must trip before the end of the message
  // is seen. The short message ahead of them, sent in the same call, must still be delivered.
  server->SendRawToAll(std::string("%xt%first%1%") + '\0' + std::string(2000, 'a'));
  EXPECT_TRUE(events.WaitFor("alice: lost"));
  EXPECT_TRUE(events.Has("alice: xt str %xt%first%1%"));
}

TEST_F(Sfs1xClient, DisconnectRaisesNothingAndReconnectReplacesTheConnection) {
  LogIn(alice, "alice");
  alice.Connect("127.0.0.1", server->Port());  // while connected
  ASSERT_TRUE(events.WaitFor("alice: connection true ''"));
  alice.Disconnect();
  events.Settle();
  EXPECT_FALSE(events.Has("alice: lost"));
  EXPECT_FALSE(alice.IsConnected());
  // Zero connections shows that both the replaced socket and the last one were closed.
  EXPECT_TRUE(NetLoop::PumpUntil([&] { return server->ConnectionCount() == 0; }, 5s));
}

TEST_F(Sfs1xClient, AHandlerMayDeleteTheClient) {
  auto c = std::make_unique<Client>();
  events.Name(*c, "c");
  // The hook is shared by all clients, hence the check on who raised the event. It captures c by
  // reference, so it must be removed before the test ends.
  auto token = Hooks::OnConnection.Add([&](Client& who, bool, const std::string&) {
    if (&who == c.get()) c.reset();
  });
  // Queueing keeps the handler from running during the pumps below, whose conditions still use c.
  c->SetQueueMode(true);
  c->Connect("127.0.0.1", server->Port());
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return c->PendingEvents() > 0; }, 5s));
  server->DropAll();  // the loss queues behind the connection event
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return c->PendingEvents() > 1; }, 5s));
  // The first event's handler destroys the client, so delivery must stop there without touching it
  // or handing out the queued loss.
  c->ProcessEvents();
  EXPECT_EQ(c, nullptr);
  EXPECT_FALSE(events.Has("c: lost"));
  Hooks::OnConnection.Remove(token);
}

TEST_F(Sfs1xClient, DebugMessagesNeverCarrySecrets) {
  // Switched on before the login so that the password's message is covered as well.
  alice.SetDebug(true);
  LogIn(alice, "alice");
  alice.GetRandomKey();
  ASSERT_TRUE(events.WaitFor("alice: key"));
  alice.SendXtMessage("ext", "cmd", {{"token", "tok-123"}}, "json");
  ASSERT_TRUE(events.WaitFor(R"(alice: xt json {"_cmd":"cmd","token":"tok-123"})"));
  // Without this the loop would pass on an empty log and prove nothing.
  ASSERT_FALSE(events.debug().empty());
  for (auto& line : events.debug()) {
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
    EXPECT_EQ(line.find(events.KeyOf(alice)), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kt::sfs1x
