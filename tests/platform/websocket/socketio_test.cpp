// Socket.IO client against the npm `socket.io` server (and a fake Engine.IO
// server on `ws` for a silent heartbeat), all on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "platform/engine/log.h"
#include "platform/sockets/net_loop.h"
#include "platform/websocket/socketio.h"
#include "support/socket_peer.h"
#include "support/test_certificates.h"

namespace kt::socketio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::NodePeer;

// Runs a Manager and its Socket against peer processes and checks both ends: a Recorder turns the
// client's callbacks into strings in the order they came, and the peer's log tells what the server
// saw. Handlers are attached right after the manager is built, before the network loop is pumped,
// so the first connect or error is not missed. From there a test emits, pumps until a condition
// holds or the time is up, and compares the whole event list, which also exposes events that
// should not have come. Pumping on for a while afterwards shows that nothing more follows.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  return NetLoop::PumpUntil(done, timeout);
}
// The condition is never true, so this runs the loop for the full time.
void PumpFor(std::chrono::milliseconds time) { NetLoop::PumpUntil([] { return false; }, time); }

// A failed start is reported here but does not stop the test, and the result is then null; callers
// assert on it before use.
std::unique_ptr<NodePeer> StartPeer(const std::string& script, std::vector<std::string> args = {}) {
  std::string error;
  auto peer = NodePeer::Start(test::SocketPeersDir(), script, args, &error);
  EXPECT_TRUE(peer) << error;
  return peer;
}

// What a socket and its manager raised, in order.
struct Recorder {
  std::vector<std::string> events;
  // Grows together with the "event ..." entries above, one packet for each, and holds the
  // arguments that those strings leave out.
  std::vector<EventPacket> packets;

  // The handlers keep a pointer to this recorder, so it must not be moved or copied away once
  // attached.
  void Attach(Manager& m, Socket& s) {
    s.OnConnect.Add([this](Socket&) { events.push_back("connect"); });
    s.OnDisconnect.Add([this](Socket&, const std::string& r) { events.push_back("disconnect " + r); });
    // The arguments are joined with spaces in their TextOf form, so a plain message gives "error
    // cannot connect ..." and an object gives error {"message":"..."}.
    s.OnError.Add([this](Socket&, const Arguments& args) {
      std::string text = "error";
      for (auto& a : args) text += " " + TextOf(a);
      events.push_back(text);
    });
    s.OnEvent.Add([this](Socket&, const EventPacket& p) {
      events.push_back("event " + p.name);
      packets.push_back(p);
    });
    m.OnReconnectAttempt.Add([this](int n) { events.push_back("attempt " + std::to_string(n)); });
    m.OnReconnect.Add([this](int n) { events.push_back("reconnect " + std::to_string(n)); });
    m.OnReconnectFailed.Add([this] { events.push_back("gave up"); });
  }
  // Matches whole entries: "connect" does not count "disconnect ..." or "reconnect 1".
  int Count(std::string_view e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
  bool Has(std::string_view e) const { return Count(e) > 0; }
  // For entries whose tail varies, such as a reason or a system error. rfind with position 0 can
  // match at the start alone.
  bool HasPrefix(std::string_view p) const {
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(p, 0) == 0; });
  }
};

class SocketIOTest : public ::testing::Test {
 protected:
  // A second call replaces the running peer, which lets a test start a differently configured
  // server for each case.
  void StartServer(std::vector<std::string> args = {}) {
    peer_ = StartPeer("sio_peer.js", args);
    ASSERT_TRUE(peer_);
  }
  // Needs a started server, as the port comes from the peer.
  std::string Url() { return "http://127.0.0.1:" + std::to_string(peer_->port()) + "/socket.io"; }
  // Returns before any connection exists; the test has to pump for that.
  void Connect(Options options = {}) {
    manager_ = std::make_unique<Manager>(Url(), options);
    socket_ = manager_->GetSocket();
    rec_.Attach(*manager_, *socket_);
  }

  std::unique_ptr<NodePeer> peer_;
  std::unique_ptr<Manager> manager_;
  // Shared, so the socket can still be used after manager_ is gone, as the last test does.
  std::shared_ptr<Socket> socket_;
  Recorder rec_;
};

