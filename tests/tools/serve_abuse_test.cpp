// The real `kt serve` under abuse, loopback only: a game-server client that
// asks and never reads, more connections than its descriptor limit allows.
// Every attack is bounded in count and time; these tests assert memory bounds
// and that normal clients are still served, never how fast.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>

#include "background_process.h"
#include "platform/sfs2x/client.h"
#include "platform/sfs2x/packet.h"
#include "platform/sockets/net_loop.h"
#include "tools_fixture.h"

namespace kt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "AbuseKeyAbuseKey0000";

// Peak resident memory of a process, from /proc (kB).
long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int ConnectLoopback(int port, bool nonblocking, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

std::vector<std::uint8_t> SystemPacket(std::int16_t action) {
  sfs2x::Envelope e;
  e.action = action;
  e.params = sfs2x::DataObject::Create();
  return sfs2x::EncodePacket(e, 1024, 100000);
}

// Connects and logs in as a guest; the time it took, or none.
std::optional<std::chrono::microseconds> TimedLogin(int port, std::chrono::milliseconds limit = 5000ms) {
  sfs2x::Client client;
  bool in = false, failed = false;
  client.AddEventListener(sfs2x::events::kConnection, [&](const sfs2x::ClientEvent& e) {
    if (e.params.GetBool("success"))
      client.Login("", "", "War");
    else
      failed = true;
  });
  client.AddEventListener(sfs2x::events::kLogin, [&](const sfs2x::ClientEvent&) { in = true; });
  client.AddEventListener(sfs2x::events::kLoginError, [&](const sfs2x::ClientEvent&) { failed = true; });
  const auto start = std::chrono::steady_clock::now();
  client.Connect("127.0.0.1", port);
  NetLoop::PumpUntil([&] { client.ProcessEvents(); return in || failed; }, limit);
  if (!in) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

class ServeAbuse : public testing::Test {
 protected:
  TempDir root;
  int http_port = 0, game_port = 0;
  std::unique_ptr<BackgroundProcess> serve;

  void SetUp() override {
    WriteSmallContent(root / "content");
    tools::Publish(PublishTo(root / "content", root / "store"));
  }

  void Serve(std::vector<std::string> extra = {}) {
    http_port = FreeLoopbackPort();
    game_port = FreeLoopbackPort();
    std::vector<std::string> argv{KT_TOOL, "serve", "--store", (root / "store").string(), "--key", kKey, "--port",
                                  std::to_string(http_port), "--game-port", std::to_string(game_port), "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    serve = std::make_unique<BackgroundProcess>(argv, root / "serve.log");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!(AcceptsConnections(http_port) && AcceptsConnections(game_port)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(AcceptsConnections(game_port)) << Files::ReadAllText(root / "serve.log");
  }
  std::string Output() { return Files::ReadAllText(root / "serve.log"); }
};

TEST_F(ServeAbuse, AGameClientThatNeverReadsIsCutOffAndOthersAreServed) {
  // AddressSanitizer keeps freed memory in quarantine (256 MB by default), which
  // would hide what the server itself holds on to.
  const char* old = std::getenv("ASAN_OPTIONS");
  const std::string saved = old ? old : "";
  ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
  Serve();
  if (old)
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
  const long before = PeakRssKb(serve->pid());
  int flood = ConnectLoopback(game_port, true, 4096);
  ASSERT_GE(flood, 0);
  std::vector<std::uint8_t> burst = SystemPacket(0);
  const auto ping = SystemPacket(29);
  for (int i = 0; i < 4096; ++i) burst.insert(burst.end(), ping.begin(), ping.end());
  // Asks for about 64 MB of replies at most, never reading one.
  bool cut = false;
  int served = 0;
  for (int round = 0; round < 4000 && !cut; ++round) {
    ssize_t n = ::send(flood, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) cut = true;
    if (round % 500 == 250) {
      EXPECT_TRUE(TimedLogin(game_port)) << "a normal client while the flood runs";
      ++served;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) std::this_thread::sleep_for(1ms);
    if (Output().find("the client does not read what it asks for") != std::string::npos) cut = true;
  }
  ::close(flood);
  EXPECT_TRUE(cut) << Output();
  EXPECT_NE(Output().find("over the bound of 1048576"), std::string::npos) << Output();
  EXPECT_TRUE(TimedLogin(game_port)) << "a normal client after the flood";
  const long peak = PeakRssKb(serve->pid());
  // The sanitizers' shadow memory alone takes a sanitized build past 256 MB at
  // rest, so there the bound is on what the flood added.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - before, 64 * 1024) << "kB added by the flood; " << before << " kB before, " << peak << " kB after";
#else
  EXPECT_LT(peak, 256 * 1024) << "kB; it was " << before << " kB before the flood";
#endif
}

TEST_F(ServeAbuse, AcceptingSurvivesRunningOutOfDescriptors) {
  // 1,100 connections at a limit of 1,024 descriptors, all closed again, then a normal login.
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 2400 && mine.rlim_max >= 2400) {
    rlimit more = mine;
    more.rlim_cur = 2400;
    ::setrlimit(RLIMIT_NOFILE, &more);
  }
  Serve({"--game-max-connections", "0"});
  rlimit limit{1024, 1024};
  ASSERT_EQ(::prlimit(serve->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i) {
    int fd = ConnectLoopback(game_port, false);
    if (fd >= 0) fds.push_back(fd);
  }
  EXPECT_GE(fds.size(), 1030u) << "the kernel's backlog holds what the server cannot accept";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Output().find("cannot accept a connection") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(TimedLogin(game_port, 10000ms)) << Output();
  const std::string out = Output();
  EXPECT_NE(out.find("2X server: cannot accept a connection (Too many open files); retrying"), std::string::npos) << out;
  EXPECT_EQ(out.find("cannot accept a connection"), out.rfind("cannot accept a connection")) << "logged once";
  if (mine.rlim_cur < 2400) ::setrlimit(RLIMIT_NOFILE, &mine);
}

// The boot check as the player asks it; its status, 0 when it got no answer.
int BootCheck(int port) {
  int fd = ConnectLoopback(port, false);
  if (fd < 0) return 0;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /mobile/bootstrap.php?version=1.0&nocache=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 ") || reply.find(kKey) == std::string::npos) return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
  return std::stoi(reply.substr(9, 3));
}

TEST_F(ServeAbuse, SlowHttpClientsDoNotStarveTheBootCheck) {
  Serve();
  // 64 clients that send half a request line and then nothing.
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    int fd = ConnectLoopback(http_port, false);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /mobile/bootstrap.php?ver", 29, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BootCheck(http_port), 200) << "boot check " << i << " beside 64 slow clients";
  for (int fd : slow) ::close(fd);
}

TEST_F(ServeAbuse, AHugeBodyIsRefusedBeforeItIsRead) {
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=8:detect_leaks=1", 1);
  Serve();
  ::unsetenv("ASAN_OPTIONS");
  const long before = PeakRssKb(serve->pid());
  // Declared: refused from the headers alone.
  {
    int fd = ConnectLoopback(http_port, false);
    const std::string head = "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[256] = {};
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 12);
    EXPECT_EQ(std::string(buf).substr(0, 12), "HTTP/1.1 413");
    ::close(fd);
  }
  // Chunked: 512 MB offered in 1 MB chunks; the server answers 413 and closes
  // once the bound is passed, and the sending stops there.
  int fd = ConnectLoopback(http_port, false);
  const std::string head = "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t sent_mb = 0;
  for (; sent_mb < 512; ++sent_mb) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (off < chunk.size()) break;
  }
  ::close(fd);
  EXPECT_LT(sent_mb, 64u) << "MB taken before the server closed";
  EXPECT_EQ(BootCheck(http_port), 200);
  const long peak = PeakRssKb(serve->pid());
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - before, 64 * 1024) << "kB added; " << before << " kB before, " << peak << " kB after";
#else
  EXPECT_LT(peak, 100 * 1024) << "kB";
#endif
}

}  // namespace
}  // namespace kt::test
