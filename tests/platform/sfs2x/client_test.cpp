// The 2X client against the loopback server over real loopback sockets.
#include "platform/sfs2x/client.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/engine/errors.h"
#include "platform/engine/log.h"
#include "testing/sfs2x/loopback_server.h"
#include "platform/sockets/net_loop.h"

namespace kt::sfs2x {
namespace {

using namespace std::chrono_literals;

// One client with a record of every event it delivered.
struct Probe {
  // The listeners capture the Probe's address, so a Probe must stay where it was built and not be
  // copied or moved.
  Client client;
  // WaitFor hands out pointers into this vector. A later event may reallocate it, so finish with
  // one result before waiting for the next.
  std::vector<ClientEvent> seen;

  Probe() {
    // A type missing from this list is never recorded, and WaitFor on it would run into its
    // timeout.
    for (auto type : {events::kConnection, events::kConnectionLost, events::kLogin, events::kLoginError,
                      events::kLogout, events::kRoomJoin, events::kRoomJoinError, events::kExtensionResponse,
                      events::kPublicMessage, events::kPrivateMessage, events::kModeratorMessage,
                      events::kSpectatorToPlayer, events::kSpectatorToPlayerError, events::kPlayerToSpectator,
                      events::kPlayerToSpectatorError, events::kUserEnterRoom, events::kUserExitRoom,
                      events::kUserCountChange, events::kRoomRemove})
      client.AddEventListener(type, [this](const ClientEvent& e) { seen.push_back(e); });
  }

  // The next event of `type` not returned before, pumping the network and
  // delivering events until it arrives (2 s at most).
  const ClientEvent* WaitFor(std::string_view type) {
    // Each type has its own position, so waiting for one type does not use up events of another,
    // and tests may wait in a different order than the events arrived.
    size_t& cursor = cursors[std::string(type)];
    const ClientEvent* found = nullptr;
    NetLoop::PumpUntil(
        [&] {
          client.ProcessEvents();
          for (size_t i = cursor; i < seen.size(); ++i)
            if (seen[i].type == type) {
              found = &seen[i];
              // If seen holds connection, login, login, the first wait for a login stops at index
              // 1 and stores 2, so the next one starts at the second login.
              cursor = i + 1;
              return true;
            }
          return false;
        },
        2000ms);
    // Null after a timeout, so callers check the pointer before they use it.
    return found;
  }
  std::map<std::string, size_t> cursors;

  // Counts everything recorded so far, whether or not WaitFor has returned it, and does not pump.
  int Count(std::string_view type) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](auto& e) { return e.type == type; }));
  }

  // ASSERT_TRUE needs a void function and leaves only this helper on failure; the calling test
  // carries on.
  void Connect(const LoopbackServer& server) {
    client.Connect("127.0.0.1", server.Port());
    auto* e = WaitFor(events::kConnection);
    ASSERT_TRUE(e && e->params.GetBool("success"));
  }

  // Sends an empty password, so it suits names that have no entry in the accounts of TestConfig.
  void Login(const std::string& name, const std::string& zone = "BasicExample") {
    client.Login(name, "", zone);
    ASSERT_TRUE(WaitFor(events::kLogin)) << name;
  }

  void Join(const std::string& room, bool spectator = false) {
    client.JoinRoom(room, "", std::nullopt, spectator);
    ASSERT_TRUE(WaitFor(events::kRoomJoin)) << room;
  }
};

LoopbackConfig TestConfig() {
  LoopbackConfig c;
  // Tests depend on these values: Table fills up with two players, Vip needs its password, and
  // Closed turns every join down with code 12. The number of rooms is checked after login.
  c.rooms = {LoopbackRoom{.name = "Lobby"}, LoopbackRoom{.name = "Table", .is_game = true, .max_users = 2, .max_spectators = 2},
             LoopbackRoom{.name = "Vip", .password = "gold"}, LoopbackRoom{.name = "Closed", .refuse_code = 12}};
  c.accounts = {{"alice", "s3cret"}};
  return c;
}

// GoogleTest builds a new fixture for each test, so each starts with its own server and no users.
// Probes are locals of the test body and are therefore destroyed before the server.
class Sfs2xClient : public ::testing::Test {
 protected:
  void SetUp() override { server.Start(); }
  LoopbackServer server{TestConfig()};
};

