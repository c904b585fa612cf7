// SocketIOConnector against the npm `socket.io` peer, frames driven by the engine.
#include "net/socket/socketio_connector.h"

#include <gtest/gtest.h>

#include "net/socket/connector_fixture.h"
#include "platform/engine/game_object.h"
#include "support/test_certificates.h"

namespace Network::SocketIO {
namespace {

using namespace std::chrono_literals;
using kt::test::NodePeer;
using nlohmann::json;

// The connector's four notifications as short texts.
struct Seen {
  // Holds notifications of all four kinds in arrival order, so its indices do not line up with the
  // two lists below.
  std::vector<std::string> events;
  // Grows together with ids, one entry for each server event: parameters[i] and ids[i] describe
  // the same event.
  std::vector<std::vector<json>> parameters;
  std::vector<std::int64_t> ids;
  // Taken from the latest connection notice, whether it reported success or failure. The shared
  // pointer also keeps that socket alive after the connector has replaced it.
  SocketIOConnector::SocketPtr socket;

  // The four handlers capture this object by pointer, so a Seen must neither move nor die while
  // the connector can still raise notifications.
  void Attach(SocketIOConnector& c) {
    c.OnConnection.Add([this](bool ok, const SocketIOConnector::SocketPtr& s, const std::string& error) {
      socket = s;
      // The bracketed part makes a failure carry its reason in the text: "connection false [gave
      // up ...]" does not compare equal to a success.
      events.push_back(std::string("connection ") + (ok ? "true" : "false") + " [" + error + "]");
    });
    c.OnDisconnect.Add([this](bool me, const SocketIOConnector::SocketPtr&, const std::string& reason) {
      events.push_back(std::string("disconnect ") + (me ? "true" : "false") + " [" + reason + "]");
    });
    c.OnError.Add([this](bool me, const SocketIOConnector::SocketPtr&, const std::string& reason) {
      events.push_back(std::string("error ") + (me ? "true" : "false") + " [" + reason + "]");
    });
    c.OnExtensionResponse.Add([this](const std::string& cmd, const std::vector<json>& params, std::int64_t id) {
      events.push_back("event " + cmd);
      parameters.push_back(params);
      ids.push_back(id);
    });
  }
  // Compares whole texts, not prefixes, so a notice with another flag or another reason is not
  // counted.
  int Count(std::string_view e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
};

class SocketIOConnectorTest : public kt::test::ConnectorTest {
 protected:
  // Returns void because a fatal gtest assertion needs that. The port is known only once the peer
  // has started, so this comes before any use of peer_->port().
  void StartServer(std::vector<std::string> args = {}) {
    peer_ = StartPeer("sio_peer.js", std::move(args));
    ASSERT_TRUE(peer_);
  }
  // Needs a running peer, as it reads the port from peer_. Handlers are attached before Connect so
  // that even a notice raised during the call would be recorded.
  SocketIOConnector* ConnectToPeer() {
    auto* c = SocketIOConnector::Instance();
    seen_.Attach(*c);
    c->Connect("http://127.0.0.1", std::to_string(peer_->port()));
    return c;
  }

  std::unique_ptr<NodePeer> peer_;
  Seen seen_;
};

TEST_F(SocketIOConnectorTest, DefaultsMakeTheLoopbackUrlAndTheReconnectionPolicy) {
  auto* c = SocketIOConnector::Instance();
  EXPECT_FALSE(c->IsValid());
  c->Connect();
  // No frame has run since Connect, so the address, the options and the manager must all have been
  // filled in by the call itself.
  ASSERT_TRUE(c->Uri());
  EXPECT_EQ(c->Uri()->ToString(), "http://127.0.0.1:3000/socket.io");
  EXPECT_EQ(c->SocketManager()->Url(), "http://127.0.0.1:3000/socket.io");
  // The client's defaults: long-polling first, then the upgrade.
  EXPECT_EQ(c->SocketManager()->EngineUrl(), "http://127.0.0.1:3000/socket.io/?EIO=4&transport=polling");
  ASSERT_TRUE(c->SocketOptions());
  EXPECT_EQ(c->SocketOptions()->reconnection_attempts, 3);
  EXPECT_EQ(c->SocketOptions()->reconnection_delay, 1000ms);
  EXPECT_TRUE(c->SocketOptions()->auto_connect);
  EXPECT_EQ(c->SocketOptions()->transports, (std::vector<std::string>{"polling", "websocket"}));
  EXPECT_EQ(c->SocketOptions()->transport.ca_file, "");
  EXPECT_TRUE(c->IsValid());
  // The path part socket.io belongs to the endpoint's address. The Socket.IO namespace that the
  // socket joins is a separate thing and stays the root one.
  EXPECT_EQ(c->Socket()->Namespace(), "/");

  SocketIOConnector other("http://h", "1");
  EXPECT_EQ(other.NameSpace(), "socket.io");
}

TEST_F(SocketIOConnectorTest, SendsEventsAndRelaysTheServers) {
  StartServer();
  auto* c = SocketIOConnector::Instance();
  SocketIORequest early("echo");
  c->Send(&early);  // no manager yet: nothing
  c->Disconnect();  // nor this
  // Attached after the two early calls, so the recorded list starts with the real connection.
  seen_.Attach(*c);
  c->Connect("http://127.0.0.1", std::to_string(peer_->port()));
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("connection true []") == 1; }));
  EXPECT_EQ(seen_.socket, c->Socket());

