#include "dnsseed/addrs.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/listen_addr.h"

namespace zelk::dnsseed {

std::optional<HostPort> splitHostPort(std::string_view text) {
  auto split = base::SplitHostPort(text);
  if (!split) return std::nullopt;
  return HostPort{std::move(split->host), std::move(split->port)};
}

std::optional<IPv4> parseIPv4(std::string_view host) {
  std::string h(host);
  // inet_pton reads up to the first NUL; the rest of the text must not be ignored.
  if (h.find('\0') != std::string::npos) return std::nullopt;
  IPv4 v4{};
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    std::memcpy(v4.data(), &a4, 4);
    return v4;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(v4.data(), &a6.s6_addr[12], 4);
    return v4;
  }
  return std::nullopt;
}

std::vector<IPv4> usableIPv4(const std::vector<std::string>& texts) {
  std::vector<IPv4> out;
  // The address book only grows, so the list can be long: no quadratic look-up.
  std::unordered_set<uint32_t> seen;
  for (const std::string& text : texts) {
    auto hp = splitHostPort(text);
    auto ip = parseIPv4(hp ? std::string_view(hp->host) : std::string_view(text));
    if (!ip) continue;
    if (*ip == IPv4{0, 0, 0, 0} || (*ip)[0] == 127) continue;
    uint32_t key = 0;
    std::memcpy(&key, ip->data(), 4);
    if (!seen.insert(key).second) continue;
    out.push_back(*ip);
  }
  return out;
}

}  // namespace zelk::dnsseed