TEST_F(Sfs2xClient, HandshakeGivesTokenAndLimits) {
  LoopbackConfig c = TestConfig();
  c.compression_threshold = 512;
  c.max_message_size = 50000;
  // A separate server is needed because the fixture's own is already running with the default
  // limits.
  LoopbackServer custom(c);
  custom.Start();
  Probe p;
  p.client.Connect("127.0.0.1", custom.Port());
  // Holds as soon as Connect returns, before the loop has been pumped.
  EXPECT_TRUE(p.client.IsConnecting());
  ASSERT_TRUE(p.WaitFor(events::kConnection));
  EXPECT_TRUE(p.seen.back().params.GetBool("success"));
  EXPECT_TRUE(p.client.IsConnected());
  EXPECT_FALSE(p.client.IsConnecting());
  EXPECT_EQ(p.client.SessionToken().size(), 32u);
  EXPECT_EQ(p.client.CompressionThreshold(), 512);
  EXPECT_EQ(p.client.MaxMessageSize(), 50000);
  // The two numbers select the kind of request: 0, 0 is the handshake, 0, 1 the login, 0, 4 a room
  // join and 1, 13 an extension call. The result is null if none has arrived.
  auto* hs = custom.LastReceived(0, 0);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->params->GetUtfString("api"), kApiVersion);
}

TEST_F(Sfs2xClient, FailedConnectionReportsFailure) {
  // Starting and stopping a server yields a port number that was just free, so the attempt is
  // refused without relying on a fixed port.
  LoopbackServer closed;
  auto port = closed.Start();
  closed.Stop();  // nothing listens there any more
  Probe p;
  p.client.Connect("127.0.0.1", port);
  auto* e = p.WaitFor(events::kConnection);
  ASSERT_TRUE(e);
  // The default of true makes a missing "success" fail the check instead of passing as false.
  EXPECT_FALSE(e->params.GetBool("success", true));
  EXPECT_FALSE(e->params.GetString("errorMessage").empty());
  EXPECT_FALSE(p.client.IsConnecting());
  EXPECT_FALSE(p.client.IsConnected());
  // A connection that was never established reports only the failed attempt and no loss.
  EXPECT_EQ(p.Count(events::kConnectionLost), 0);

  Probe bad;
  // A host that cannot be used is reported through the same event and not by an exception from
  // Connect.
  bad.client.Connect("", 9933);
  ASSERT_TRUE(bad.WaitFor(events::kConnection));
  EXPECT_FALSE(bad.seen.back().params.GetBool("success", true));
}

TEST_F(Sfs2xClient, EventsWaitForProcessEvents) {
  Probe p;
  p.client.Connect("127.0.0.1", server.Port());
  // Pumps without calling ProcessEvents, so the event can only queue up. The client's own state
  // has already moved on, while no listener has run yet.
  NetLoop::PumpUntil([&] { return p.client.QueuedEvents() > 0; }, 2000ms);
  EXPECT_TRUE(p.client.IsConnected());
  EXPECT_TRUE(p.seen.empty());
  p.client.ProcessEvents();
  ASSERT_EQ(p.seen.size(), 1u);
  EXPECT_EQ(p.seen[0].type, events::kConnection);
}

TEST_F(Sfs2xClient, LoginHashesThePasswordWithTheToken) {
  Probe p;
  p.Connect(server);
  auto data = DataObject::Create();
  data->PutUtfString("device", "phone");
  p.client.Login("alice", "s3cret", "BasicExample", data);
  auto* e = p.WaitFor(events::kLogin);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->params.GetUser("user")->Name(), "alice");
  EXPECT_TRUE(e->params.GetUser("user")->IsItMe());
  EXPECT_EQ(e->params.GetString("zone"), "BasicExample");
  EXPECT_EQ(e->params.GetData("data")->GetUtfString("device"), "phone");
  auto* sent = server.LastReceived(0, 1);
  ASSERT_TRUE(sent);
  // The password itself is not sent: the field holds the MD5 of the session token followed by the
  // password, which the server can recompute.
  EXPECT_EQ(sent->params->GetUtfString("pw"), Md5Hex(p.client.SessionToken() + "s3cret"));
  EXPECT_EQ(p.client.MySelf()->Name(), "alice");
  // The whole room list arrives with the login, before any room is joined.
  EXPECT_EQ(p.client.RoomList().size(), 4u);
  EXPECT_EQ(p.client.CurrentZone(), "BasicExample");
}

