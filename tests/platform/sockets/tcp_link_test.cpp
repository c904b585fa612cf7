// TcpLink against a real loopback acceptor on the net loop: the connect
// deadline, a close before the connection has started, gathered writes in
// order, and the end of the read loop when the peer closes. Bounded pumps.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "platform/sockets/net_loop.h"
#include "platform/sockets/tcp_link.h"

namespace kt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct Seen {
  int connected = 0;
  int expired = 0;
  int failed = 0;
  error_code error;
  std::string received;
};

TcpLink::Handlers Recording(Seen& seen) {
  return {[&seen] { ++seen.connected; },
          [&seen](std::span<const std::uint8_t> b) { seen.received.append(b.begin(), b.end()); },
          [&seen](const error_code& ec) {
            ++seen.failed;
            seen.error = ec;
          },
          [&seen] { ++seen.expired; }};
}

// An acceptor on the net loop; what it accepts waits in `peer`.
struct Acceptor {
  tcp::acceptor acceptor{NetLoop::Context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<tcp::socket> peer;
  int port() const { return acceptor.local_endpoint().port(); }
  void Accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket s) {
      if (!ec) peer = std::make_unique<tcp::socket>(std::move(s));
    });
  }
};

TEST(TcpLink, ConnectDeadlineExpiresAgainstAPeerThatNeverAnswers) {
  // A listener with a backlog of 0 and one connection nobody accepts: its
  // queue is full, so the kernel drops the next SYN and the connect hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  Seen seen;
  auto link = TcpLink::Open("127.0.0.1", ntohs(a.sin_port), 150ms, Recording(seen));
  EXPECT_TRUE(NetLoop::PumpUntil([&] { return seen.expired > 0; }, 5s));
  EXPECT_EQ(seen.connected, 0);
  EXPECT_EQ(seen.failed, 0);
  EXPECT_FALSE(link->IsOpen());
  link->Close();
  link.reset();
  ::close(filler);
  ::close(listener);
}

TEST(TcpLink, ConnectRefusedFailsOnceWithTheError) {
  int port = 0;
  {
    tcp::acceptor gone(NetLoop::Context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = gone.local_endpoint().port();
  }
  Seen seen;
  auto link = TcpLink::Open("[127.0.0.1]", port, 5s, Recording(seen));
  EXPECT_TRUE(NetLoop::PumpUntil([&] { return seen.failed > 0; }, 5s));
  EXPECT_EQ(seen.error, asio::error::connection_refused);
  EXPECT_EQ(seen.connected, 0);
  EXPECT_EQ(seen.expired, 0);  // the deadline went with the failure
}

// Close right after Open, before the posted start has run: the connect must
// never begin, and the start must let go of the link.
TEST(TcpLink, CloseBeforeTheConnectionStartsStopsIt) {
  Acceptor server;
  server.Accept();
  Seen seen;
  auto link = TcpLink::Open("127.0.0.1", server.port(), 100ms, Recording(seen));
  link->Send(std::string("never"));
  link->Close();
  EXPECT_TRUE(NetLoop::PumpUntil([&] { return link.use_count() == 1; }, 5s));
  // Past the old deadline: nothing may run, and nobody was connected.
  NetLoop::PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(seen.connected + seen.failed + seen.expired, 0);
  EXPECT_EQ(server.peer, nullptr);
  EXPECT_EQ(link->Unsent(), 0u);
}

TEST(TcpLink, GatheredWritesArriveWholeAndInOrder) {
  Acceptor server;
  server.Accept();
  Seen seen;
  std::string expected;
  std::shared_ptr<TcpLink> link;
  auto handlers = Recording(seen);
  // A burst sent from `connected`, while the first write is out, mixing both
  // kinds of chunk and sizes that straddle the read buffer.
  handlers.connected = [&] {
    ++seen.connected;
    for (int i = 0; i < 300; ++i) {
      std::string chunk = std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 97 % 20000), 'a' + i % 26) + ";";
      expected += chunk;
      if (i % 2) {
        link->Send(std::vector<std::uint8_t>(chunk.begin(), chunk.end()));
      } else {
        link->Send(std::move(chunk));
      }
    }
  };
  link = TcpLink::Open("localhost", server.port(), 5s, std::move(handlers));
  const std::string early = "queued-before-connect|";
  link->Send(std::string(early));
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return server.peer && seen.connected; }, 5s));

  std::string got;
  std::array<char, 65536> buf{};
  bool reading = false;
  std::function<void()> read = [&] {
    reading = true;
    server.peer->async_read_some(asio::buffer(buf), [&](const error_code& ec, size_t n) {
      reading = false;
      if (ec) return;
      got.append(buf.data(), n);
      read();
    });
  };
  read();
  const size_t total = early.size() + expected.size();
  EXPECT_TRUE(NetLoop::PumpUntil([&] { return got.size() >= total && link->Unsent() == 0; }, 10s));
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(got == early + expected) << "bytes out of order";
  EXPECT_EQ(link->Unsent(), 0u);
  link->Close();
  NetLoop::PumpUntil([&] { return !reading; }, 5s);
}

TEST(TcpLink, ReadLoopEndsOnPeerCloseAndNothingRunsAfter) {
  Acceptor server;
  server.Accept();
  Seen seen;
  auto link = TcpLink::Open("127.0.0.1", server.port(), 5s, Recording(seen));
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return server.peer && seen.connected; }, 5s));
  asio::write(*server.peer, asio::buffer(std::string("last words")));
  server.peer->shutdown(tcp::socket::shutdown_both);
  server.peer->close();
  EXPECT_TRUE(NetLoop::PumpUntil([&] { return seen.failed > 0; }, 5s));
  EXPECT_EQ(seen.received, "last words");
  EXPECT_EQ(seen.error, asio::error::eof);
  EXPECT_FALSE(link->IsOpen());
  // A send after the end is dropped, and the first failure is the only one.
  link->Send(std::string("late"));
  link->SetDeadline(10ms);
  NetLoop::PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(seen.failed, 1);
  EXPECT_EQ(seen.expired, 0);
  EXPECT_EQ(link->Unsent(), 0u);
}

}  // namespace
}  // namespace kt
