/*
 * Opens the seeder's UDP socket. listenUDP resolves the text address through base::ResolveAddr,
 * widens an unspecified host to base::AnyAddr on the same port, creates and binds a datagram
 * socket, then reads the bound address back with getsockname, so a requested port of 0 reports the
 * port the system picked. The helpers read a sockaddr_storage as IPv6 or IPv4 by its family, and
 * errnoText gives the lower-cased message that each error here ends with.
 */
#include "dnsseed/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "base/listen_addr.h"

namespace zelk::dnsseed {

std::string errnoText(int e) {
  std::string s = std::system_category().message(e);
  // Only the first byte is lowered, so "Permission denied" becomes "permission denied".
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
  // Any family other than AF_INET6 is read as IPv4.
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

uint16_t PortOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

bool Unspecified(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr == htonl(INADDR_ANY);
}

}  // namespace

base::Result<UdpSocket> listenUDP(std::string_view address) {
  auto target = base::ResolveAddr("udp", address);
  if (!target) return base::Fail(target.error());
  base::BindAddr t = *target;
  // An unspecified address serves IPv4 and IPv6 alike, as no host does.
  if (Unspecified(t.addr)) t = base::AnyAddr(PortOf(t.addr));
  const std::string where = "listen udp " + std::string(address) + ": ";
  // The socket's family follows the resolved address, or the widened one.
  int fd = ::socket(t.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(where + "socket: " + errnoText(errno));
  // Clearing IPV6_V6ONLY lets one IPv6 socket take IPv4 traffic as well.
  if (t.dual_stack) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
    // errno is saved first because close may overwrite it.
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
