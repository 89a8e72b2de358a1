// Opening the seeder's UDP socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::dnsseed {

struct UdpSocket {
  int fd = -1;
  std::string local;  // the bound address, "127.0.0.1:5353" or "[::]:53"
  uint16_t port = 0;
};

// Binds a UDP socket to "host:port" (host a literal or a name; empty or unspecified: every
// local address, IPv6 and IPv4 together where the system allows). Errors read like
// "listen udp 127.0.0.1:53: bind: permission denied".
base::Result<UdpSocket> listenUDP(std::string_view address);

// The system's text for an errno value, with a lower-case first letter.
std::string errnoText(int e);

}  // namespace zelk::dnsseed
