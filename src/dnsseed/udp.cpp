#include "dnsseed/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "dnsseed/addrs.h"

namespace zelk::dnsseed {

std::string errnoText(int e) {
  std::string s = std::system_category().message(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

std::string AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

uint16_t PortOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

// The address to bind; `wildcard` asks for every local address instead.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool wildcard = false;
};

base::Result<Target> Resolve(const std::string& host) {
  Target t;
  if (host.empty()) {
    t.wildcard = true;
    return t;
  }
  if (host.find('\0') != std::string::npos)
    return base::Fail("listen udp: lookup " + host + ": no such host");
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    t.wildcard = a4.s_addr == htonl(INADDR_ANY);
    auto& a = reinterpret_cast<sockaddr_in&>(t.addr);
    a.sin_family = AF_INET;
    a.sin_addr = a4;
    t.len = sizeof a;
    return t;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    t.wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6);
    auto& a = reinterpret_cast<sockaddr_in6&>(t.addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = a6;
    t.len = sizeof a;
    return t;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return base::Fail("listen udp: lookup " + host + ": no such host");
  }
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  std::memcpy(&t.addr, pick->ai_addr, pick->ai_addrlen);
  t.len = static_cast<socklen_t>(pick->ai_addrlen);
  ::freeaddrinfo(res);
  return t;
}

void SetPort(Target& t, uint16_t port) {
  if (t.addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(t.addr).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(t.addr).sin_port = htons(port);
  }
}

// Every local address: IPv6 with IPv4 mapped in where the system has IPv6, else IPv4.
void MakeWildcard(Target& t, bool v6) {
  t.addr = {};
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(t.addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    t.len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(t.addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    t.len = sizeof a;
  }
}

}  // namespace

base::Result<UdpSocket> listenUDP(std::string_view address) {
  std::string host;
  std::string port_text;
  if (!address.empty()) {
    auto hp = splitHostPort(address);
    if (!hp) return base::Fail("listen udp: address " + std::string(address) + ": missing or malformed port");
    host = std::move(hp->host);
    port_text = std::move(hp->port);
  }
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return base::Fail("listen udp: address " + port_text + ": invalid port");
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return base::Fail("listen udp: address " + port_text + ": invalid port");
  }

  auto target = Resolve(host);
  if (!target) return base::Fail(target.error());
  Target t = *target;
  const std::string where = "listen udp " + std::string(address) + ": ";
  int fd = -1;
  if (t.wildcard) {
    MakeWildcard(t, true);
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      MakeWildcard(t, false);
    }
  }
  if (fd < 0) fd = ::socket(t.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(where + "socket: " + errnoText(errno));
  SetPort(t, static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(where + "bind: " + errnoText(e));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return UdpSocket{fd, AddrText(bound), PortOf(bound)};
}

}  // namespace zelk::dnsseed
