// A static file server for the content-update benchmark: serves one folder on
// 127.0.0.1 (a free port, printed as the first line of stdout) with a pool of 32
// threads and keep-alive, until it is sent SIGTERM or SIGINT. Both clients of the
// benchmark (ours and curl) fetch from the same server.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <httplib.h>

namespace {
httplib::Server* g_server = nullptr;
void Stop(int) {
  if (g_server) g_server->stop();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kt_bench_store_server <folder>\n";
    return 2;
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  if (!server.set_mount_point("/", argv[1])) {
    std::cerr << "no such folder: " << argv[1] << "\n";
    return 2;
  }
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "could not bind a loopback port\n";
    return 1;
  }
  g_server = &server;
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  std::cout << port << std::endl;
  server.listen_after_bind();
  return 0;
}