TEST_F(SocketIOTest, ConnectsAndEchoesEventsIncludingThoseEmittedBeforeConnecting) {
  StartServer();
  Options options;
  options.auth = {{"token", "t1"}};
  Connect(options);
  // With default options the first transport is polling. The path gains a trailing slash and the
  // query names protocol 4.
  EXPECT_EQ(manager_->EngineUrl(),
            "http://127.0.0.1:" + std::to_string(peer_->port()) + "/socket.io/?EIO=4&transport=polling");
  EXPECT_TRUE(socket_->Emit("echo", {"early", {{"n", 1}}})) << "kept until connected";
  ASSERT_TRUE(Pump([&] { return rec_.Has("event echo"); }));
  // The early emit is held back and goes out after the connect, so its echo comes second.
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"connect", "event echo"}));
  EXPECT_TRUE(socket_->Connected());
  EXPECT_FALSE(socket_->Id().empty());
  ASSERT_TRUE(manager_->handshake());
  EXPECT_FALSE(manager_->handshake()->sid.empty());
  EXPECT_EQ(rec_.packets[0].args, (Arguments{"early", {{"n", 1}}}));
  // -1 says that the server asked for no acknowledgement.
  EXPECT_EQ(rec_.packets[0].id, -1);
  EXPECT_TRUE(peer_->Saw(R"(connect {"token":"t1"})"));

  // No arguments at all.
  EXPECT_TRUE(socket_->Emit("echo"));
  ASSERT_TRUE(Pump([&] { return rec_.packets.size() == 2; }));
  // The arguments leave out the event name, so an emit without arguments comes back empty and not
  // as a list holding "echo".
  EXPECT_TRUE(rec_.packets[1].args.empty());
  EXPECT_TRUE(peer_->Saw("event echo []"));
}

TEST_F(SocketIOTest, ABracketedIpv6LiteralConnectsAndUpgrades) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  StartServer({"--host", "::1"});
  manager_ = std::make_unique<Manager>("http://[::1]:" + std::to_string(peer_->port()) + "/socket.io");
  socket_ = manager_->GetSocket();
  rec_.Attach(*manager_, *socket_);
  socket_->Emit("echo", {"over v6"});
  ASSERT_TRUE(Pump([&] { return rec_.Has("event echo") && peer_->Saw("upgrade websocket"); }));
  EXPECT_EQ(rec_.packets[0].args, (Arguments{"over v6"}));
  socket_->Emit("echo", {"after the upgrade"});
  ASSERT_TRUE(Pump([&] { return rec_.packets.size() == 2; }));
  EXPECT_EQ(rec_.packets[1].args, (Arguments{"after the upgrade"}));
}

// 40 broadcast ticks with the transport dropped after the tenth: the ticks the
// server sent meanwhile come after the reconnection, none missed and none twice.
struct TickStream {
  std::vector<std::string> lost_args;  // ticks whose arguments were not just the number
  std::vector<int> ticks;
  void Attach(Socket& s) {
    s.OnEvent.Add([this](Socket& socket, const EventPacket& p) {
      if (p.name != "tick") return;
      if (p.args.size() != 1 || !p.args[0].is_number()) lost_args.push_back(json(p.args).dump());
      ticks.push_back(p.args.empty() ? -1 : p.args[0].get<int>());
      if (ticks.size() == 10) socket.Emit("drop");
    });
  }
};

TEST_F(SocketIOTest, ConnectionStateRecoveryMissesNothingAcrossATransportDrop) {
  StartServer({"--recovery", "30000"});
  Options options;
  options.reconnection_delay = 100ms;
  options.auth = {{"token", "t1"}};
  Connect(options);
  TickStream stream;
  stream.Attach(*socket_);
  ASSERT_TRUE(Pump([&] { return socket_->Connected(); }));
  const std::string first_id = socket_->Id();
  EXPECT_FALSE(socket_->Recovered());
  socket_->Emit("stream", {40, 25});
  ASSERT_TRUE(Pump([&] { return stream.ticks.size() >= 40; }, 10s)) << stream.ticks.size() << " ticks; " << ::testing::PrintToString(rec_.events) << ::testing::PrintToString(peer_->Lines());
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[i] = i;
  EXPECT_EQ(stream.ticks, expected);
  EXPECT_TRUE(stream.lost_args.empty()) << "offset handed on: " << stream.lost_args.front();
  EXPECT_EQ(rec_.Count("connect"), 2) << "the drop happened";
  EXPECT_TRUE(socket_->Recovered());
  EXPECT_EQ(socket_->Id(), first_id) << "the same session";
  EXPECT_EQ(peer_->Count("recovered true"), 1);
  // The pid and the offset went with the application's auth.
  EXPECT_TRUE(std::any_of(peer_->Lines().begin(), peer_->Lines().end(), [](const std::string& l) {
    return l.rfind("connect {", 0) == 0 && l.find("\"pid\":") != std::string::npos &&
           l.find("\"offset\":") != std::string::npos && l.find("\"token\":\"t1\"") != std::string::npos;
  }));
}