TEST_F(Sfs2xClient, LoginErrorsCarryCodeAndText) {
  struct Case {
    std::string name, password, zone;
    int code;
    std::string message;
  } cases[] = {
      {"bob", "", "Nowhere", 1, "Requested Zone Nowhere does not exist"},
      {"alice", "wrong", "BasicExample", 3, "Wrong password for user alice"},
      {"carol", "", "BasicExample", 6, "User carol is already logged in Zone BasicExample"},
  };
  // Stays logged in throughout the loop, which is what makes the third case fail with code 6.
  Probe first;
  first.Connect(server);
  first.Login("carol");
  // Each case uses its own connection, so a refused login cannot influence the next one.
  for (auto& c : cases) {
    Probe p;
    p.Connect(server);
    p.client.Login(c.name, c.password, c.zone);
    auto* e = p.WaitFor(events::kLoginError);
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->params.GetInt("errorCode"), c.code);
    EXPECT_EQ(e->params.GetString("errorMessage"), c.message);
    EXPECT_EQ(p.client.MySelf(), nullptr);
  }
}

TEST_F(Sfs2xClient, EmptyNameBecomesAGuest) {
  Probe p;
  p.Connect(server);
  p.client.Login("", "", "BasicExample");
  ASSERT_TRUE(p.WaitFor(events::kLogin));
  EXPECT_EQ(p.client.MySelf()->Name().rfind("Guest#", 0), 0u);
  // An empty password is sent as an empty string and not as the hash of the bare token.
  EXPECT_EQ(server.LastReceived(0, 1)->params->GetUtfString("pw"), "");
}

TEST_F(Sfs2xClient, JoinTracksRoomsUsersAndCounts) {
  Probe a, b;
  a.Connect(server);
  a.Login("ann");
  b.Connect(server);
  b.Login("ben");
  a.Join("Lobby");
  // This is the client's own Room object and it is updated in place, so the same pointer shows the
  // new counts later and equals the room carried by the events.
  auto lobby = a.client.LastJoinedRoom();
  ASSERT_TRUE(lobby);
  EXPECT_EQ(lobby->Name(), "Lobby");
  EXPECT_TRUE(lobby->IsJoined());
  EXPECT_EQ(lobby->UserCount(), 1);

  // The id comes from the other client's room, which works because ids are given out by the server
  // and shared by all clients.
  b.client.JoinRoom(lobby->Id());  // by id
  ASSERT_TRUE(b.WaitFor(events::kRoomJoin));
  auto* enter = a.WaitFor(events::kUserEnterRoom);
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->params.GetUser("user")->Name(), "ben");
  EXPECT_FALSE(enter->params.GetUser("user")->IsItMe());
  EXPECT_EQ(enter->params.GetRoom("room"), lobby);
  EXPECT_EQ(lobby->UserCount(), 2);
  ASSERT_TRUE(b.client.LastJoinedRoom()->GetUserByName("ann"));

  // The first count belongs to ann's join and has to be consumed, or the next wait would return it
  // instead of the one with two users.
  ASSERT_TRUE(a.WaitFor(events::kUserCountChange));  // for ann's own join
  auto* count = a.WaitFor(events::kUserCountChange);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->params.GetRoom("room"), lobby);
  EXPECT_EQ(count->params.GetInt("uCount"), 2);

  // Leaving: everyone in the room, the leaver too, hears it.
  b.client.LeaveRoom(b.client.LastJoinedRoom());
  auto* exit_b = b.WaitFor(events::kUserExitRoom);
  ASSERT_TRUE(exit_b);
  EXPECT_TRUE(exit_b->params.GetUser("user")->IsItMe());
  EXPECT_EQ(b.client.LastJoinedRoom(), nullptr);
  // Leaving only clears the joined mark; the room remains in the client's list.
  EXPECT_FALSE(b.client.GetRoomById(lobby->Id())->IsJoined());
  auto* exit_a = a.WaitFor(events::kUserExitRoom);
  ASSERT_TRUE(exit_a);
  EXPECT_EQ(exit_a->params.GetUser("user")->Name(), "ben");
  EXPECT_EQ(lobby->UserCount(), 1);
}

