/*
 * Decides whether a resolved webhook target may be dialled. It splits the host from "host:port"
 * and parses it with inet_pton as IPv4, then as IPv6. Loopback, private, unspecified, link-local
 * and multicast addresses are refused, and an IPv4-mapped IPv6 address is judged by its IPv4 part.
 * A host that parses as neither, such as a name, is refused too. Split errors come back as
 * "address <text>: <reason>".
 */
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "merchant/webhook.h"

namespace zelk::merchant {

namespace {

std::unexpected<base::Error> addrError(std::string_view address, std::string_view why) {
  std::string m = "address ";
  m += address;
  m += ": ";
  m += why;
  return base::Fail(std::move(m));
}

// The host part of "host:port" or "[host]:port", by the rules of Go's net.SplitHostPort.
base::Result<std::string> splitHost(std::string_view hostport) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  // For "[::1]:443", end is 4 and i is 5, so the host is "::1". "[::1]" alone has nothing after
  // the bracket. "[::1]::443" fails because its last colon is not right after the bracket.
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    if (end + 1 != i) {
      return addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                          : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    // j and k are where the scans for stray brackets start. They skip the opening bracket and the
    // closing one.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An unbracketed IPv6 host such as "::1:80" is refused here.
    if (host.find(':') != std::string_view::npos) {
      return addrError(hostport, "too many colons in address");
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return std::string(host);
}

bool blockedV4(const std::array<uint8_t, 4>& a) {
  return a[0] == 127                                            // loopback
         || a[0] == 10                                          // private
         || (a[0] == 172 && (a[1] & 0xf0) == 16)                // private
         || (a[0] == 192 && a[1] == 168)                        // private
         || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0)  // unspecified
         || (a[0] == 169 && a[1] == 254)                        // link-local unicast
         || (a[0] & 0xf0) == 224;  // multicast, link-local ones included
}

bool blockedV6(const std::array<uint8_t, 16>& a) {
  bool zero_to_9 = true;
  for (int i = 0; i < 10; ++i) zero_to_9 = zero_to_9 && a[i] == 0;
  if (zero_to_9 && a[10] == 0xff && a[11] == 0xff) {
    return blockedV4({a[12], a[13], a[14], a[15]});
  }
  // Only :: and ::1 match the all-zero test. The 0xfe mask covers fc00::/7 and the 0xc0 mask
  // covers fe80::/10.
  bool zero_to_14 = zero_to_9 && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0;
  return (zero_to_14 && (a[15] == 0 || a[15] == 1))  // unspecified, loopback
         || (a[0] & 0xfe) == 0xfc                    // private (unique local)
         || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)  // link-local unicast
         || a[0] == 0xff;                            // multicast, link-local ones included
}

}  // namespace

base::Status CheckDialTarget(std::string_view address) {
  auto host = splitHost(address);
  if (!host) return std::unexpected(host.error());
  std::array<uint8_t, 4> v4;
  std::array<uint8_t, 16> v6;
  bool blocked = true;  // a host that is no IP address is refused too
  if (host->find('\0') != std::string::npos) {
    // inet_pton would read only up to the first NUL.
  } else if (inet_pton(AF_INET, host->c_str(), v4.data()) == 1) {
    blocked = blockedV4(v4);
  } else if (inet_pton(AF_INET6, host->c_str(), v6.data()) == 1) {
    blocked = blockedV6(v6);
  }
  // The error names the full "host:port" text as given.
  if (blocked) return base::Fail("merchant: blocked webhook target " + std::string(address));
  return {};
}

}  // namespace zelk::merchant