TEST_F(SocketIOTest, ARecoveryTheServerRefusesGivesANewSessionCleanly) {
  // Sessions kept for 1 ms: gone by the time the client is back.
  StartServer({"--recovery", "1"});
  Options options;
  options.reconnection_delay = 100ms;
  Connect(options);
  TickStream stream;
  stream.Attach(*socket_);
  ASSERT_TRUE(Pump([&] { return socket_->Connected(); }));
  const std::string first_id = socket_->Id();
  socket_->Emit("stream", {10, 10});
  ASSERT_TRUE(Pump([&] { return rec_.Count("connect") == 2 && socket_->Connected(); }, 10s));
  EXPECT_FALSE(socket_->Recovered());
  EXPECT_NE(socket_->Id(), first_id);
  EXPECT_EQ(peer_->Count("recovered false"), 2);
  // The new session works, and its offsets are taken off too.
  socket_->Emit("stream", {3, 10});
  const std::size_t before = stream.ticks.size();
  ASSERT_TRUE(Pump([&] { return stream.ticks.size() >= before + 3; }));
  EXPECT_TRUE(stream.lost_args.empty()) << stream.lost_args.front();
}

TEST(SocketIORecoveryOffset, TellsOffsetsFromOtherTexts) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(milliseconds(1798000000000));  // January 2027
  // 1798000000000 in the in-memory adapter's base 64.
  std::string yeast;
  for (std::int64_t n = 1798000000000; n > 0; n /= 64)
    yeast.insert(yeast.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_"[n % 64]);
  const struct {
    std::string text;
    bool offset;
  } cases[] = {
      {yeast, true},
      {yeast + ".0", true},
      {yeast + ".1a", true},
      {"1798000000000-0", true},
      {"1798000000000-12", true},
      {"hello", false},
      {"goodbye", false},      // seven letters, a date far from now
      {"Player1", false},
      {yeast + ".", false},
      {yeast + "!", false},
      {"1000000000000-0", false},  // 2001
      {"1798000000000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRecoveryOffset(c.text, now), c.offset) << c.text;
}

TEST_F(SocketIOTest, AnAckTimeoutCallsBackWithAnErrorAndALateAckIsIgnored) {
  StartServer();
  Connect();
  struct Outcome {
    int calls = 0;
    std::optional<std::string> error;
    Arguments args;
  };
  Outcome in_time, too_late, never, gone;
  auto record = [](Outcome& o) {
    return [&o](const std::optional<std::string>& error, const Arguments& args) {
      ++o.calls;
      o.error = error;
      o.args = args;
    };
  };
  EXPECT_TRUE(socket_->EmitWithTimeout("ask", {"q"}, 2s, record(in_time)));
  EXPECT_TRUE(socket_->EmitWithTimeout("late", {600}, 200ms, record(too_late)));
  EXPECT_TRUE(socket_->EmitWithTimeout("nobody-answers", {}, 200ms, record(never)));
  ASSERT_TRUE(Pump([&] { return in_time.calls && too_late.calls && never.calls; }));
  EXPECT_EQ(in_time.error, std::nullopt);
  EXPECT_EQ(in_time.args, (Arguments{"answer", "q"}));
  EXPECT_EQ(too_late.error, "operation has timed out");
  EXPECT_EQ(never.error, "operation has timed out");
  EXPECT_TRUE(never.args.empty());
  // The late ack arrives and is ignored.
  PumpFor(700ms);
  EXPECT_TRUE(peer_->Saw(R"(event late [600,"<ack>"])"));
  EXPECT_EQ(too_late.calls, 1);
  // Leaving tells a waiting emit at once.
  EXPECT_TRUE(socket_->EmitWithTimeout("nobody-answers", {}, 5s, record(gone)));
  socket_->Disconnect();
  EXPECT_EQ(gone.calls, 1);
  EXPECT_EQ(gone.error, "socket has been disconnected");
  PumpFor(100ms);
  EXPECT_EQ(in_time.calls + too_late.calls + never.calls + gone.calls, 4);
}

// Covers both directions at once. "ask" carries a callback that the server answers; "askme" makes
// the server send "question" with an ack id, and it reports our Ack back in an "answered" event.
TEST_F(SocketIOTest, AcknowledgementsBothWays) {
  StartServer();
  Connect();
  Arguments answer;
  int answers = 0;
  socket_->Emit("ask", {"q", 2}, [&](const Arguments& a) {
    answer = a;
    ++answers;
  });
  socket_->OnEvent.Add([](Socket& s, const EventPacket& p) {
    if (p.name == "question") {
      EXPECT_GE(p.id, 0);
      EXPECT_TRUE(s.Ack(p.id, {"yes", 3}));
    }
  });
  socket_->Emit("askme");
  // Waiting for both parts matters, since the two exchanges may finish in either order.
  ASSERT_TRUE(Pump([&] { return answers == 1 && rec_.Has("event answered"); }));
  EXPECT_EQ(answer, (Arguments{"answer", "q", 2}));
  EXPECT_EQ(rec_.packets.back().args, (Arguments{"yes", 3}));
}

// The first event needs two attachments, one of them nested. The text event queued right behind it
// must not slip in between them, or the receiver would refuse it while attachments are due.
TEST_F(SocketIOTest, BinaryAttachmentsDoNotDisturbTextEvents) {
  StartServer();
  Connect();
  socket_->Emit("echo", {json::binary({0, 1, 254, 255}), "text", {{"b", json::binary({7})}}});
  socket_->Emit("echo", {"after"});
  ASSERT_TRUE(Pump([&] { return rec_.packets.size() == 2; }));
  EXPECT_EQ(rec_.packets[0].args, (Arguments{json::binary({0, 1, 254, 255}), "text", {{"b", json::binary({7})}}}));
  EXPECT_EQ(rec_.packets[1].args, (Arguments{"after"}));
  // The server's log writes a top-level buffer as hex and a nested one in Node's own JSON form.
  EXPECT_TRUE(peer_->Saw(R"(event echo ["<hex:0001feff>","text",{"b":{"type":"Buffer","data":[7]}}])"));
}

TEST_F(SocketIOTest, AnswersServerPingsAndStaysConnected) {
  // Silence of 100 + 200 = 300 ms ends the connection, so the 1000 ms below are more than three
  // such spans.
  StartServer({"--ping-interval", "100", "--ping-timeout", "200"});
  Connect();
  ASSERT_TRUE(Pump([&] { return rec_.Has("connect"); }));
  PumpFor(1000ms);  // many heartbeats, over polling and then WebSocket; a missed pong costs the connection
  EXPECT_EQ(rec_.events, std::vector<std::string>{"connect"});
  EXPECT_FALSE(peer_->SawPrefix("disconnect"));
  EXPECT_EQ(manager_->handshake()->ping_interval, 100ms);
}

// The fake server announces a ping every 150 ms with 100 ms of grace and then stays silent, so the
// client must give up after 250 ms without a ping.
TEST(SocketIOHeartbeat, MissingServerPingIsALostConnection) {
  auto peer = StartPeer("ws_peer.js");
  ASSERT_TRUE(peer);
  Options options;
  options.reconnection_delay = 50ms;
  options.transports = {"websocket"};  // the fake server has no polling
  Manager manager("ws://127.0.0.1:" + std::to_string(peer->port()) + "/fake-eio?ping=150&timeout=100", options);
  auto socket = manager.GetSocket();
  Recorder rec;
  rec.Attach(manager, *socket);
  // Taken before the loop runs, hence before the handshake, so the measured time cannot fall below
  // the 250 ms.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Pump([&] { return rec.Has("disconnect ping timeout"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // The manager reconnects first and the socket joins its namespace after that, so "reconnect 1"
  // precedes the second "connect". The list is compared at once, before the second session can
  // time out as well.
  ASSERT_TRUE(Pump([&] { return rec.Has("reconnect 1") && rec.Count("connect") == 2; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"connect", "disconnect ping timeout", "attempt 1", "reconnect 1",
                                                  "connect"}));
  // The query of the given URL is kept, and the protocol parameters are added behind it.
  EXPECT_TRUE(peer->SawPrefix("open /fake-eio/?ping=150&timeout=100&EIO=4&transport=websocket"));
}

TEST_F(SocketIOTest, TransportsAsTheServerAllowsThem) {
  // An upgrade needs websocket on both sides. With a polling-only server the client that also
  // offers websocket opens on polling and stays there, with 0 upgrades; with both allowed it moves
  // from polling to websocket once.
  struct Case {
    std::string server;                   // the server's transports
    std::vector<std::string> client;      // ours
    std::string opened_on, ends_on;
  } cases[] = {
      {"polling", {"polling", "websocket"}, "polling", "polling"},
      {"polling,websocket", {"polling", "websocket"}, "polling", "websocket"},
      {"polling,websocket", {"polling"}, "polling", "polling"},
      {"websocket", {"websocket"}, "websocket", "websocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.client[0]);
    StartServer({"--transports", c.server});
    Options options;
    options.transports = c.client;
    Manager manager(Url(), options);
    auto socket = manager.GetSocket();
    Recorder rec;
    rec.Attach(manager, *socket);
    int upgrades = 0;
    manager.OnUpgrade.Add([&] { ++upgrades; });
    ASSERT_TRUE(Pump([&] { return rec.Has("connect"); }));
    if (c.ends_on != c.opened_on) {
      // Client and server finish the upgrade at their own pace, so both are awaited.
      ASSERT_TRUE(Pump([&] { return upgrades == 1 && peer_->SawPrefix("upgrade"); }));
    }
    // Text and binary both ways, and an emit made while the upgrade may still run.
    socket->Emit("echo", {"hi", json::binary({0, 1, 255})});
    socket->Emit("echo", {"second"});
    ASSERT_TRUE(Pump([&] { return rec.packets.size() == 2; }));
    EXPECT_EQ(rec.packets[0].args, (Arguments{"hi", json::binary({0, 1, 255})}));
    EXPECT_EQ(rec.packets[1].args, Arguments{"second"});
    EXPECT_EQ(manager.TransportName(), c.ends_on);
    EXPECT_TRUE(peer_->Saw("transport " + c.opened_on));
    EXPECT_EQ(upgrades, c.ends_on != c.opened_on ? 1 : 0);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"connect", "event echo", "event echo"}));
    // Closing still has to tell the server, which takes more pumping; the peer must not be
    // replaced by the next case before that shows in its log.
    manager.Close();
    ASSERT_TRUE(Pump([&] { return peer_->Saw("disconnect client namespace disconnect"); }))
        << ::testing::PrintToString(peer_->Lines());
  }
}

