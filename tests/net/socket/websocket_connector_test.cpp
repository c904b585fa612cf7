// WebSocketConnector against the npm `ws` peer, frames driven by the engine.
#include "net/socket/websocket_connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket/connector_fixture.h"
#include "support/test_certificates.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"

namespace Network::WebSocketIO {
namespace {

using namespace std::chrono_literals;
using kt::LogCapture;
using kt::test::NodePeer;

// Counts every ping, wherever it comes from (the loop or a direct call).
class CountingConnector : public WebSocketConnector {
 public:
  // Grows together with times: entry i there is the engine time of ping i + 1.
  int pings = 0;
  // Engine seconds, not wall time, so the spacing follows the simulated frames however slow the
  // machine is.
  std::vector<double> times;
  // Records first and delegates afterwards, so a ping that the base class drops for want of a
  // socket is counted too.
  void Ping() override {
    ++pings;
    times.push_back(kt::Time::time());
    WebSocketConnector::Ping();
  }
};

class WebSocketConnectorTest : public kt::test::ConnectorTest {
 protected:
  void StartServer() {
    peer_ = StartPeer("ws_peer.js");
    ASSERT_TRUE(peer_);
  }
  std::string Port() { return std::to_string(peer_->port()); }
  // The path may carry a query, as in close?code=4000&reason=done, through which a test tells the
  // peer how to behave.
  std::string Url(const std::string& path) { return "ws://127.0.0.1:" + Port() + "/" + path; }
  // Makes a new component on its own game object, not the shared Instance, so counts start at zero
  // and the test can destroy it alone.
  CountingConnector* MakeCounting() {
    return kt::GameObject::Create("counting")->AddComponent<CountingConnector>();
  }

  std::unique_ptr<NodePeer> peer_;
};

TEST_F(WebSocketConnectorTest, DefaultsMakeTheLoopbackUrl) {
  auto* c = WebSocketConnector::Instance();
  EXPECT_EQ(c->gameObject()->name(), "Network.WebSocketIO.WebSocketConnector");
  EXPECT_EQ(c->PingCommand(), "#2");
  EXPECT_EQ(c->PingTimeOut(), 0.0f);
  EXPECT_FALSE(c->IsValid());
  c->Connect();
  ASSERT_TRUE(c->Uri());
  EXPECT_EQ(c->Uri()->ToString(), "http://127.0.0.1:3000/socket.io");
  EXPECT_EQ(c->Socket()->Url(), "http://127.0.0.1:3000/socket.io");
  // No frame has run yet, so opening has merely begun: connecting and valid, but not connected.
  EXPECT_TRUE(c->IsConnecting());
  EXPECT_TRUE(c->IsValid());
  EXPECT_FALSE(c->IsConnected());

  WebSocketConnector other("ws://h", "1");
  EXPECT_EQ(other.NameSpace(), "socket.io");
  EXPECT_EQ(other.PingCommand(), "#2");
}

TEST_F(WebSocketConnectorTest, ConnectToUrlLeavesTheAddressFieldsAlone) {
  StartServer();
  auto* c = WebSocketConnector::Instance();
  // The URL overload takes the whole address and the ping interval. The interval is stored, while
  // host, port and namespace keep their defaults, as the next checks show.
  c->Connect(Url("echo"), 5);
  EXPECT_EQ(c->Host(), "http://127.0.0.1");
  EXPECT_EQ(c->Port(), "3000");
  EXPECT_EQ(c->NameSpace(), "socket.io");
  EXPECT_EQ(c->PingTimeOut(), 5.0f);
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
  EXPECT_FALSE(c->IsConnecting());
  EXPECT_TRUE(StepUntil([&] { return peer_->Saw("open /echo"); })) << "the peer prints it after the upgrade";
}

TEST_F(WebSocketConnectorTest, RelaysTheSocketsEvents) {
  StartServer();
  auto* c = WebSocketConnector::Instance();
  std::vector<std::string> seen;
  // Remembers the socket handed to the open handler, to prove that it is the same object the
  // connector exposes.
  WebSocketConnector::WebSocketPtr opened;
  c->OnOpen.Add([&](const WebSocketConnector::WebSocketPtr& ws) {
    opened = ws;
    seen.push_back("open");
  });
  c->OnMessageResponse.Add([&](const auto&, const std::string& m) { seen.push_back("message " + m); });
  c->OnBinaryResponse.Add([&](const auto&, const std::vector<std::uint8_t>& d) {
    seen.push_back("binary " + std::to_string(d.size()));
  });
  c->OnClosed.Add([&](const auto&, std::uint16_t code, const std::string& m) {
    seen.push_back("closed " + std::to_string(code) + " " + m);
  });
  c->OnError.Add([&](const auto&, const kt::WebSocketError& e) { seen.push_back("error " + e.message); });
  c->Connect("ws://127.0.0.1", Port(), "echo", 0);
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
  EXPECT_EQ(opened, c->Socket());
  WebSocketRequest request;
  request.PutString("hi");
  c->Send(&request);
  const std::uint8_t bytes[] = {1, 2, 3};
  // Goes through the socket directly, since the request class carries text. The echo must come
  // back through the binary signal, with its three bytes counted.
  c->Socket()->SendBinary(bytes);
  ASSERT_TRUE(StepUntil([&] { return seen.size() >= 3; }));
  // Codes from 4000 to 4999 are open to applications, so 4001 cannot be mistaken for a close that
  // the library made itself.
  c->Disconnect(4001, "bye");
  // Both ends are awaited: the fourth local notice and the peer's own record that the code and
  // reason reached it.
  ASSERT_TRUE(StepUntil([&] { return seen.size() >= 4 && peer_->Saw("close 4001 bye"); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "message hi", "binary 3", "closed 4001 bye"}));
  EXPECT_TRUE(c->IsValid()) << "a closed socket is kept";
  EXPECT_FALSE(c->IsConnected());
}

TEST_F(WebSocketConnectorTest, SilentServerEndsWithAnErrorAfterTheIdleTimeout) {
  StartServer();
  auto* c = WebSocketConnector::Instance();
  std::vector<std::string> seen;
  c->OnOpen.Add([&](const auto&) { seen.push_back("open"); });
  c->OnError.Add([&](const auto&, const kt::WebSocketError&) { seen.push_back("error"); });
  c->OnClosed.Add([&](const auto&, std::uint16_t code, const std::string&) { seen.push_back("closed " + std::to_string(code)); });
  EXPECT_EQ(c->m_idleTimeout, 30.0f) << "on by default";
  // Changed before Connect so that the new socket is opened with it. Half a second also keeps the
  // test well inside StepUntil's five-second limit.
  c->m_idleTimeout = 0.5f;
  c->Connect(Url("mute"), 1);  // the text ping loop alone would never notice
  ASSERT_TRUE(StepUntil([&] { return seen.size() == 3; }));
  // Code 1006 stands for a connection that ended without a close frame. The error comes before it,
  // so a handler knows the cause by the time the close is reported.
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "error", "closed 1006"}));
  EXPECT_FALSE(c->IsConnected());
}

