#include "support/socket_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace kt::test {
namespace {

// Any stat error counts as absent, including a symbolic link whose target is gone.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<NodePeer> NodePeer::Start(const std::string& dir, const std::string& script,
                                          const std::vector<std::string>& args, std::string* error,
                                          std::chrono::milliseconds timeout) {
  auto fail = [&](std::string why) -> std::unique_ptr<NodePeer> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  // Every package the folder's package.json names must be installed.
  std::string manifest;
  // Without a readable manifest the text stays empty, so no package is required.
  if (std::FILE* f = std::fopen((dir + "/package.json").c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) manifest.append(chunk, n);
    std::fclose(f);
  }
  for (const char* package : {"ws", "socket.io", "sfs2x-api"}) {
    // A plain text search for the quoted name directly followed by a colon, such as "ws":, not a
    // JSON parse.
    if (manifest.find("\"" + std::string(package) + "\":") == std::string::npos) continue;
    if (!Exists(dir + "/node_modules/" + package + "/package.json"))
      return fail("the npm test peers are not installed (no node_modules/" + std::string(package) + " in " + dir +
                  "): run `npm ci` in that folder (./kt test does it)");
  }
  if (!Exists(dir + "/" + script)) return fail("no peer script " + dir + "/" + script);

  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child inherited in[1], its own
  // input would never end and closing ours would not stop it. The dup2 copies on 0 and 1 do not
  // carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv_s{"node", dir + "/" + script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change until the spawn is done.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH for node and returns the error number instead of setting errno, hence
  // strerror(rc) below.
  int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  // The child's pipe ends are closed next: while the parent held out[1], reading would never
  // report the end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(std::string("cannot start node (install nodejs): ") + std::strerror(rc));
  }
  // From here the object owns the process and both descriptors, so a failing return below also
  // stops the child.
  std::unique_ptr<NodePeer> peer(new NodePeer());
  peer->pid_ = pid;
  peer->stdin_fd_ = in[1];
  peer->stdout_fd_ = out[0];
  ::fcntl(peer->stdout_fd_, F_SETFL, ::fcntl(peer->stdout_fd_, F_GETFL) | O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{peer->stdout_fd_, POLLIN, 0};
    ::poll(&p, 1, 50);
    // The result is tested only after the search, so a port line is still found if the peer
    // printed it and exited.
    bool open = peer->ReadAvailable();
    auto it = std::find_if(peer->lines_.begin(), peer->lines_.end(),
                           [](const std::string& l) { return l.rfind("listening ", 0) == 0; });
    if (it != peer->lines_.end()) {
      // "listening " is 10 characters long, so "listening 8123" gives 8123.
      peer->port_ = std::stoi(it->substr(10));
      // Removes the port line and whatever came before it, so tests see only later output.
      peer->lines_.erase(peer->lines_.begin(), it + 1);
      return peer;
    }
    if (!open) return fail("the peer " + script + " exited before listening (see its output above)");
  }
  return fail("the peer " + script + " did not start listening within " + std::to_string(timeout.count()) + " ms");
}

NodePeer::~NodePeer() { Stop(); }

// Can be called repeatedly: pid_ is -1 after the first call. Lines already read stay available.
void NodePeer::Stop() {
  if (pid_ <= 0) return;
  ::close(stdin_fd_);  // the peer exits when its input ends
  stdin_fd_ = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs, and reaps it once it has exited.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // Picks up what the child printed on its way out, before the pipe is closed.
  ReadAvailable();
  ::close(stdout_fd_);
  stdout_fd_ = -1;
}

bool NodePeer::ReadAvailable() {
  if (stdout_fd_ < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n > 0) {
      partial_.append(buf, static_cast<size_t>(n));
      size_t nl;
      // Text after the last newline waits in partial_: "ab\ncd" yields the line "ab" and keeps
      // "cd" until its newline arrives.
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
      continue;
    }
    if (n == 0) return false;
    // These errors mean nothing to read for now, with the pipe still open.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

// The reference is to the live list, so a later lookup may append to it and invalidate iterators.
const std::vector<std::string>& NodePeer::Lines() {
  ReadAvailable();
  return lines_;
}

bool NodePeer::Saw(std::string_view line) { return Count(line) > 0; }

bool NodePeer::SawPrefix(std::string_view prefix) {
  const auto& l = Lines();
  // rfind with position 0 tests only the start of the line and does not search the rest.
  return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

int NodePeer::Count(std::string_view line) {
  const auto& l = Lines();
  return static_cast<int>(std::count(l.begin(), l.end(), line));
}

bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int ClosedPort() {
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

}  // namespace kt::test
