// The official 2X web client (npm sfs2x-api, run by peer/sfs2x_peer.js) against
// our loopback server: what it writes must be read, what it asks must be
// answered, and our client's error texts must be the ones it shows.
#include <gtest/gtest.h>

#include "platform/sfs2x/client.h"
#include "testing/sfs2x/loopback_server.h"
#include "platform/sockets/net_loop.h"
#include "support/socket_peer.h"

namespace kt::sfs2x {
namespace {

using namespace std::chrono_literals;

std::string PeerDir() { return std::string(KT_SOURCE_DIR) + "/tests/platform/sfs2x/peer"; }

// Runs the official client with `args` until it prints "done" (or fails).
std::unique_ptr<test::NodePeer> RunOfficialClient(LoopbackServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", std::to_string(server.WebSocketPort())});
  std::string error;
  auto peer = test::NodePeer::Start(PeerDir(), "sfs2x_peer.js", args, &error);
  EXPECT_TRUE(peer) << error;
  if (!peer) return peer;
  EXPECT_TRUE(NetLoop::PumpUntil([&] { return peer->Saw("done") || peer->SawPrefix("error") || peer->SawPrefix("lost"); },
                                 10s));
  std::string seen;
  for (auto& line : peer->Lines()) seen += "\n  " + line;
  EXPECT_TRUE(peer->Saw("done")) << "the official client printed:" << seen;
  return peer;
}

TEST(Sfs2xOfficialClient, ItsEmptyKeyIsReadAndEchoedBack) {
  LoopbackServer server;
  server.StartWebSocket();
  auto peer = RunOfficialClient(server, {"--user", "web", "--empty-key"});
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->Saw("echo 12000100000400000001 1")) << "the same bytes came back";
  auto* request = server.LastReceived(1, 13);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->params->GetDataObject("p")->GetInt(""), 1);
  EXPECT_EQ(server.LoggedInCount(), 1u) << "the client was not dropped";
}

TEST(Sfs2xOfficialClient, ItsLagMonitorGetsAnAnswer) {
  LoopbackServer server;
  server.StartWebSocket();
  auto peer = RunOfficialClient(server, {"--user", "web", "--lag"});
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->SawPrefix("lag "));
  EXPECT_TRUE(server.LastReceived(0, 29));
}

TEST(Sfs2xOfficialClient, ErrorTextsAreTheOfficialClients) {
  // Each room refuses its joins with one code; the room's name is the argument.
  const std::int16_t codes[] = {19, 20, 21, 22, 23, 32, 33, 34, 35};
  LoopbackConfig config;
  config.rooms.clear();
  std::vector<std::string> args = {"--user", "web"};
  for (auto code : codes) {
    std::string name = "R" + std::to_string(code);
    config.rooms.push_back(LoopbackRoom{.name = name, .refuse_code = code});
    args.insert(args.end(), {"--join", name});
  }
  LoopbackServer server(config);
  server.StartWebSocket();
  auto peer = RunOfficialClient(server, args);
  ASSERT_TRUE(peer);
  std::string seen;
  for (auto& line : peer->Lines()) seen += "\n  " + line;
  for (auto code : codes) {
    std::string line = "joinError " + std::to_string(code) + " " + ErrorMessage(code, {"R" + std::to_string(code)});
    EXPECT_TRUE(peer->Saw(line)) << line << "\nthe official client printed:" << seen;
  }
}

}  // namespace
}  // namespace kt::sfs2x
