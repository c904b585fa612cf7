// A loopback 2X server from the installed testing library listens and stops.
#include "testing/sfs2x/loopback_server.h"

int main() {
  kt::sfs2x::LoopbackServer server;
  const auto port = server.Start();
  server.Stop();
  return port != 0 ? 0 : 1;
}