TEST_F(SocketIOTest, PollingOnlyServerRefusesWebSocketClearly) {
  StartServer({"--transports", "polling"});
  Options options;
  options.transports = {"websocket"};
  // Without reconnection the first failure is final: the manager closes after a single error.
  options.reconnection = false;
  Connect(options);
  ASSERT_TRUE(Pump([&] { return manager_->State() == ManagerState::Closed; }));
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_NE(rec_.events[0].find("answered HTTP 400"), std::string::npos) << rec_.events[0];
}

// Frames frozen longer than pingInterval + pingTimeout: the server has dropped
// us. What is sent right after the freeze must not be lost: it goes out on the
// next session.
TEST_F(SocketIOTest, SendsAfterAFreezeArriveAfterTheReconnection) {
  // Both transports are tried, since a dead session shows itself differently on an open socket and
  // on a poll.
  for (std::vector<std::string> transports : {std::vector<std::string>{"websocket"}, std::vector<std::string>{"polling"}}) {
    SCOPED_TRACE(transports[0]);
    // The server's limit is 500 + 500 = 1000 ms, and the sleep below lasts 2500 ms.
    StartServer({"--ping-interval", "500", "--ping-timeout", "500"});
    Options options;
    options.transports = transports;
    options.reconnection_delay = 100ms;
    Manager manager(Url(), options);
    auto socket = manager.GetSocket();
    Recorder rec;
    rec.Attach(manager, *socket);
    ASSERT_TRUE(Pump([&] { return rec.Has("connect"); }));
    std::this_thread::sleep_for(2500ms);  // no polling at all: a frozen frame loop
    // No pump runs between the sleep and this check, so the answer cannot depend on a disconnect
    // event having been handled.
    EXPECT_FALSE(socket->Connected()) << "the heartbeat is long overdue";
    EXPECT_TRUE(socket->Emit("echo", {"after the freeze"})) << "kept for the next session";
    ASSERT_TRUE(Pump([&] { return rec.Has("event echo"); }, 10s));
    // The reason may differ between transports, so only the start is compared.
    EXPECT_EQ(rec.events[1].rfind("disconnect ", 0), 0u) << rec.events[1];
    EXPECT_EQ(rec.Count("connect"), 2);
    EXPECT_EQ(rec.packets.back().args, Arguments{"after the freeze"});
    // Exactly one: the message is neither lost with the old session nor sent again on the new one.
    EXPECT_EQ(peer_->Count(R"(event echo ["after the freeze"])"), 1);
  }
}

