// Peer address texts as the address source hands them over, and the IPv4 answers made of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::dnsseed {

using IPv4 = std::array<uint8_t, 4>;

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port" by Go's net.SplitHostPort rules; nullopt where those
// refuse the text (no port, too many colons, stray brackets).
std::optional<HostPort> splitHostPort(std::string_view text);

// An IP literal that is IPv4, or IPv6 carrying a mapped IPv4 address. Names, other IPv6
// addresses and anything else give nullopt.
std::optional<IPv4> parseIPv4(std::string_view host);

// The addresses worth answering with, in source order: the host of each text (or the whole
// text when it has no port) as an IPv4 literal, without 0.0.0.0 and 127.0.0.0/8, each
// address once (its first occurrence, whatever the port).
std::vector<IPv4> usableIPv4(const std::vector<std::string>& texts);

}  // namespace zelk::dnsseed