TEST_F(Sfs2xClient, JoinErrors) {
  Probe p;
  p.Connect(server);
  p.Login("dan");
  // Each code has its own cause: 12 is the refusal configured for Closed, 21 a wrong password and
  // 22 an id that matches no room.
  struct Case {
    std::variant<std::int32_t, std::string> room;
    std::string password;
    int code;
  } cases[] = {{std::string("Closed"), "", 12}, {std::string("Vip"), "brass", 21}, {std::int32_t{999}, "", 22}};
  for (auto& c : cases) {
    p.client.JoinRoom(c.room, c.password);
    // Set while the request is pending and cleared by the error as well as by a success, so a
    // refusal does not leave the client stuck in the joining state.
    EXPECT_TRUE(p.client.IsJoining());
    auto* e = p.WaitFor(events::kRoomJoinError);
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->params.GetInt("errorCode"), c.code);
    EXPECT_FALSE(e->params.GetString("errorMessage").empty());
    EXPECT_FALSE(p.client.IsJoining());
  }
  p.client.JoinRoom(std::string("Vip"), "gold");
  EXPECT_TRUE(p.WaitFor(events::kRoomJoin));
}

TEST_F(Sfs2xClient, RoomToLeaveGoesOnTheWire) {
  Probe p;
  p.Connect(server);
  p.Login("eve");
  p.Join("Lobby");
  auto lobby = p.client.LastJoinedRoom()->Id();
  // No room named: -1, so the server keeps the user in the lobby.
  p.Join("Table");
  EXPECT_EQ(server.LastReceived(0, 4)->params->GetInt("rl"), -1);
  // Joining does not leave the previous room by itself, so the user is in both Lobby and Table
  // here.
  EXPECT_EQ(p.client.JoinedRooms().size(), 2u);
  p.client.JoinRoom(std::string("Vip"), "gold", lobby);
  ASSERT_TRUE(p.WaitFor(events::kRoomJoin));
  EXPECT_EQ(server.LastReceived(0, 4)->params->GetInt("rl"), lobby);
  // The leave that comes with the join is announced by an ordinary exit event, after which the
  // lobby is no longer marked as joined.
  EXPECT_TRUE(p.WaitFor(events::kUserExitRoom));
  EXPECT_FALSE(p.client.GetRoomById(lobby)->IsJoined());
}

TEST_F(Sfs2xClient, ExtensionEchoRoomBoundAndZoneLevel) {
  Probe p;
  p.Connect(server);
  p.Login("fay");
  p.Join("Lobby");
  auto room = p.client.LastJoinedRoom();
  auto params = DataObject::Create();
  params->PutInt("bet", 50).PutIntArray("cards", {1, 2, 3});

  p.client.SendExtensionRequest("bet", params, room);
  auto* e = p.WaitFor(events::kExtensionResponse);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->params.GetString("cmd"), "bet");
  // Both sides are dereferenced to compare contents, since the reply is a different object from
  // the one sent.
  EXPECT_EQ(*e->params.GetData("params"), *params);
  EXPECT_EQ(e->params.GetRoom("room"), room);
  EXPECT_FALSE(e->params.Has("packetId"));

  // From here on the server adds a packet id to its replies; the check above has shown that it is
  // absent otherwise.
  server.SetPacketIds(true);
  p.client.SendExtensionRequest("lobby.info", nullptr, nullptr, /*useUDP=*/true);  // no UDP channel: TCP
  e = p.WaitFor(events::kExtensionResponse);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->params.GetRoom("room"), nullptr);
  // The default of -1 tells a missing id from the first real one, which is 1.
  EXPECT_EQ(e->params.GetLong("packetId", -1), 1);
  // A request without a room goes out with -1 as its room, and the reply then carries a null room.
  EXPECT_EQ(server.LastReceived(1, 13)->params->GetInt("r"), -1);
}

TEST_F(Sfs2xClient, LargeRequestsAndRepliesAreCompressed) {
  Probe p;
  p.Connect(server);
  p.Login("gus");
  auto params = DataObject::Create();
  // A run of one character shrinks to very little when compressed, and the size of the echo shows
  // that it was restored in full.
  params->PutUtfString("blob", std::string(5000, 'z'));
  p.client.SendExtensionRequest("big", params);
  auto* e = p.WaitFor(events::kExtensionResponse);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->params.GetData("params")->GetUtfString("blob").size(), 5000u);

  // Noise does not compress below the server's 100000-byte limit.
  auto random = DataObject::Create();
  // Random bytes hardly compress, so 120000 of them stay above the limit. The generator has a
  // fixed seed, which makes every run send the same data.
  std::vector<std::uint8_t> noise(120000);
  std::mt19937 gen(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(gen());
  random->PutByteArray("noise", noise);
  EXPECT_THROW(p.client.SendExtensionRequest("too.big", random), ArgumentError);
}