// The limit applies at two moments. Before the handshake the server's maxPayload is unknown, so
// 5000 bytes are accepted and refused later through the second callback; once 2000 is known, Emit
// itself returns false.
TEST_F(SocketIOTest, TooBigEmitsAreRefusedAndTold) {
  StartServer({"--max-payload", "2000"});
  Connect();
  // Set up before the emits, so that their messages are captured.
  LogCapture log;
  int acks = 0;
  std::string refused;
  // Beyond any server's default: refused at once, before connecting.
  EXPECT_FALSE(socket_->Emit("echo", {std::string(1100000, 'x')}, [&](const Arguments&) { ++acks; }));
  // Within the default but beyond this server's limit: kept, then refused when known.
  EXPECT_TRUE(socket_->Emit("echo", {std::string(5000, 'y')}, [&](const Arguments&) { ++acks; },
                            [&](const std::string& why) { refused = why; }));
  ASSERT_TRUE(Pump([&] { return !refused.empty(); }));
  EXPECT_NE(refused.find("maxPayload of 2000 bytes"), std::string::npos) << refused;
  // An attachment too big: its own size is named.
  EXPECT_FALSE(socket_->Emit("echo", {"small", json::binary(std::vector<std::uint8_t>(3000, 7))}));
  // Attachments are counted from 0 here, like the placeholder numbers on the wire.
  EXPECT_TRUE(log.ContainsSubstring("attachment 0 of the event \"echo\" (3000 bytes) exceeds the server's maxPayload of 2000"));
  // A refusal costs just the one event; the connection goes on.
  socket_->Emit("echo", {"still fine"});
  ASSERT_TRUE(Pump([&] { return rec_.Has("event echo"); }));
  // An emit that was refused never calls its acknowledgement callback.
  EXPECT_EQ(acks, 0);
  EXPECT_FALSE(peer_->SawPrefix("event echo [\"x"));
}

