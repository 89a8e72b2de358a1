/*
 * Checks listen-address handling. ParseListenAddr splits an address into host and port, and
 * ResolveListenAddr also resolves the host into a sockaddr_storage with a dual-stack flag.
 * Failures must read word for word like Go's net.Listen: the network prefix, then the address or
 * lookup part, then the cause.
 */
#include "base/listen_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace zelk::base {
namespace {

// Texts as Go's net.SplitHostPort and net.Listen give them.
TEST(ListenAddr, ErrorsReadAsGoWordsThem) {
  // One bad address with the full error text expected for it.
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  };
  // Port errors quote only the port text, splitting errors quote the whole address, and lookup
  // errors quote only the host. Bracket errors cover a missing ']', text after ']', and a '[' or
  // ']' outside the leading position.
  const Case cases[] = {
      {"tcp", "nohost", "listen tcp: address nohost: missing port in address"},
      {"tcp", "127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"tcp", "127.0.0.1:http", "listen tcp: address http: invalid port"},
      {"tcp", "127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"udp", "127.0.0.1:99999", "listen udp: address 99999: invalid port"},
      {"udp", "nohostport", "listen udp: address nohostport: missing port in address"},
      {"tcp", "::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"tcp", "[::1", "listen tcp: address [::1: missing ']' in address"},
      {"tcp", "[::1]", "listen tcp: address [::1]: missing port in address"},
      {"tcp", "[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
      {"tcp", "[::1]:80:9", "listen tcp: address [::1]:80:9: too many colons in address"},
      {"tcp", "a[:80", "listen tcp: address a[:80: unexpected '[' in address"},
      {"tcp", "a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
      {"tcp", "no-such-host.invalid:0", "listen tcp: lookup no-such-host.invalid: no such host"},
  };
  for (const Case& c : cases) {
    auto got = ResolveListenAddr(c.network, c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A NUL inside the host must not cut the name short.
  auto nul = ResolveListenAddr("udp", std::string("127.0.0.1\0x:0", 13));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), std::string("listen udp: lookup 127.0.0.1\0x: no such host", 44));
}

TEST(ListenAddr, HostsAndPorts) {
  struct Case {
    const char* address;
    const char* host;
    uint16_t port;
  };
  // An empty host or port is allowed and gives "" or port 0; leading zeros in a port are accepted,
  // so "00080" reads as 80.
  const Case cases[] = {
      {"", "", 0},  // Go listens on every address, any port
      {":8338", "", 8338},
      {"127.0.0.1:", "127.0.0.1", 0},
      {"[::1]:65535", "::1", 65535},
      {"localhost:00080", "localhost", 80},
  };
  for (const Case& c : cases) {
    auto got = ParseListenAddr("tcp", c.address);
    ASSERT_TRUE(got) << c.address << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.address;
    EXPECT_EQ(got->port, c.port) << c.address;
  }

  // A literal IPv4 host resolves to AF_INET with the port in network byte order, and dual_stack
  // stays false.
  auto v4 = ResolveListenAddr("tcp", "127.0.0.1:8338");
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->addr.ss_family, AF_INET);
  const auto& a = reinterpret_cast<const sockaddr_in&>(v4->addr);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(a.sin_port), 8338);
  EXPECT_FALSE(v4->dual_stack);

  // With an empty host the chosen family depends on the machine, so the test checks only that
  // dual_stack is set exactly when an IPv6 socket address was chosen.
  auto any = ResolveListenAddr("udp", ":53");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->dual_stack, any->addr.ss_family == AF_INET6);
}

}  // namespace
}  // namespace zelk::base
