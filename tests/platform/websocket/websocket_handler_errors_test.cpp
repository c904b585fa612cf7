// A game's WebSocket handler that throws, driven by real frames against the
// npm `ws` peer: logged where it was raised, the frame and the socket go on.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/engine/engine.h"
#include "platform/engine/log.h"
#include "platform/websocket/websocket.h"
#include "support/engine_fixture.h"
#include "support/socket_peer.h"

namespace kt {
namespace {

class WebSocketHandlerErrors : public test::EngineTest {};

TEST_F(WebSocketHandlerErrors, ThrowingHandlersAreLoggedAndTheSocketReadsOn) {
  std::string error;
  auto peer = test::NodePeer::Start(test::SocketPeersDir(), "ws_peer.js", {}, &error);
  ASSERT_TRUE(peer) << error;
  LogCapture log;
  WebSocket ws("ws://127.0.0.1:" + std::to_string(peer->port()) + "/echo");
  std::vector<std::string> got;
  ws.OnOpen.Add([](WebSocket&) { throw std::runtime_error("OnOpen failed"); });
  ws.OnOpen.Add([](WebSocket& s) { s.Send("one"); });
  ws.OnMessage.Add([&](WebSocket& s, const std::string& text) {
    got.push_back(text);
    if (text == "one") {
      s.Send("two");
      throw 5;
    }
  });
  ws.Open();
  for (int i = 0; i < 1000 && got.size() < 2; ++i) {
    ASSERT_NO_THROW(Engine::Step(1.0 / 60.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(ws.IsOpen());
  EXPECT_EQ(log.Count("std::runtime_error: OnOpen failed"), 1);
  EXPECT_EQ(log.Count("unknown exception in a WebSocket event handler"), 1);
}

}  // namespace
}  // namespace kt