TEST_F(WebSocketConnectorTest, CaFileSettingTrustsTheServer) {
  kt::test::TestCertificates certs;
  peer_ = StartPeer("ws_peer.js", {"--tls", certs.server_cert, certs.server_key});
  ASSERT_TRUE(peer_);
  auto* c = WebSocketConnector::Instance();
  // Has to be in place before Connect, which copies it into the options of the socket it creates.
  // The next check reads it there.
  c->m_caFile = certs.ca_cert;
  c->Connect("wss://localhost:" + Port() + "/echo", 0);
  EXPECT_EQ(c->Socket()->options().ca_file, certs.ca_cert);
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
}

TEST_F(WebSocketConnectorTest, SendIsRefusedInTheWrongState) {
  StartServer();
  auto* c = WebSocketConnector::Instance();
  WebSocketRequest request;
  request.PutString("payload");
  // Starts before the first refused call and lives to the end, so the final count covers the whole
  // test.
  LogCapture log;

  c->Send(&request);  // no socket yet: silently nothing
  c->Disconnect();    // nor does this
  EXPECT_TRUE(log.Lines().empty());

  c->Connect(Url("close?code=4000&reason=done"), 0);
  // No frame has run since Connect, so the socket is still opening and the request is refused with
  // a warning.
  c->Send(&request);
  EXPECT_TRUE(log.Contains("WebSocketConnector: Can't send any request during connnecting..."));
  // The server closes right after opening.
  ASSERT_TRUE(StepUntil([&] { return c->IsValid() && !c->IsConnecting() && !c->IsConnected(); }));
  // The closed socket is still held, so this refusal is logged, unlike the silent one before any
  // Connect.
  c->Send(&request);
  EXPECT_TRUE(log.Contains("WebSocketConnector: Can't send any request when not connected..."));

  c->Connect(Url("echo"), 0);
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
  c->Send(nullptr);
  EXPECT_TRUE(log.Contains("WebSocketConnector: Can't send any request when the request are null"));
  c->Send(&request);
  ASSERT_TRUE(StepUntil([&] { return peer_->Saw("text payload"); }));
  // Three refusals make three lines: while connecting, after the close and for the null request.
  // The accepted send and the two early calls add none.
  EXPECT_EQ(log.Lines().size(), 3u);
}