TEST_F(Sfs2xClient, MessagesBetweenUsers) {
  Probe a, b;
  a.Connect(server);
  a.Login("hal");
  b.Connect(server);
  b.Login("ivy");
  a.Join("Lobby");
  b.Join("Lobby");
  auto data = DataObject::Create();
  data->PutUtfString("emoji", ":)");

  // No room is named, and the message reaches the Lobby, the only room the sender has joined.
  a.client.SendPublicMessage("hello", data);
  auto* pub = b.WaitFor(events::kPublicMessage);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->params.GetString("message"), "hello");
  EXPECT_EQ(pub->params.GetUser("sender")->Name(), "hal");
  EXPECT_EQ(pub->params.GetRoom("room")->Name(), "Lobby");
  EXPECT_EQ(pub->params.GetData("data")->GetUtfString("emoji"), ":)");
  EXPECT_TRUE(a.WaitFor(events::kPublicMessage)) << "the sender hears its own message";

  b.client.SendPrivateMessage("psst", a.client.MySelf()->Id());
  auto* priv = a.WaitFor(events::kPrivateMessage);
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->params.GetString("message"), "psst");
  EXPECT_EQ(priv->params.GetUser("sender")->Name(), "ivy");
  // A message sent without data still yields an object, which is empty and not null.
  EXPECT_TRUE(priv->params.GetData("data")->Empty());

  // Sent to everyone, so ivy receives it too and must consume it below before waiting for the one
  // from hal.
  server.SendModeratorMessage("maintenance at noon");
  auto* mod = a.WaitFor(events::kModeratorMessage);
  ASSERT_TRUE(mod);
  EXPECT_EQ(mod->params.GetString("message"), "maintenance at noon");
  EXPECT_EQ(mod->params.GetUser("sender")->Name(), "Server");

  a.client.SendModeratorMessage("to ivy", 0, b.client.MySelf()->Id());
  ASSERT_TRUE(b.WaitFor(events::kModeratorMessage));  // the server's, first
  auto* mod2 = b.WaitFor(events::kModeratorMessage);
  ASSERT_TRUE(mod2);
  EXPECT_EQ(mod2->params.GetUser("sender")->Name(), "hal");
}

TEST_F(Sfs2xClient, SpectatorSwitches) {
  Probe a, b, c;
  for (auto* p : {&a, &b, &c}) p->Connect(server);
  a.Login("jo");
  b.Login("kim");
  c.Login("lee");
  // These two joins take both player seats of Table, so the third client can enter only as a
  // spectator.
  a.Join("Table");
  b.Join("Table");
  auto table = a.client.LastJoinedRoom();
  EXPECT_TRUE(table->IsGame());
  EXPECT_GT(a.client.MySelf()->PlayerId(table->Id()), 0);

  c.Join("Table", /*spectator=*/true);
  auto ctable = c.client.LastJoinedRoom();
  // The sign of the player id tells the roles apart: above zero for a player, below zero for a
  // spectator.
  EXPECT_LT(c.client.MySelf()->PlayerId(ctable->Id()), 0);
  EXPECT_EQ(ctable->UserCount(), 2);
  EXPECT_EQ(ctable->SpectatorCount(), 1);

  // Both player seats are taken.
  c.client.SpectatorToPlayer();
  auto* refused = c.WaitFor(events::kSpectatorToPlayerError);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->params.GetInt("errorCode"), 32);

  b.client.PlayerToSpectator();
  // Once another client has heard of the switch, the server has certainly freed the seat. Without
  // this wait the next request could overtake it, as the two travel on different connections.
  auto* to_spec = a.WaitFor(events::kPlayerToSpectator);
  ASSERT_TRUE(to_spec);
  EXPECT_EQ(to_spec->params.GetUser("user")->Name(), "kim");
  c.client.SpectatorToPlayer();
  auto* to_player = c.WaitFor(events::kSpectatorToPlayer);
  ASSERT_TRUE(to_player);
  EXPECT_TRUE(to_player->params.GetUser("user")->IsItMe());
  EXPECT_GT(to_player->params.GetInt("playerId"), 0);
  EXPECT_GT(c.client.MySelf()->PlayerId(ctable->Id()), 0);
}