  SocketIORequest withArgs("echo");
  withArgs.Append("a").Append(2).Append(json{{"k", true}});
  c->Send(&withArgs);
  SocketIORequest noArgs("echo");
  c->Send(&noArgs);
  // A null request must be ignored: the exact event list checked below has no room for a fourth
  // answer.
  c->Send(nullptr);
  SocketIORequest askme("askme");
  c->Send(&askme);
  // Two echoes and one question make three entries. The connection notice adds nothing to
  // parameters, so this count is about server events alone.
  ASSERT_TRUE(StepUntil([&] { return seen_.parameters.size() == 3; }));
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"connection true []", "event echo", "event echo", "event question"}));
  EXPECT_EQ(seen_.parameters[0], (std::vector<json>{"a", 2, {{"k", true}}}));
  EXPECT_TRUE(seen_.parameters[1].empty());
  // An id of -1 marks an event for which the server wants no acknowledgement. Ids that can be
  // acknowledged start at 0, as the question's shows.
  EXPECT_EQ(seen_.ids[0], -1);
  EXPECT_GE(seen_.ids[2], 0) << "the server asked for an ack";
  EXPECT_TRUE(peer_->Saw("event echo []"));
}

TEST_F(SocketIOConnectorTest, ErrorReasonIsTheTextOfEveryNonNullArgument) {
  StartServer({"--reject"});
  auto* c = ConnectToPeer();
  ASSERT_TRUE(StepUntil([&] { return !seen_.events.empty(); }));
  // The server's error object arrives as one argument and is written as compact JSON. The default
  // json type sorts its keys, so data precedes message whatever order the peer used.
  EXPECT_EQ(seen_.events, std::vector<std::string>{R"(error true [{"data":{"code":401},"message":"not authorized"}])"});

  // The client raises what its protocol gives; any list of values is joined.
  struct Case {
    kt::socketio::Arguments args;
    std::string reason;
  } cases[] = {
      {{5, nullptr, "text"}, "5text"},
      {{}, ""},
      {{nullptr}, ""},
      {{"a", 2.5, true, json::array({1})}, "a2.5true[1]"},
  };
  // Arguments are joined without a separator: 5, null and "text" give "5", nothing and "text", so
  // 5text. Strings lose their quotes, while an array keeps its JSON form, [1].
  for (const auto& k : cases) {
    seen_.events.clear();
    // Raising the socket's own signal runs the connector's relay within the call, so the result
    // can be checked without stepping frames.
    c->Socket()->OnError.Raise(*c->Socket(), k.args);
    EXPECT_EQ(seen_.events, std::vector<std::string>{"error true [" + k.reason + "]"});
  }
}

TEST_F(SocketIOConnectorTest, ReconnectsAfterTheServerRestarts) {
  StartServer();
  auto* c = ConnectToPeer();
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("connection true []") == 1; }));
  // Read before the peer stops, because the replacement must listen on the same port: the client
  // retries the address it already has.
  int port = peer_->port();
  peer_->Stop();
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("disconnect true []") == 1; }));
  peer_ = StartPeer("sio_peer.js", {"--port", std::to_string(port)});
  ASSERT_TRUE(peer_);
  // The policy's first attempt comes one second after the loss.
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("connection true []") == 2; }, 8s));
  // An echo over the new connection shows that the handlers attached before the loss still serve
  // after it, without a second Attach or Connect.
  SocketIORequest again("echo");
  again.Append("again");
  c->Send(&again);
  ASSERT_TRUE(StepUntil([&] { return seen_.parameters.size() == 1; }));
  EXPECT_EQ(seen_.parameters[0], std::vector<json>{"again"});
}

TEST_F(SocketIOConnectorTest, WorksWithAPollingOnlyServer) {
  // The client still offers its default pair of transports. With a server that speaks polling
  // alone there is no upgrade, and the connection has to stay usable without one.
  StartServer({"--transports", "polling"});
  auto* c = ConnectToPeer();
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("connection true []") == 1; }));
  SocketIORequest hello("echo");
  hello.Append("over polling");
  c->Send(&hello);
  ASSERT_TRUE(StepUntil([&] { return seen_.parameters.size() == 1; }));
  EXPECT_EQ(seen_.parameters[0], std::vector<json>{"over polling"});
  EXPECT_TRUE(peer_->Saw("transport polling"));
}