TEST(SocketIOTls, PollingAndUpgradeOverTls) {
  test::TestCertificates certs;
  auto peer = StartPeer("sio_peer.js", {"--tls", certs.server_cert, certs.server_key});
  ASSERT_TRUE(peer);
  std::string url = "https://localhost:" + std::to_string(peer->port()) + "/socket.io";
  // One server serves both rounds. Without the CA file its certificate is not accepted and the
  // manager closes with one error; with it, polling and the upgrade both work.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    Options options;
    options.reconnection = false;
    if (trusted) options.transport.ca_file = certs.ca_cert;
    Manager manager(url, options);
    auto socket = manager.GetSocket();
    Recorder rec;
    rec.Attach(manager, *socket);
    int upgrades = 0;
    manager.OnUpgrade.Add([&] { ++upgrades; });
    if (!trusted) {
      ASSERT_TRUE(Pump([&] { return manager.State() == ManagerState::Closed; }));
      ASSERT_EQ(rec.events.size(), 1u);
      EXPECT_NE(rec.events[0].find("unknown certificate authority"), std::string::npos) << rec.events[0];
      // The rest needs a session, which this round does not get.
      continue;
    }
    // The transport name checked below is "websocket" only after the upgrade, so connecting alone
    // is not enough to wait for.
    ASSERT_TRUE(Pump([&] { return rec.Has("connect") && upgrades == 1; }));
    socket->Emit("echo", {"secure"});
    ASSERT_TRUE(Pump([&] { return rec.Has("event echo"); }));
    EXPECT_EQ(manager.TransportName(), "websocket");
  }
}