TEST_F(Sfs2xClient, LogoutKeepsTheSocket) {
  Probe p;
  p.Connect(server);
  p.Login("max");
  p.Join("Lobby");
  p.client.Logout();
  auto* e = p.WaitFor(events::kLogout);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->params.GetString("zone"), "BasicExample");
  EXPECT_TRUE(p.client.IsConnected());
  // Logging out clears the user and the rooms, but the connection stays open and can be used for
  // another login.
  EXPECT_EQ(p.client.MySelf(), nullptr);
  EXPECT_TRUE(p.client.RoomList().empty());
  // Needs a second login event, because the first has already been consumed; the old one cannot
  // satisfy it.
  p.Login("max");
}

TEST_F(Sfs2xClient, ConnectionLostReasons) {
  // One client for each way of losing a connection, each with its own reason text.
  Probe dropped, kicked, manual;
  dropped.Connect(server);
  dropped.Login("ned");
  kicked.Connect(server);
  kicked.Login("oli");
  manual.Connect(server);

  server.Kick("oli");
  auto* k = kicked.WaitFor(events::kConnectionLost);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->params.GetString("reason"), "kick");

  manual.client.Disconnect();
  // The state changes at once, while the event still waits for ProcessEvents.
  EXPECT_FALSE(manual.client.IsConnected());
  auto* m = manual.WaitFor(events::kConnectionLost);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params.GetString("reason"), "manual");

  // Closes the connections without saying why, which the client reports as "unknown".
  server.DropConnections();
  auto* d = dropped.WaitFor(events::kConnectionLost);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->params.GetString("reason"), "unknown");
  EXPECT_FALSE(dropped.client.IsConnected());
  EXPECT_EQ(dropped.client.MySelf(), nullptr);
  // The token belongs to the lost session and is cleared with it.
  EXPECT_EQ(dropped.client.SessionToken(), "");

  // And it can connect again.
  dropped.Connect(server);
}

TEST_F(Sfs2xClient, OtherUserLostLeavesEveryRoom) {
  Probe a, b;
  a.Connect(server);
  a.Login("pam");
  b.Connect(server);
  b.Login("quin");
  a.Join("Lobby");
  b.Join("Lobby");
  // Makes sure that the first client knows about quin before the connection drops.
  ASSERT_TRUE(a.WaitFor(events::kUserEnterRoom));
  // No leave request is sent; the server notices the loss and tells the others in the room.
  b.client.Disconnect();
  auto* e = a.WaitFor(events::kUserExitRoom);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->params.GetUser("user")->Name(), "quin");
  EXPECT_EQ(a.client.LastJoinedRoom()->UserCount(), 1);
}

TEST_F(Sfs2xClient, MalformedPacketsCloseTheConnection) {
  const MalformedKind kinds[] = {MalformedKind::NoBinaryFlag,   MalformedKind::Oversized,
                                 MalformedKind::TruncatedData,  MalformedKind::WrongType,
                                 MalformedKind::WrongFieldType, MalformedKind::BadCompression,
                                 MalformedKind::UnknownTypeCode};
  for (auto kind : kinds) {
    Probe p;
    p.Connect(server);
    p.Login("rob");
    // Sent only after a complete login, so the failure comes from this packet and not from the
    // handshake.
    server.SendMalformed(kind);
    auto* e = p.WaitFor(events::kConnectionLost);
    ASSERT_TRUE(e) << static_cast<int>(kind);
    EXPECT_EQ(e->params.GetString("reason"), "unknown");
    EXPECT_FALSE(p.client.IsConnected());
    // The next round logs in under the same name, which is refused as long as the server still
    // counts the old user as logged in.
    NetLoop::PumpUntil([&] { return server.LoggedInCount() == 0; }, 2000ms);
  }
}