TEST_F(SocketIOConnectorTest, TellsTheGameWhenItGivesUp) {
  StartServer();
  auto* c = ConnectToPeer();
  // Besides proving the connection, this wait leaves at least one entry in the list, which the
  // later look at events.back() relies on.
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("connection true []") == 1; }));
  peer_->Stop();
  // Three attempts one second apart, then the notice.
  ASSERT_TRUE(StepUntil([&] { return seen_.events.back().rfind("connection false", 0) == 0; }, 10s));
  EXPECT_EQ(seen_.events.back(), "connection false [gave up reconnecting to " + c->SocketManager()->Url() +
                                     " after 3 attempts]");
  // The loss is told once. The three failed attempts that follow add no disconnect notices of
  // their own.
  EXPECT_EQ(seen_.Count("disconnect true []"), 1);
}

TEST_F(SocketIOConnectorTest, CaFileSettingReachesTheTransport) {
  kt::test::TestCertificates certs;
  StartServer({"--tls", certs.server_cert, certs.server_key});
  auto* c = SocketIOConnector::Instance();
  seen_.Attach(*c);
  // Set before Connect, because the transport's options are made for the connection which that
  // call opens.
  c->m_caFile = certs.ca_cert;
  c->Connect("https://localhost", std::to_string(peer_->port()));
  // Stops at the first notice of any kind, so a refused certificate shows up as a wrong text in
  // the next check and not as a bare timeout.
  ASSERT_TRUE(StepUntil([&] { return !seen_.events.empty(); }));
  EXPECT_EQ(seen_.events[0], "connection true []");
}

TEST_F(SocketIOConnectorTest, ConnectAgainClosesTheEarlierManager) {
  StartServer();
  auto* c = ConnectToPeer();
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("connection true []") == 1; }));
  // Kept for comparing addresses and not to be dereferenced after the second Connect, which
  // replaces the manager it points to.
  auto* first = c->SocketManager();
  // Shared ownership lets the test ask the old socket for its state after the connector has
  // dropped it.
  auto firstSocket = c->Socket();
  c->Connect("http://127.0.0.1", std::to_string(peer_->port()));
  EXPECT_NE(c->SocketManager(), first);
  // The new connection and the old one's farewell travel separately and may finish in either
  // order, so both are awaited together.
  ASSERT_TRUE(StepUntil([&] {
    return seen_.Count("connection true []") == 2 && peer_->Saw("disconnect client namespace disconnect");
  }));
  EXPECT_EQ(seen_.Count("disconnect true []"), 0) << "the earlier socket is detached";
  EXPECT_FALSE(firstSocket->Connected());
  EXPECT_EQ(peer_->Count("disconnect client namespace disconnect"), 1);
}

TEST_F(SocketIOConnectorTest, DisconnectLeavesWithoutReconnecting) {
  StartServer();
  auto* c = ConnectToPeer();
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("connection true []") == 1; }));
  c->Disconnect();
  ASSERT_TRUE(StepUntil([&] { return peer_->Saw("disconnect client namespace disconnect"); }));
  StepFor(1300ms);  // past the first reconnection delay
  // The default policy would retry after 1000 ms. With 1300 ms of frames gone by, a retry would
  // have had time to start, so an unchanged list means that none was scheduled.
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"connection true []", "disconnect true []"}));
  // Disconnecting keeps the manager: validity says that a connection was set up, not that it is
  // open.
  EXPECT_TRUE(c->IsValid());
}

TEST_F(SocketIOConnectorTest, DestroyingTheConnectorLeavesTheServer) {
  StartServer();
  auto* c = ConnectToPeer();
  ASSERT_TRUE(StepUntil([&] { return seen_.Count("connection true []") == 1; }));
  // Destroying the owning game object must send the namespace disconnect by itself, since nobody
  // calls Disconnect here.
  kt::Destroy(c->gameObject());
  ASSERT_TRUE(StepUntil([&] { return peer_->Saw("disconnect client namespace disconnect"); }));
  // The server learns of the departure but the game does not: the handlers are silent once their
  // connector is gone.
  EXPECT_EQ(seen_.Count("disconnect true []"), 0);
}

TEST(SocketIORequest, SharesTheListItWasGiven) {
  auto list = std::make_shared<std::vector<json>>(std::vector<json>{1});
  SocketIORequest r("cmd", list);
  // Writes into the caller's vector, not into a copy, so the list outside grows from one element
  // to two.
  r.Append("two");
  EXPECT_EQ(*list, (std::vector<json>{1, "two"}));
  list->push_back(3);
  // Taken after both sides have added to the list, so it holds 1, "two" and 3. The element added
  // to this result below must not flow back.
  auto params = r.GetParameters();
  EXPECT_EQ(params, (std::vector<json>{1, "two", 3}));
  params.push_back("copy");
  EXPECT_EQ(list->size(), 3u) << "GetParameters gives a new array";

  // A null list counts as no parameters, so reading them gives an empty array.
  SocketIORequest fromNull("cmd", nullptr);
  EXPECT_TRUE(fromNull.GetParameters().empty());
  EXPECT_EQ(fromNull.GetCommand(), "cmd");
  SocketIORequest empty;
  EXPECT_EQ(empty.GetCommand(), "");
  EXPECT_TRUE(empty.GetParameters().empty());
}

}  // namespace
}  // namespace Network::SocketIO
