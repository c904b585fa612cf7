// The real `kt serve` (a release build, unsanitized) under the attacks its
// bounds are for, loopback only, with what a normal client meets meanwhile:
//
//   1. a game client that asks (pings) and never reads: the server's peak RSS
//      (bound 256 MB), and a normal login's latency during the attack beside
//      the same without it (bound 50 ms);
//   2. 1,100 game connections under a 1,024-descriptor limit, all closed
//      again: the time until a normal login gets in;
//   3. 64 slow HTTP clients (half a request line, then nothing): the boot
//      check's latency beside the same without them;
//   4. a 512 MB chunked POST: the server's peak RSS (bound 100 MB).
//
//   build/release/bench/bench_serve_abuse [path to kt]
//
// Prints one line per figure and "bound missed" where one is; exits 1 then.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sfs2x/client.h"
#include "platform/sfs2x/packet.h"
#include "platform/sockets/net_loop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "BenchKeyBenchKey0000";
int g_missed = 0;

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port, bool nonblocking = false, int receive_buffer = 0) {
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

// One `kt serve` child on free ports, stopped with SIGTERM.
struct Serve {
  pid_t pid = -1;
  int http = 0, game = 0;
  fs::path log;

  Serve(const std::string& kt, const fs::path& work, std::vector<std::string> extra = {}) {
    http = FreePort();
    game = FreePort();
    log = work / ("serve-" + std::to_string(http) + ".log");
    std::vector<std::string> args{kt, "serve", "--store", (work / "store").string(), "--key", kKey, "--port",
                                  std::to_string(http), "--game-port", std::to_string(game), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    if (posix_spawn(&pid, kt.c_str(), &files, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    for (int i = 0; i < 1500; ++i) {
      int a = Connect(http), b = Connect(game);
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
      if (a >= 0 && b >= 0) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Serve() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string Output() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::vector<std::uint8_t> SystemPacket(std::int16_t action) {
  kt::sfs2x::Envelope e;
  e.action = action;
  e.params = kt::sfs2x::DataObject::Create();
  return kt::sfs2x::EncodePacket(e, 1024, 100000);
}

// Connect, handshake and a guest login, timed; none when it did not get in.
std::optional<double> LoginMs(int port, std::chrono::milliseconds limit = 5000ms) {
  kt::sfs2x::Client client;
  bool in = false, failed = false;
  client.AddEventListener(kt::sfs2x::events::kConnection, [&](const kt::sfs2x::ClientEvent& e) {
    if (e.params.GetBool("success"))
      client.Login("", "", "War");
    else
      failed = true;
  });
  client.AddEventListener(kt::sfs2x::events::kLogin, [&](const kt::sfs2x::ClientEvent&) { in = true; });
  client.AddEventListener(kt::sfs2x::events::kLoginError, [&](const kt::sfs2x::ClientEvent&) { failed = true; });
  const auto start = Clock::now();
  client.Connect("127.0.0.1", port);
  kt::NetLoop::PumpUntil(
      [&] {
        client.ProcessEvents();
        return in || failed;
      },
      limit);
  if (!in) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The boot check as the player asks it, timed; none without a 200.
std::optional<double> BootCheckMs(int port) {
  const auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req =
      "GET /mobile/bootstrap.php?version=1.0&nocache=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 200") || reply.find(kKey) == std::string::npos) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median = 0, max = 0;
  int failed = 0;
  size_t count = 0;
};
Spread Of(std::vector<double> v, int failed) {
  Spread s;
  s.failed = failed;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.max = v.back();
  return s;
}
void Print(const char* what, const Spread& s) {
  std::printf("  %-44s median %7.2f ms  max %7.2f ms  (%zu, %d failed)\n", what, s.median, s.max, s.count, s.failed);
}
void Bound(bool kept, const std::string& what) {
  if (!kept) {
    ++g_missed;
    std::printf("  bound missed: %s\n", what.c_str());
  }
}

void NeverReadingClient(const std::string& kt, const fs::path& work) {
  std::printf("1. a game client that asks and never reads\n");
  Serve serve(kt, work);
  std::vector<double> calm;
  int calm_failed = 0;
  for (int i = 0; i < 50; ++i) {
    if (auto ms = LoginMs(serve.game)) calm.push_back(*ms);
    else ++calm_failed;
  }
  const long rss_before = StatusKb(serve.pid, "VmRSS:");
  // The attacker comes back as soon as it is cut off, for the whole run, so
  // the logins below all meet it.
  constexpr auto kAttack = 5s;
  std::atomic<bool> stop{false};
  std::atomic<int> cuts{0};
  std::atomic<long> sent_mb{0};
  std::thread flood([&] {
    std::vector<std::uint8_t> burst = SystemPacket(0);
    const auto ping = SystemPacket(29);
    for (int i = 0; i < 4096; ++i) burst.insert(burst.end(), ping.begin(), ping.end());
    size_t total = 0;
    while (!stop) {
      int fd = Connect(serve.game, true, 4096);
      if (fd < 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      while (!stop) {
        ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n > 0) total += static_cast<size_t>(n);
        sent_mb = static_cast<long>(total >> 20);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          ++cuts;
          break;
        }
        if (n < 0) std::this_thread::sleep_for(1ms);
      }
      ::close(fd);
    }
  });
  std::vector<double> during;
  int during_failed = 0;
  long rss_peak = rss_before;
  const auto start = Clock::now();
  while (Clock::now() - start < kAttack) {
    if (auto ms = LoginMs(serve.game)) during.push_back(*ms);
    else ++during_failed;
    rss_peak = std::max(rss_peak, StatusKb(serve.pid, "VmRSS:"));
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  flood.join();
  rss_peak = std::max({rss_peak, StatusKb(serve.pid, "VmHWM:")});
  const bool logged = serve.Output().find("the client does not read what it asks for") != std::string::npos;
  std::printf("  for %lld s the attacker sent %ld MB of requests and was cut off %d times%s\n",
              static_cast<long long>(kAttack.count()), sent_mb.load(), cuts.load(), logged ? " (logged)" : "");
  std::printf("  kt serve RSS: %ld MB before, peak %ld MB\n", rss_before / 1024, rss_peak / 1024);
  Print("login, no attack:", Of(calm, calm_failed));
  const Spread d = Of(during, during_failed);
  Print("login, during the attack:", d);
  Bound(cuts > 0 && logged, "the never-reading client is cut off, with a log line");
  Bound(rss_peak < 256 * 1024, "peak RSS under 256 MB");
  Bound(d.failed == 0 && d.max < 50, "every login during the attack under 50 ms");
}

void OutOfDescriptors(const std::string& kt, const fs::path& work) {
  std::printf("2. 1,100 game connections under a 1,024-descriptor limit, then a normal login\n");
  Serve serve(kt, work, {"--game-max-connections", "0"});
  rlimit limit{1024, 1024};
  if (::prlimit(serve.pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
    std::printf("  cannot set the limit: %s\n", std::strerror(errno));
    ++g_missed;
    return;
  }
  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i)
    if (int fd = Connect(serve.game); fd >= 0) fds.push_back(fd);
  const auto wait_until = Clock::now() + 10s;
  while (serve.Output().find("cannot accept a connection") == std::string::npos && Clock::now() < wait_until)
    std::this_thread::sleep_for(10ms);
  const bool said = serve.Output().find("cannot accept a connection") != std::string::npos;
  const auto closed = Clock::now();
  for (int fd : fds) ::close(fd);
  std::optional<double> login;
  int tries = 0;
  while (!login && Clock::now() - closed < 15s) {
    ++tries;
    login = LoginMs(serve.game, 2000ms);
  }
  const double recovered = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
  std::printf("  %zu connections opened; out of descriptors %s\n", fds.size(), said ? "logged" : "NOT logged");
  if (login)
    std::printf("  a normal login got in %.1f ms after the last close (%d attempt(s), that login %.2f ms)\n", recovered,
                tries, *login);
  else
    std::printf("  no normal login within 15 s of the last close\n");
  Bound(login.has_value(), "a normal login after the descriptors are free again");
}

void SlowHttpClients(const std::string& kt, const fs::path& work) {
  std::printf("3. 64 slow HTTP clients and the boot check\n");
  Serve serve(kt, work);
  auto checks = [&] {
    std::vector<double> v;
    int failed = 0;
    for (int i = 0; i < 50; ++i) {
      if (auto ms = BootCheckMs(serve.http)) v.push_back(*ms);
      else ++failed;
    }
    return Of(v, failed);
  };
  const Spread calm = checks();
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    int fd = Connect(serve.http);
    if (fd < 0) continue;
    ::send(fd, "GET /mobile/bootstrap.php?ver", 29, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  const Spread during = checks();
  for (int fd : slow) ::close(fd);
  Print("boot check, no slow clients:", calm);
  Print(("boot check, beside " + std::to_string(slow.size()) + " slow clients:").c_str(), during);
  Bound(during.failed == 0, "every boot check answered beside the slow clients");
}

void HugePost(const std::string& kt, const fs::path& work) {
  std::printf("4. a 512 MB chunked POST\n");
  Serve serve(kt, work);
  const long before = StatusKb(serve.pid, "VmHWM:");
  int fd = Connect(serve.http);
  const std::string head = "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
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
  char reply[64] = {};
  ::recv(fd, reply, sizeof reply - 1, MSG_DONTWAIT);
  ::close(fd);
  const long peak = StatusKb(serve.pid, "VmHWM:");
  std::printf("  the server took %zu MB before it closed (%s)\n", sent_mb,
              std::string(reply).substr(0, 12).empty() ? "no status read" : std::string(reply).substr(0, 12).c_str());
  std::printf("  kt serve peak RSS: %ld MB before, %ld MB after\n", before / 1024, peak / 1024);
  Bound(peak < 100 * 1024, "peak RSS under 100 MB");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kt = argc > 1 ? argv[1] : KT_TOOL;
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 2400 && mine.rlim_max >= 2400) {
    rlimit more = mine;
    more.rlim_cur = 2400;
    ::setrlimit(RLIMIT_NOFILE, &more);
  }
  const fs::path work = fs::temp_directory_path() / ("kt-serve-abuse-" + std::to_string(::getpid()));
  fs::create_directories(work / "store");
  std::printf("kt serve under abuse (%s)\n", kt.c_str());
  NeverReadingClient(kt, work);
  OutOfDescriptors(kt, work);
  SlowHttpClients(kt, work);
  HugePost(kt, work);
  std::error_code ec;
  fs::remove_all(work, ec);
  std::printf(g_missed ? "%d bound(s) missed\n" : "every bound kept\n", g_missed);
  return g_missed ? 1 : 0;
}
