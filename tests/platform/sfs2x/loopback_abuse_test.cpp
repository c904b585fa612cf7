// The loopback 2X server against clients that misbehave: one that asks and
// never reads, ones that never handshake or log in, more connections than it
// takes; and listening on IPv6. Real sockets on loopback, bounded loops.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/engine/log.h"
#include "platform/sfs2x/client.h"
#include "testing/sfs2x/loopback_server.h"
#include "platform/sockets/net_loop.h"

namespace kt::sfs2x {
namespace {

using namespace std::chrono_literals;

// A plain non-blocking socket the test writes to by hand (the server shares
// this thread, so nothing here may block).
class RawPeer {
 public:
  explicit RawPeer(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawPeer() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Sends what the socket takes now; false once the server has closed it.
  bool Send(const std::vector<std::uint8_t>& bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  // True when the server closed the connection (end of stream or a reset),
  // reading and dropping whatever came before.
  bool ClosedByServer() {
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::vector<std::uint8_t> Packet(std::int16_t action) {
  Envelope e;
  e.controller = 0;
  e.action = action;
  e.params = DataObject::Create();
  if (action == 0) {
    e.params->PutUtfString("api", "1.7.8");
    e.params->PutUtfString("cl", "test");
  }
  return EncodePacket(e, 1024, 100000);
}

bool LoginWorks(const std::string& host, int port) {
  Client client;
  bool logged_in = false, failed = false;
  client.AddEventListener(events::kConnection, [&](const ClientEvent& e) {
    if (e.params.GetBool("success"))
      client.Login("", "", "BasicExample");
    else
      failed = true;
  });
  client.AddEventListener(events::kLogin, [&](const ClientEvent&) { logged_in = true; });
  client.AddEventListener(events::kLoginError, [&](const ClientEvent&) { failed = true; });
  client.Connect(host, port);
  NetLoop::PumpUntil(
      [&] {
        client.ProcessEvents();
        return logged_in || failed;
      },
      5000ms);
  return logged_in;
}

TEST(LoopbackAbuse, AClientThatNeverReadsIsDroppedAtTheQueueBound) {
  LogCapture log;
  LoopbackConfig config;
  config.max_queued_bytes = 64 * 1024;
  LoopbackServer server(config);
  server.Start();
  // A small receive buffer, so the kernel holds little and the server's queue fills.
  RawPeer flood(server.Port(), 4096);
  ASSERT_TRUE(flood.connected());
  ASSERT_TRUE(flood.Send(Packet(0)));
  std::vector<std::uint8_t> pings;
  const auto ping = Packet(29);
  for (int i = 0; i < 512; ++i) pings.insert(pings.end(), ping.begin(), ping.end());
  bool dropped = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!dropped && std::chrono::steady_clock::now() < until) {
    if (!flood.Send(pings)) break;
    NetLoop::Poll();
    dropped = server.ConnectionCount() == 0;
  }
  EXPECT_TRUE(dropped || server.ConnectionCount() == 0);
  EXPECT_TRUE(log.ContainsSubstring("over the bound of 65536; the client does not read what it asks for"));
  // Others are served meanwhile and after.
  EXPECT_TRUE(LoginWorks("127.0.0.1", server.Port()));
}

TEST(LoopbackAbuse, HandshakeAndLoginDeadlines) {
  LogCapture log;
  LoopbackConfig config;
  config.handshake_timeout = 100ms;
  config.login_timeout = 300ms;
  LoopbackServer server(config);
  server.Start();
  RawPeer silent(server.Port());
  RawPeer shook(server.Port());
  ASSERT_TRUE(shook.Send(Packet(0)));
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return silent.ClosedByServer(); }, 3000ms));
  EXPECT_TRUE(log.ContainsSubstring("closed: no handshake within 100 ms"));
  EXPECT_FALSE(shook.ClosedByServer()) << "the handshake's deadline passed, the login's not yet";
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return shook.ClosedByServer(); }, 3000ms));
  EXPECT_TRUE(log.ContainsSubstring("closed: no login within 300 ms"));
  // A client that logs in in time stays.
  Client client;
  bool in = false;
  client.AddEventListener(events::kConnection, [&](const ClientEvent&) { client.Login("", "", "BasicExample"); });
  client.AddEventListener(events::kLogin, [&](const ClientEvent&) { in = true; });
  client.Connect("127.0.0.1", server.Port());
  ASSERT_TRUE(NetLoop::PumpUntil([&] { client.ProcessEvents(); return in; }, 3000ms));
  NetLoop::PumpUntil([] { return false; }, 400ms);
  client.ProcessEvents();
  EXPECT_TRUE(client.IsConnected());
}

TEST(LoopbackAbuse, ConnectionsPastTheLimitAreClosedAndTheLimitFreesAgain) {
  LogCapture log;
  LoopbackConfig config;
  config.max_connections = 2;
  LoopbackServer server(config);
  server.Start();
  auto a = std::make_unique<RawPeer>(server.Port());
  RawPeer b(server.Port());
  NetLoop::PumpUntil([&] { return server.ConnectionCount() == 2; }, 2000ms);
  RawPeer c(server.Port());
  ASSERT_TRUE(NetLoop::PumpUntil([&] { return c.ClosedByServer(); }, 2000ms));
  EXPECT_EQ(server.ConnectionCount(), 2u);
  EXPECT_EQ(log.Count("2X server: 2 connections open, the limit; new ones are closed until some end"), 1);
  a.reset();
  NetLoop::PumpUntil([&] { return server.ConnectionCount() == 1; }, 2000ms);
  EXPECT_TRUE(LoginWorks("127.0.0.1", server.Port()));
}

TEST(LoopbackAbuse, ListensOnIPv6AndClientsTakeBracketedLiterals) {
  for (const char* host : {"::1", "::"}) {
    LoopbackConfig config;
    config.host = host;
    LoopbackServer server(config);
    try {
      server.Start();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no IPv6 loopback on this machine: " << e.what();
    }
    EXPECT_TRUE(LoginWorks("[::1]", server.Port())) << host;
    EXPECT_TRUE(LoginWorks("::1", server.Port())) << host;
    if (std::string(host) == "::") {
      EXPECT_TRUE(LoginWorks("127.0.0.1", server.Port())) << "dual stack";
    }
  }
}

}  // namespace
}  // namespace kt::sfs2x
