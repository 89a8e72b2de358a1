#include "httpx/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <system_error>
#include <utility>

namespace zelk::httpx {

std::string ErrnoText(int e) {
  std::string s = std::system_category().message(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

std::string HostPort(const std::string& host, uint16_t port) {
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
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return HostPort(buf, ntohs(a.sin_port));
}

namespace {

struct Candidate {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;
};

base::Result<Listener> BindAndListen(const Candidate& c, std::string_view address) {
  std::string where = "listen tcp " + std::string(address) + ": ";
  int fd = ::socket(c.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(where + "socket: " + ErrnoText(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (c.dual_stack) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&c.addr), c.len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(where + "bind: " + ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(where + "listen: " + ErrnoText(e));
  }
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
  const std::string bad = "listen tcp: address " + std::string(address) + ": ";
  std::string_view host;
  std::string_view port_text;
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return base::Fail(bad + "missing ']' in address");
    if (end + 1 >= address.size() || address[end + 1] != ':') {
      return base::Fail(bad + "missing port in address");
    }
    host = address.substr(1, end - 1);
    port_text = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail(bad + "missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return base::Fail(bad + "too many colons in address");
    port_text = address.substr(colon + 1);
  }
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) break;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  bool digits = port_text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || port > 65535) {
    return base::Fail("listen tcp: address " + std::string(port_text) + ": invalid port");
  }

  Candidate c;
  if (host.empty()) {
    // Every address: IPv6 with IPv4 mapped in where the system has IPv6, else IPv4.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      auto& a = reinterpret_cast<sockaddr_in6&>(c.addr);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      c.len = sizeof a;
      c.dual_stack = true;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(c.addr);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(port));
      c.len = sizeof a;
    }
    return BindAndListen(c, address);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string host_str(host);
  if (::getaddrinfo(host_str.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return base::Fail("listen tcp: lookup " + host_str + ": no such host");
  }
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  std::memcpy(&c.addr, pick->ai_addr, pick->ai_addrlen);
  c.len = static_cast<socklen_t>(pick->ai_addrlen);
  ::freeaddrinfo(res);
  if (c.addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(c.addr).sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in&>(c.addr).sin_port = htons(static_cast<uint16_t>(port));
  }
  return BindAndListen(c, address);
}

}  // namespace zelk::httpx