TEST_F(SocketIOTest, ReconnectsAfterTheServerRestarts) {
  StartServer();
  Options options;
  options.reconnection_attempts = 3;
  // Long enough to start the server again before the first attempt. A shorter delay could add a
  // failed attempt and break the exact event list below.
  options.reconnection_delay = 1000ms;
  Connect(options);
  ASSERT_TRUE(Pump([&] { return rec_.Has("connect"); }));
  // Saved before the stop, because the new server must listen on the same port for the client to
  // find it.
  int port = peer_->port();
  peer_->Stop();
  ASSERT_TRUE(Pump([&] { return rec_.HasPrefix("disconnect transport"); }));
  peer_ = StartPeer("sio_peer.js", {"--port", std::to_string(port)});
  ASSERT_TRUE(peer_);
  ASSERT_TRUE(Pump([&] { return rec_.Count("connect") == 2; }, 10s));
  // The five are connect, disconnect, attempt 1, reconnect 1 and the second connect.
  ASSERT_EQ(rec_.events.size(), 5u) << ::testing::PrintToString(rec_.events);
  EXPECT_EQ(rec_.events[2], "attempt 1");
  EXPECT_EQ(rec_.events[3], "reconnect 1");
  // The socket works on the new session.
  socket_->Emit("echo", {"again"});
  ASSERT_TRUE(Pump([&] { return rec_.Has("event echo"); }));
}

TEST_F(SocketIOTest, GivesUpAfterTheLastAttempt) {
  StartServer();
  Options options;
  options.reconnection_attempts = 3;
  options.reconnection_delay = 50ms;
  Connect(options);
  ASSERT_TRUE(Pump([&] { return rec_.Has("connect"); }));
  peer_->Stop();
  ASSERT_TRUE(Pump([&] { return rec_.Has("gave up"); }));
  // Nine events: connect, disconnect, three attempts with an error each, and the final "gave up".
  ASSERT_EQ(rec_.events.size(), 9u) << ::testing::PrintToString(rec_.events);
  EXPECT_EQ(rec_.events[1].rfind("disconnect transport", 0), 0u);
  for (int i = 0; i < 3; ++i) {
    // Attempts and errors alternate from index 2 on: i = 0 reads entries 2 and 3, i = 2 reads 6
    // and 7, which leaves 8 for "gave up".
    EXPECT_EQ(rec_.events[2 + 2 * i], "attempt " + std::to_string(i + 1));
    EXPECT_EQ(rec_.events[3 + 2 * i].rfind("error cannot connect to 127.0.0.1:", 0), 0u) << rec_.events[3 + 2 * i];
  }
  EXPECT_EQ(rec_.events[8], "gave up");
  EXPECT_EQ(manager_->State(), ManagerState::Closed);
  // Four times the reconnection delay, so a further attempt would show.
  PumpFor(200ms);
  EXPECT_EQ(rec_.events.size(), 9u);
}

// The transport connects here, but the server refuses the namespace. That counts as an answer and
// not as a lost connection, so no "connect" comes and the manager closes without retrying.
TEST_F(SocketIOTest, ConnectErrorsReachTheSocketAndEndTheManager) {
  struct Case {
    std::vector<std::string> server_args;
    std::string nsp;
    std::string error;
  } cases[] = {
      {{}, "/nope", R"(error {"message":"Invalid namespace"})"},
      {{"--reject"}, "/", R"(error {"data":{"code":401},"message":"not authorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nsp);
    StartServer(c.server_args);
    Manager manager(Url());
    auto socket = manager.GetSocket(c.nsp);
    Recorder rec;
    rec.Attach(manager, *socket);
    ASSERT_TRUE(Pump([&] { return !rec.events.empty() && manager.State() == ManagerState::Closed; }));
    EXPECT_EQ(rec.events, std::vector<std::string>{c.error});
    EXPECT_FALSE(socket->Active());
    PumpFor(100ms);
    EXPECT_EQ(rec.events.size(), 1u) << "no reconnection after a refusal";
  }
}

