// Shared by the connector tests: a fresh engine per test, frames driven by the
// manual driver while real network time passes, and the npm peers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/engine/engine.h"
#include "support/engine_fixture.h"
#include "support/socket_peer.h"

namespace kt::test {

class ConnectorTest : public EngineTest {
 protected:
  // Frames of 1/60 s until `done` or the real-time deadline.
  static bool StepUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Engine::Step(1.0 / 60.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Frames for a while of real time, whatever happens.
  static void StepFor(std::chrono::milliseconds time) { StepUntil([] { return false; }, time); }

  std::unique_ptr<NodePeer> StartPeer(const std::string& script, std::vector<std::string> args = {}) {
    std::string error;
    auto peer = NodePeer::Start(SocketPeersDir(), script, args, &error);
    EXPECT_TRUE(peer) << error;
    return peer;
  }
};

}  // namespace kt::test