TEST_F(WebSocketConnectorTest, AnErrorWhileOpeningEndsTheConnectingState) {
  auto* c = WebSocketConnector::Instance();
  std::string error;
  c->OnError.Add([&](const auto&, const kt::WebSocketError& e) { error = e.message; });
  c->Connect("ws://127.0.0.1:" + std::to_string(kt::test::ClosedPort()) + "/x", 0);
  EXPECT_TRUE(c->IsConnecting());
  ASSERT_TRUE(StepUntil([&] { return !error.empty(); }));
  EXPECT_FALSE(c->IsConnecting());
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:"), std::string::npos) << error;
  LogCapture log;
  WebSocketRequest request;
  c->Send(&request);
  EXPECT_TRUE(log.Contains("WebSocketConnector: Can't send any request when not connected..."));
}

TEST_F(WebSocketConnectorTest, PingLoopRunsOnlyWithAnOpenHandlerAndAPositiveInterval) {
  StartServer();
  struct Case {
    // Whether a handler is added to OnOpen. The ping loop depends on that as well as on the
    // interval.
    bool open_handler;
    float interval;
    bool pings;
  } cases[] = {{true, 0.1f, true}, {false, 0.1f, false}, {true, 0.0f, false}, {true, -1.0f, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.open_handler) + " " + std::to_string(k.interval));
    // A new connector for each case gives counters at zero and no handlers left over from the case
    // before.
    auto* c = MakeCounting();
    if (k.open_handler) c->OnOpen.Add([](const auto&) {});
    c->Connect(Url("echo"), k.interval);
    ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
    // StepUntil tests its condition before it steps, so no frame has passed since the connection
    // was seen, and this is the time of the first ping.
    double opened_at = kt::Time::time();
    // With an interval of 0.1 s, pings fall at 0, 0.1, 0.2 and 0.3 s, which makes four. The next
    // is due at 0.4 s, safely past the 0.35 s stepped.
    kt::Engine::StepSeconds(0.35);
    if (k.pings) {
      // At once, then every 0.1 s of engine time.
      ASSERT_EQ(c->pings, 4);
      EXPECT_NEAR(c->times[0], opened_at, 1e-9);
      // Three intervals lie between the first and the fourth ping. The tolerance of 0.02 s covers
      // one frame of 1/60 s.
      EXPECT_NEAR(c->times[3] - c->times[0], 0.3, 0.02);
      int before = peer_->Count("text #2");
      // The pings were sent in simulated time, but the peer is a separate process, so its output
      // needs real time to arrive.
      ASSERT_TRUE(StepUntil([&] { return peer_->Count("text #2") >= 4; })) << before;
    } else {
      EXPECT_EQ(c->pings, 0);
    }
    kt::Destroy(c->gameObject());
    // One more frame follows the destruction before the next case makes its own connector.
    kt::Engine::Step(1.0 / 60.0);
  }
}

TEST_F(WebSocketConnectorTest, PingLoopStopsWhenTheSocketCloses) {
  StartServer();
  auto* c = MakeCounting();
  c->OnOpen.Add([](const auto&) {});
  c->Connect(Url("echo"), 0.1f);
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
  c->Disconnect();
  // Waits for the closed state and for the end of the repeating call, so that the count taken next
  // is final.
  ASSERT_TRUE(StepUntil([&] { return !c->IsConnected() && !c->IsInvoking("Ping"); }));
  int pings = c->pings;
  // Five more pings would fit into this half second if the loop were still running.
  kt::Engine::StepSeconds(0.5);
  EXPECT_EQ(c->pings, pings);
}

