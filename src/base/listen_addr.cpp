/*
 * Turns "host:port" listen addresses into socket addresses for binding, with error texts such as
 * "listen tcp: address ...: invalid port" and "lookup ...: no such host". SplitHostPort separates
 * host from port, and ParseAddr checks the port as a decimal number up to 65535. Resolve then
 * takes a wildcard address from AnyAddr for an empty host. Otherwise it takes getaddrinfo's first
 * IPv4 result, or its first result when there is no IPv4 one. The three public entry points differ
 * only in the prefix put before errors.
 */
#include "base/listen_addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace zelk::base {

namespace {

std::unexpected<Error> AddrError(std::string_view addr, std::string_view why) {
  std::string m = "address ";
  m += addr;
  m += ": ";
  m += why;
  return Fail(std::move(m));
}

std::string Prefix(std::string_view network) { return "listen " + std::string(network) + ": "; }

bool HasIPv6() {
  // The probe fails, and IPv4 is chosen, whenever an IPv6 socket cannot be created for any reason.
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

void SetPort(sockaddr_storage& ss, uint16_t port) {
  if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
  }
}

}  // namespace

Result<SplitAddr> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The port is whatever follows the last colon.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  std::string_view host;
  size_t j = 0;  // no '[' from here on
  size_t k = 0;  // no ']' from here on
  // For example, "[::1]:80" gives end 4 and i 5, so the host is "::1"; "[::1]" lacks a port,
  // "[::1]x:80" reports a missing port, and "[::1]:1:2" reports too many colons.
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != i) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An unbracketed host may not hold a colon, so "::1:80" fails with too many colons.
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  // j and k point past the brackets that are allowed, so any further '[' or ']' is rejected.
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  // The port may be empty: "host:" yields port "".
  return SplitAddr{std::string(host), std::string(hostport.substr(i + 1))};
}

BindAddr AnyAddr(uint16_t port) {
  BindAddr b;
  if (HasIPv6()) {
    auto& a = reinterpret_cast<sockaddr_in6&>(b.addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    b.len = sizeof a;
    // Only the IPv6 wildcard address is flagged as dual-stack.
    b.dual_stack = true;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(b.addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    b.len = sizeof a;
  }
  SetPort(b.addr, port);
  return b;
}

namespace {

// prefix goes before every error: "listen tcp: " for a listener, nothing for a bare lookup.
Result<ListenAddr> ParseAddr(std::string_view address, const std::string& prefix) {
  if (address.empty()) return ListenAddr{};
  auto split = SplitHostPort(address);
  if (!split) return Fail(prefix + split.error().message());
  unsigned port = 0;
  // An empty port gives 0, and "08080" gives 8080. The check after each digit keeps the value at
  // most 65535, so the next step stays far below unsigned overflow.
  for (char c : split->port) {
    if (c < '0' || c > '9') return Fail(prefix + "address " + split->port + ": invalid port");
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return Fail(prefix + "address " + split->port + ": invalid port");
  }
  return ListenAddr{std::move(split->host), static_cast<uint16_t>(port)};
}

Result<BindAddr> Resolve(std::string_view network, std::string_view address,
                         const std::string& prefix) {
  auto parsed = ParseAddr(address, prefix);
  if (!parsed) return Fail(parsed.error());
  // An empty host, as in ":8080", binds the wildcard address.
  if (parsed->host.empty()) return AnyAddr(parsed->port);
  const std::string& host = parsed->host;
  const std::string no_host = prefix + "lookup " + host + ": no such host";

  // The resolver reads up to the first NUL; the rest of the text must not be ignored.
  if (host.find('\0') != std::string::npos) return Fail(no_host);
  addrinfo hints{};
  // Any network name starting with "udp" asks for datagram addresses; all others ask for stream
  // addresses.
  hints.ai_socktype = network.starts_with("udp") ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return Fail(no_host);
  }
  const addrinfo* pick = res;
  // IPv4 results are preferred; without one, the first result is used.
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  BindAddr b;
  // sockaddr_storage is large enough for any address family, so copying ai_addrlen bytes fits.
  std::memcpy(&b.addr, pick->ai_addr, pick->ai_addrlen);
  b.len = static_cast<socklen_t>(pick->ai_addrlen);
  ::freeaddrinfo(res);
  // The lookup passed no service, so the port is written into the copied address afterwards.
  SetPort(b.addr, parsed->port);
  return b;
}

}  // namespace

Result<ListenAddr> ParseListenAddr(std::string_view network, std::string_view address) {
  return ParseAddr(address, Prefix(network));
}

Result<BindAddr> ResolveListenAddr(std::string_view network, std::string_view address) {
  return Resolve(network, address, Prefix(network));
}

Result<BindAddr> ResolveAddr(std::string_view network, std::string_view address) {
  return Resolve(network, address, "");
}

}  // namespace zelk::base
