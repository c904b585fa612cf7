// The one asio io_context of the process, polled from the frame loop.
//
// Every socket of the shell (game-server clients, WebSocket, Socket.IO, loopback
// test servers) is created on this context. Handlers therefore run on the main
// thread inside NetLoop::Poll, which the frame loop calls once per frame through
// a poll hook; nothing here starts a thread. A work guard keeps the context from
// stopping when it runs out of work, so a connect issued later is not stalled.
#pragma once

#include <utility>  // must precede asio with g++ 12 in C++20 (std::exchange)

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#pragma GCC visibility push(default)

namespace kt {

class NetLoop {
 public:
  static boost::asio::io_context& Context();
  // Runs ready handlers, at most `budget` of them, so a flood cannot hold a frame.
  static size_t Poll(size_t budget = 10000);
  // For tools and tests without a frame loop: poll (and run the frame hooks) until
  // `done` or the deadline; returns whether `done` became true.
  static bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
};

}  // namespace kt
#pragma GCC visibility pop
