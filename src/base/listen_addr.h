// Listen addresses as every listener of the program reads them ("127.0.0.1:0", ":8338",
// "[::1]:53", "localhost:8339"), with Go's net.SplitHostPort and net.Listen error texts.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::base {

struct SplitAddr {
  std::string host;  // brackets removed
  std::string port;
};

// Go's net.SplitHostPort. Errors read "address %s: %s" with the whole text and one of
// "missing port in address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address", "unexpected ']' in address".
Result<SplitAddr> SplitHostPort(std::string_view hostport);

struct ListenAddr {
  std::string host;   // empty: every local address
  uint16_t port = 0;  // 0: any free port
};

// An address for network ("tcp" or "udp"): split as above, then a decimal port of at most
// 65535, where an empty port is 0; an empty address is every local address on any port.
// Errors read "listen tcp: address nohost: missing port in address" or
// "listen udp: address 99999: invalid port".
Result<ListenAddr> ParseListenAddr(std::string_view network, std::string_view address);

struct BindAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // Every local address over IPv6 with IPv4 mapped in: bind with IPV6_V6ONLY off.
  bool dual_stack = false;
};

// Every local address on this port: IPv6 with IPv4 mapped in where the system has IPv6, else
// IPv4.
BindAddr AnyAddr(uint16_t port);

// What to bind for address: no host is AnyAddr; a name's first IPv4 address is preferred to
// its others.
// Names are looked up here. Errors as ParseListenAddr, or "listen tcp: lookup foo: no such
// host".
Result<BindAddr> ResolveListenAddr(std::string_view network, std::string_view address);

// The same, with errors as a plain lookup words them: "address 99999: invalid port",
// "lookup foo: no such host".
Result<BindAddr> ResolveAddr(std::string_view network, std::string_view address);

}  // namespace zelk::base
