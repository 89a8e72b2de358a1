// Peer addresses: "host:port" texts, and the bounded address book learned from peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::p2p {

struct HostPort {
  std::string host;  // without brackets; may be empty (this machine)
  uint16_t port = 0;
};

// "host:port" or "[v6-host]:port" with a decimal port from 1 to 65535 and a host made of
// letters, digits and ".-_" (inside brackets also ":" and "%"). An empty host is allowed:
// a node configured with ":8338" announces exactly that.
// A listen address may also carry port 0 (any free port) when any_port is set.
bool ParseHostPort(std::string_view text, HostPort* out = nullptr, bool any_port = false);

// The address book: texts kept exactly as received, never removed, bounded in count.
// Not locked: the server guards it together with its peer table.
class AddressBook {
 public:
  explicit AddressBook(size_t max_entries) : max_(max_entries) {}

  // False when the text is not a host:port, already known, or the book is full.
  bool Add(std::string_view addr);
  size_t size() const { return addrs_.size(); }
  std::vector<std::string> All() const { return {addrs_.begin(), addrs_.end()}; }

 private:
  size_t max_;
  std::set<std::string, std::less<>> addrs_;
};

}  // namespace zelk::p2p