TEST_F(SocketIOTest, DisconnectsWithoutReconnecting) {
  StartServer();
  struct Case {
    std::string how;
    std::string reason;
    std::string server_sees;
  } cases[] = {
      {"server", "io server disconnect", "disconnect server namespace disconnect"},
      {"client", "io client disconnect", "disconnect client namespace disconnect"},
      {"manager", "io client disconnect", "disconnect client namespace disconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Options options;
    // Short on purpose: a wrong reconnection would fall well inside the 100 ms pumped at the end.
    options.reconnection_delay = 20ms;
    Manager manager(Url(), options);
    auto socket = manager.GetSocket();
    Recorder rec;
    rec.Attach(manager, *socket);
    ASSERT_TRUE(Pump([&] { return rec.Has("connect"); }));
    // The server lives through all cases, and two of them look for the same log line, so a new
    // line is recognised by the count going up.
    int seen = peer_->Count(c.server_sees);
    // "kick" makes the server end the session. This too counts as a deliberate end, so the client
    // stays closed.
    if (c.how == "server") socket->Emit("kick");
    if (c.how == "client") socket->Disconnect();
    if (c.how == "manager") manager.Close();
    ASSERT_TRUE(Pump([&] { return rec.events.size() >= 2 && peer_->Count(c.server_sees) > seen; }));
    PumpFor(100ms);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"connect", "disconnect " + c.reason}));
    EXPECT_EQ(manager.State(), ManagerState::Closed);
  }
}

TEST(SocketIOFailures, BadUrlsAndRefusedConnectionsEndInSocketErrors) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"not a url", "error invalid URL \"not a url\""},
      {"ftp://127.0.0.1/x", "error unsupported scheme \"ftp\""},
      {"http://127.0.0.1:" + std::to_string(kt::test::ClosedPort()) + "/socket.io", "error cannot connect to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Options options;
    options.reconnection = false;
    Manager manager(c.url, options);
    auto socket = manager.GetSocket();
    Recorder rec;
    rec.Attach(manager, *socket);
    ASSERT_TRUE(Pump([&] { return manager.State() == ManagerState::Closed; }));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].rfind(c.error, 0), 0u) << rec.events[0];
  }
}

// "disconnect" names something the client raises itself, so Emit refuses it locally, logs why and
// leaves the connection alone.
TEST_F(SocketIOTest, ReservedEventNamesAreRefused) {
  StartServer();
  Connect();
  ASSERT_TRUE(Pump([&] { return rec_.Has("connect"); }));
  LogCapture log;
  EXPECT_FALSE(socket_->Emit("disconnect"));
  EXPECT_TRUE(log.ContainsSubstring("\"disconnect\" is a reserved event name"));
  socket_->Emit("echo", {"still here"});
  ASSERT_TRUE(Pump([&] { return rec_.Has("event echo"); }));
}

TEST_F(SocketIOTest, HandlerMayDestroyTheManager) {
  StartServer();
  Connect();
  // The manager is destroyed while its own callback is still running, so the code that raised the
  // event must not touch it after the handler returns.
  socket_->OnConnect.Add([&](Socket&) { manager_.reset(); });
  ASSERT_TRUE(Pump([&] { return !manager_; }));
  EXPECT_FALSE(socket_->Emit("echo")) << "a socket without its manager does nothing";
  // Destroying the manager still ends the session on the server's side; the reason is left open.
  ASSERT_TRUE(Pump([&] { return peer_->SawPrefix("disconnect"); }));
}

TEST_F(SocketIOTest, ADisconnectHandlerMayDestroyTheManagerHoldingTheLastReference) {
  StartServer();
  Connect();
  ASSERT_TRUE(Pump([&] { return rec_.Has("connect"); }));
  Socket* socket = socket_.get();
  socket_.reset();  // only the manager holds it now
  bool told = false;
  socket->OnDisconnect.Add([&](Socket&, const std::string&) {
    told = true;
    manager_.reset();
  });
  socket->Disconnect();
  EXPECT_TRUE(told);
  EXPECT_FALSE(manager_);
}

}  // namespace
}  // namespace kt::socketio
