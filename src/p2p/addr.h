// Peer addresses: "host:port" texts, the bounded address book learned from peers, and the
// addresses proven by a handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/proven_order.h"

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

// The longest text ParseHostPort accepts: a 255-byte host in brackets, a colon and 5 digits.
inline constexpr size_t kMaxAddrText = 255 + 2 + 1 + 5;

// The address of the other end of a link without its port, an IPv4-mapped IPv6 address as
// IPv4: "[::ffff:1.2.3.4]:5" gives "1.2.3.4". The text itself when it has no port.
std::string HostOf(std::string_view addr);

// The address book: texts kept exactly as received, bounded in count, each with the source
// that told us of it (the host of the peer that sent it). A source may own only a share of the
// book, so that one peer's list cannot crowd out everyone else's. Not locked: the server guards
// it together with its peer table.
class AddressBook {
 public:
  // Configured seed addresses, which no peer can push out.
  static constexpr std::string_view kSeed = "";

  AddressBook(size_t max_entries, size_t max_per_source);

  // False when the text is not a host:port or already known, or when every entry that could
  // make room is a seed. A full book, or a source that holds its share, gives up a random
  // entry (of that source, in the second case) for the new one.
  bool Add(std::string_view addr, std::string_view source);
  size_t size() const { return entries_.size(); }
  // Counts the changes of the book: equal values, equal books.
  uint64_t version() const { return version_; }
  // In byte order.
  std::vector<std::string> All() const;
  // How many entries the source told us of.
  size_t Owned(std::string_view source) const;

 private:
  struct Entry {
    std::string addr;
    std::string source;
  };
  // A random entry that the source may give up, or npos; any source but the seeds when
  // source is null.
  size_t victim(const std::string* source);
  void remove(size_t i);

  size_t max_;
  size_t max_per_source_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // address -> position in entries_
  std::unordered_map<std::string, size_t> owned_;  // source -> entries
  std::minstd_rand rng_;
  uint64_t version_ = 0;
};

// The listen addresses at which a handshake succeeded lately, one per host (its latest), for
// the DNS seeder and for dialling, with what each peer earned. Bounded in count: a full list
// gives up the worst entry of its largest network group (see ProvenVictim).
class ProvenAddrs {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // long_link: the link time that earns an address the place of rule 6 of proven_order.h.
  explicit ProvenAddrs(size_t max_entries,
                       std::chrono::steady_clock::duration long_link = kProvenLongLink)
      : max_(max_entries), long_link_(long_link) {}

  // A handshake proved addr, or its link ended. Merit adds up: the longest link and the latest
  // block stay whatever a later note says; failed dials are forgiven.
  void Note(const std::string& addr, TimePoint at,
            std::chrono::steady_clock::duration linked = {}, TimePoint last_block = {});
  // A dial of addr failed (see rules 5 and 6 of proven_order.h); true when addr lost its
  // standing by it, and then kept says whether its merit keeps its dial place. Nothing happens
  // when addr is not the proven address of its host.
  bool Failed(const std::string& addr, bool* kept = nullptr);
  // For the seeder: newest first, those noted at or after since whose dials work.
  std::vector<std::string> Since(TimePoint since) const;
  // For dialling: those noted at or after since, in no particular order.
  std::vector<ProvenEntry> EntriesSince(TimePoint since) const;

 private:
  size_t max_;
  std::chrono::steady_clock::duration long_link_;
  std::unordered_map<std::string, ProvenEntry> by_host_;
};

}  // namespace zelk::p2p
