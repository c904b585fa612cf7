// One TCP connection of a game-server client, on the net loop: connect within
// a deadline (a name is resolved, an IP literal with or without brackets is
// taken as it is), a read loop, writes gathered into one system call, close.
// The client keeps its framing and its protocol; it hears of the connection
// through Handlers, all called on the net loop.
//
// Rules:
//  - `connected` runs once the socket is open (no_delay set); reading starts
//    after it returns. `received` gets each chunk as it arrives; `failed` the
//    first error of the connect, a read (end of stream included) or a write;
//    `expired` the deadline (connect's, or one set later by SetDeadline).
//  - After Close(), and after `failed`, no handler runs again. A handler may
//    Close the link or destroy the client that holds it.
//  - Send() queues; everything queued while a write is out goes in the next
//    one. Unsent() counts the bytes queued or in flight, so a client can bound
//    what a peer that does not read costs it.
#pragma once

#include <utility>  // before asio with g++ 12 (C++20)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/engine/owner_life.h"
#pragma GCC visibility push(default)

namespace kt {

class TcpLink : public std::enable_shared_from_this<TcpLink> {
 public:
  struct Handlers {
    std::function<void()> connected;
    std::function<void(std::span<const std::uint8_t>)> received;
    std::function<void(const boost::system::error_code&)> failed;
    std::function<void()> expired;
  };

  // Starts connecting to host:port; the deadline runs from now.
  static std::shared_ptr<TcpLink> Open(const std::string& host, int port, std::chrono::milliseconds deadline,
                                       Handlers handlers);
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  void Send(std::vector<std::uint8_t> bytes);
  void Send(std::string bytes);
  size_t Unsent() const { return unsent_; }
  // The socket is open (connected, not yet closed or failed).
  bool IsOpen() const { return open_; }

  // Replaces the deadline: `expired` runs after `after` unless set again or cancelled.
  void SetDeadline(std::chrono::milliseconds after);
  void CancelDeadline();
  // Shuts the socket down; no handler runs afterwards. Safe to call twice.
  void Close();

 private:
  using Chunk = std::variant<std::vector<std::uint8_t>, std::string>;

  explicit TcpLink(Handlers handlers);
  boost::asio::awaitable<void> Run(OwnerLife::Token alive, std::string host, int port);
  boost::asio::awaitable<void> WriteQueued(OwnerLife::Token alive);
  void SpawnWriter();
  void Send(Chunk chunk);
  void Failed(const boost::system::error_code& ec);

  Handlers handlers_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  OwnerLife life_;      // renewed by Close: the coroutines stand down
  OwnerLife deadline_;  // renewed by every new or cancelled deadline
  bool open_ = false;
  bool closed_ = false;
  bool writing_ = false;
  std::deque<Chunk> queue_;
  std::vector<Chunk> in_flight_;
  size_t unsent_ = 0;
  std::array<std::uint8_t, 16384> buffer_{};
};

}  // namespace kt
#pragma GCC visibility pop