TEST_F(Sfs2xClient, UnansweredHandshakeFailsAtTheDeadline) {
  // The server still accepts connections and records the handshake, but leaves it unanswered.
  server.SetStalled(true);
  Probe p;
  p.client.SetConnectTimeout(300ms);
  p.client.Connect("127.0.0.1", server.Port());
  // With the request known to have arrived, the checks that follow describe a client that is
  // waiting for the reply and not one that is still opening its socket.
  NetLoop::PumpUntil([&] { return server.LastReceived(0, 0) != nullptr; }, 2000ms);
  p.client.ProcessEvents();
  EXPECT_TRUE(p.client.IsConnecting());
  EXPECT_TRUE(p.seen.empty());
  auto* e = p.WaitFor(events::kConnection);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->params.GetBool("success", true));
  EXPECT_EQ(e->params.GetString("errorMessage"), "Connection timed out");
  EXPECT_FALSE(p.client.IsConnecting());
  EXPECT_FALSE(p.client.IsConnected());
  // Giving up on the handshake counts as a failed attempt and not as a lost connection, even
  // though the socket had been open.
  EXPECT_EQ(p.Count(events::kConnectionLost), 0);

  // Disconnect while the handshake is pending ends the attempt too.
  Probe q;
  q.client.Connect("127.0.0.1", server.Port());
  // The server is still stalled, so this turns true with the socket alone, before any handshake
  // reply.
  NetLoop::PumpUntil([&] { return q.client.IsConnected(); }, 2000ms);
  q.client.Disconnect();
  EXPECT_FALSE(q.client.IsConnecting());
  EXPECT_FALSE(q.client.IsConnected());
}

TEST_F(Sfs2xClient, ListenerMayDestroyTheClient) {
  auto client = std::make_unique<Client>();
  int calls = 0;
  // Destroys the client from inside its own event delivery, so ProcessEvents must not touch the
  // object again once this listener returns.
  client->AddEventListener(events::kConnection, [&](const ClientEvent&) {
    ++calls;
    client.reset();
  });
  // Must not run, since its owner is gone by then; a total of 2 would mean that delivery went on
  // after the client was destroyed.
  client->AddEventListener(events::kConnection, [&](const ClientEvent&) { ++calls; });
  client->Connect("127.0.0.1", server.Port());
  NetLoop::PumpUntil(
      [&] {
        // The client may be null after an earlier pass, and the loop ends once it is.
        if (client) client->ProcessEvents();
        return !client;
      },
      2000ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(Sfs2xClient, RemovingListenersHoldsTheRestOfTheBatch) {
  Probe p;
  p.Connect(server);
  p.Login("sue");
  p.client.JoinRoom(std::string("Lobby"));
  p.client.SendExtensionRequest("one", nullptr);
  // Lets the replies pile up undelivered, so that a single ProcessEvents call has a whole batch to
  // work through.
  NetLoop::PumpUntil([&] { return p.client.QueuedEvents() >= 3; }, 2000ms);
  int after = 0;
  p.client.RemoveAllEventListeners();
  // Removes every listener, itself included, in the middle of the batch. The events behind it must
  // stay queued instead of being dropped for want of a listener.
  p.client.AddEventListener(events::kRoomJoin, [&](const ClientEvent&) { p.client.RemoveAllEventListeners(); });
  p.client.ProcessEvents();
  p.client.AddEventListener(events::kExtensionResponse, [&](const ClientEvent&) { ++after; });
  p.client.ProcessEvents();
  // The extension reply was held back by the first call and reaches the listener added afterwards,
  // exactly once.
  EXPECT_EQ(after, 1);
}

TEST_F(Sfs2xClient, LogHoldsNoSecrets) {
  // Created before the client, so the capture covers everything from connecting to the final
  // error.
  LogCapture log;
  Probe p;
  p.client.SetDebug(true);
  p.Connect(server);
  // Copied now because the client clears its token when the connection is lost.
  const std::string token = p.client.SessionToken();
  p.client.Login("alice", "s3cret", "BasicExample");
  ASSERT_TRUE(p.WaitFor(events::kLogin));
  const std::string hash = server.LastReceived(0, 1)->params->GetUtfString("pw");
  // Provokes an error that is certain to be logged, which the last check looks for.
  server.SendMalformed(MalformedKind::WrongType);
  ASSERT_TRUE(p.WaitFor(events::kConnectionLost));
  ASSERT_FALSE(log.Lines().empty());
  // Searching for an empty string matches every line, so an empty token would make the loop below
  // fail for the wrong reason; an empty log would make it pass without checking anything.
  ASSERT_FALSE(token.empty());
  for (auto& line : log.Lines()) {
    for (auto& secret : {std::string("s3cret"), token, hash}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_TRUE(log.ContainsSubstring("Protocol error"));
}

}  // namespace
}  // namespace kt::sfs2x
