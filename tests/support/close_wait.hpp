#pragma once
// Sockets left half-closed towards a port, for tests and benchmarks that check
// a program lets go of connections its peer has closed.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace brackwen::testing_support {

// Sockets of this network namespace to the port in CLOSE-WAIT (the peer
// closed, this side did not), from /proc/net/tcp. When both ends are on this
// machine, the other program's sockets are among them.
inline int closeWaitSocketsTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int found = 0;
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st ...": the state after the remote address.
    std::istringstream fields(line);
    std::string sl, local, rem, st;
    fields >> sl >> local >> rem >> st;
    if (rem.size() > 5 && rem.compare(rem.size() - 5, 5, remote) == 0 && st == "08") ++found;
  }
  return found;
}

}  // namespace brackwen::testing_support
