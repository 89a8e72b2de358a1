/*
 * Listen resolves the address text and BindAndListen opens, configures, binds and listens on a
 * socket, then reads back the bound address so a request for port 0 reports the port chosen.
 * Errors carry the address and the failing step. Listener owns the descriptor: it closes it on
 * destruction or when overwritten by a move, unless Release handed it over.
 */
#include "httpx/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <system_error>
#include <utility>

#include "base/listen_addr.h"

namespace zelk::httpx {

std::string ErrnoText(int e) {
  std::string s = std::system_category().message(e);
  // Only the first letter is lowered: "Permission denied" becomes "permission denied".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

std::string HostPort(const std::string& host, uint16_t port) {
  // Any colon marks an IPv6 address, which takes brackets.
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string SocketAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return HostPort(buf, ntohs(a.sin6_port));
  }
  // Every family other than AF_INET6 is read as IPv4.
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return HostPort(buf, ntohs(a.sin_port));
}

namespace {

base::Result<Listener> BindAndListen(const base::BindAddr& c, std::string_view address) {
  std::string where = "listen tcp " + std::string(address) + ": ";
  // SOCK_CLOEXEC keeps the descriptor out of programs started later with exec.
  int fd = ::socket(c.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(where + "socket: " + ErrnoText(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Clearing IPV6_V6ONLY lets one IPv6 socket take IPv4 connections too.
  if (c.dual_stack) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&c.addr), c.len) != 0) {
    // errno is saved first, as close may overwrite it.
    int e = errno;
    ::close(fd);
    return base::Fail(where + "bind: " + ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(where + "listen: " + ErrnoText(e));
  }
  // The kernel's bound address replaces the requested one, giving the real port when 0 was asked.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  uint16_t port = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                      : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  return Listener(fd, SocketAddrText(bound), port);
}

}  // namespace

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), addr_(std::move(o.addr_)), port_(o.port_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // The listener's own socket is closed before it takes the other's; a move into itself does
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
    port_ = o.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Release() { return std::exchange(fd_, -1); }

base::Result<Listener> Listen(std::string_view address) {
  auto bind_addr = base::ResolveListenAddr("tcp", address);
  if (!bind_addr) return base::Fail(bind_addr.error());
  return BindAndListen(*bind_addr, address);
}

}  // namespace zelk::httpx
