// Runs one of the npm test peers (tests/net/socket/*.js) as a child process on
// loopback, for the WebSocket and Socket.IO tests.
//
// The peer prints "listening <port>" when ready and then one line per thing it
// observes; Saw() reads them without blocking, so a test can pump the network
// loop until the server has seen what it expects. The child exits when its
// standard input closes (Stop, the destructor, or this process dying), and is
// killed if it does not within a few seconds.
//
// When node or the npm packages are missing, Start fails with a message that
// says how to install them: such a test fails, it is never skipped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kt::test {

class NodePeer {
 public:
  // `dir` holds the script and the node_modules installed by `npm ci`.
  static std::unique_ptr<NodePeer> Start(const std::string& dir, const std::string& script,
                                         const std::vector<std::string>& args, std::string* error,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  void Stop();

  // Every line printed so far (after "listening"), reading what is available.
  const std::vector<std::string>& Lines();
  bool Saw(std::string_view line);            // an exact line
  bool SawPrefix(std::string_view prefix);    // a line starting with prefix
  int Count(std::string_view line);

 private:
  NodePeer() = default;
  bool ReadAvailable();  // false on end of output

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace kt::test

namespace kt::test {
// Whether this machine can listen on the IPv6 loopback (::1); IPv6 tests skip
// with a message when it cannot.
bool HasIpv6Loopback();
// A loopback port that nothing listens on (bound and released again), for
// tests of a refused connection.
int ClosedPort();
}  // namespace kt::test

#ifdef KT_SOURCE_DIR
namespace kt::test {
// The folder of the npm peers, whose node_modules `npm ci` fills.
inline std::string SocketPeersDir() { return std::string(KT_SOURCE_DIR) + "/tests/net/socket"; }
}  // namespace kt::test
#endif
