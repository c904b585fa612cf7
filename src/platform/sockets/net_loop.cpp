/*
 * Holds the process-wide io_context and runs its ready handlers on the calling thread, from the
 * poll hook or a waiting loop. Each entry point goes through loop(), so the first call also
 * registers the hook.
 */
#include "platform/sockets/net_loop.h"

#include <boost/asio/executor_work_guard.hpp>

#include <memory>
#include <thread>

#include "platform/engine/frame_hooks.h"

namespace kt {
namespace {

struct Loop {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  ScopedPollHook hook{[] { NetLoop::Poll(); }};
};

Loop& loop() {
  static Loop* l = new Loop();  // lives to the end of the process; sockets may outlive statics
  return *l;
}

}  // namespace

boost::asio::io_context& NetLoop::Context() { return loop().context; }

size_t NetLoop::Poll(size_t budget) {
  auto& ctx = loop().context;
  // Asio runs nothing on a stopped context until it is restarted.
  if (ctx.stopped()) ctx.restart();
  size_t n = 0;
  while (n < budget && ctx.poll_one()) ++n;
  return n;
}

bool NetLoop::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Creates the hook first, so that RunPolls reaches Poll.
  loop();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    FrameHooks::RunPolls();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kt