TEST_F(WebSocketConnectorTest, SettingPingTimeOutRestartsTheLoopAfterOneSecond) {
  auto* c = MakeCounting();  // no socket: Ping runs and does nothing
  double start = kt::Time::time();
  c->SetPingTimeOut(0.5f);
  // The first ping waits one second and the others follow every 0.5 s: 1.0, 1.5 and 2.0 s. The
  // next would come at 2.5 s, so 2.05 s sees exactly three.
  kt::Engine::StepSeconds(2.05, 0.01);
  ASSERT_EQ(c->pings, 3);
  // A ping can fire up to one 0.01 s step late, hence a tolerance slightly above that.
  EXPECT_NEAR(c->times[0] - start, 1.0, 0.011);
  EXPECT_NEAR(c->times[1] - start, 1.5, 0.011);
  EXPECT_NEAR(c->times[2] - start, 2.0, 0.011);
  // A zero interval must also cancel the loop that is already running, which would otherwise add
  // pings during the next two seconds.
  c->SetPingTimeOut(0);
  kt::Engine::StepSeconds(2.0, 0.01);
  EXPECT_EQ(c->pings, 3) << "no loop for a zero interval";
}

TEST_F(WebSocketConnectorTest, EmptyPingCommandLogsAWarning) {
  StartServer();
  auto* c = WebSocketConnector::Instance();
  c->SetPingCommand("");
  LogCapture log;
  c->Ping();  // no socket: nothing
  EXPECT_TRUE(log.Lines().empty());
  c->Connect(Url("echo"), 0);
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
  c->Ping();
  c->Ping();
  // Two calls on an open socket give two entries, so the warning is repeated and not limited to
  // the first time.
  EXPECT_EQ(log.Count("Invalid Ping command WebSocketConnector"), 2);
}

TEST_F(WebSocketConnectorTest, ConnectAgainClosesAndDetachesTheEarlierSocket) {
  StartServer();
  auto* c = WebSocketConnector::Instance();
  int opens = 0, closes = 0;
  c->OnOpen.Add([&](const auto&) { ++opens; });
  c->OnClosed.Add([&](const auto&, std::uint16_t, const std::string&) { ++closes; });
  c->Connect(Url("echo"), 0);
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
  auto first = c->Socket();
  c->Connect(Url("echo?second"), 0);
  // The peer prints the code, a space and then the reason, so the trailing space belongs to the
  // text searched for.
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected() && peer_->Saw("close 1000 "); }));
  // Gives a wrongly relayed close some real time to arrive before the zero count is checked.
  StepFor(50ms);
  EXPECT_NE(c->Socket(), first);
  EXPECT_EQ(first->State(), kt::WebSocketState::Closed);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(closes, 0) << "the earlier socket's close is not relayed";
}

TEST_F(WebSocketConnectorTest, DestroyingTheConnectorClosesItsSocket) {
  StartServer();
  auto* c = WebSocketConnector::Instance();
  // Turns any close notice into a test failure. Nothing here closes the socket before the game
  // object is destroyed.
  c->OnClosed.Add([](const auto&, std::uint16_t, const std::string&) { ADD_FAILURE() << "raised after destruction"; });
  c->Connect(Url("echo"), 0);
  ASSERT_TRUE(StepUntil([&] { return c->IsConnected(); }));
  kt::Destroy(c->gameObject());
  ASSERT_TRUE(StepUntil([&] { return peer_->Saw("close 1000 "); }));
}

TEST(WebSocketRequest, TheLastOfPutStringAndAppendDecides) {
  struct Case {
    std::function<void(WebSocketRequest&)> build;
    std::string data;
  } cases[] = {
      {[](WebSocketRequest&) {}, ""},
      {[](WebSocketRequest& r) { r.PutString("text"); }, "text"},
      {[](WebSocketRequest& r) { r.PutString("text").Append("k", 1); }, R"({"k":1})"},
      {[](WebSocketRequest& r) { r.Append("k", 1).PutString("text"); }, "text"},
      {[](WebSocketRequest& r) { r.Append("b", "x").Append("a", {1, 2}).Append("b", nullptr); }, R"({"a":[1,2],"b":null})"},
  };
  // The two ways of filling a request replace each other, so text followed by Append("k", 1)
  // leaves {"k":1}. Within the JSON form a repeated key takes its last value, and keys come out
  // sorted: b, a, b gives a, then b as null.
  for (const auto& c : cases) {
    WebSocketRequest r;
    c.build(r);
    EXPECT_EQ(r.GetData(), c.data);
  }
  WebSocketRequest r;
  r.Append("k", 1).PutString("t");
  // PutString drops the JSON built before it instead of merely hiding it.
  EXPECT_FALSE(r.JsonData());
  EXPECT_EQ(r.StringData(), "t");
}

}  // namespace
}  // namespace Network::WebSocketIO
