/*
 * Chooses which inbound peer to drop to make room for a newcomer. Peers are first protected in
 * rounds of up to protect_per_kind each. The first round keeps the oldest peer of each of some
 * groups, taken in a salted order. Later rounds keep the most recent block senders, the most
 * recent transaction senders and the longest connected. Of the rest, the group with the most links
 * loses its most recently connected peer, unless the newcomer's own group has at least as many
 * remaining links.
 */
#include "p2p/evict.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "base/hex.h"

namespace zelk::p2p {

namespace {

uint64_t Mix(uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Removes from rest up to k entries that come first by better, among those that qualify.
template <class Better, class Qualifies>
void Protect(std::vector<size_t>& rest, size_t k, Better better, Qualifies qualifies) {
  // partition moves qualifying entries to the front in no set order; partial_sort then puts the
  // best n first. With k 4 and two qualifying, both are removed.
  auto end = std::partition(rest.begin(), rest.end(), qualifies);
  size_t n = std::min(k, static_cast<size_t>(end - rest.begin()));
  std::partial_sort(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n), end, better);
  rest.erase(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
}

}  // namespace

std::string AddrGroup(std::string_view host, bool loopback_apart) {
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    if (b[0] == 127 && loopback_apart) return text;
    return std::to_string(b[0]) + "." + std::to_string(b[1]);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // The first four bytes in hex give the /32 prefix.
    return base::HexEncode(base::ByteView(v6.s6_addr, 4)) + "::/32";
  }
  // Text that is no address, such as a host name, is its own group.
  return text;
}

std::optional<size_t> PickInboundVictim(const std::vector<InboundPeer>& peers,
                                        std::string_view newcomer_group, size_t protect_per_kind,
                                        uint64_t salt) {
  std::vector<size_t> rest(peers.size());
  for (size_t i = 0; i < rest.size(); ++i) rest[i] = i;
  auto older = [&](size_t a, size_t b) { return peers[a].connected < peers[b].connected; };

  // Distinct groups: the longest connected peer of each, groups in a keyed order.
  std::sort(rest.begin(), rest.end(), [&](size_t a, size_t b) {
    if (peers[a].group != peers[b].group) return peers[a].group < peers[b].group;
    return older(a, b);
  });
  std::vector<std::pair<uint64_t, size_t>> firsts;
  for (size_t j = 0; j < rest.size(); ++j) {
    if (j == 0 || peers[rest[j]].group != peers[rest[j - 1]].group) {
      // Which groups are protected depends on salt, not only on how their names sort.
      uint64_t key = Mix(std::hash<std::string_view>{}(peers[rest[j]].group) ^ salt);
      firsts.emplace_back(key, j);
    }
  }
  size_t n = std::min(protect_per_kind, firsts.size());
  std::partial_sort(firsts.begin(), firsts.begin() + static_cast<ptrdiff_t>(n), firsts.end());
  std::vector<bool> taken(rest.size(), false);
  // Marks positions in the sorted rest; the first of each group is its longest connected peer.
  for (size_t j = 0; j < n; ++j) taken[firsts[j].second] = true;
  size_t kept = 0;
  for (size_t j = 0; j < rest.size(); ++j) {
    if (!taken[j]) rest[kept++] = rest[j];
  }
  rest.resize(kept);

  Protect(
      rest, protect_per_kind,
      [&](size_t a, size_t b) { return peers[a].last_block_ns > peers[b].last_block_ns; },
      [&](size_t i) { return peers[i].last_block_ns != 0; });
  Protect(
      rest, protect_per_kind,
      [&](size_t a, size_t b) { return peers[a].last_tx_ns > peers[b].last_tx_ns; },
      [&](size_t i) { return peers[i].last_tx_ns != 0; });
  Protect(rest, protect_per_kind, older, [](size_t) { return true; });
  // When every peer is protected, no one is evicted.
  if (rest.empty()) return std::nullopt;

  struct Group {
    size_t links = 0;
    size_t youngest = 0;
  };
  std::unordered_map<std::string_view, Group> groups;
  groups.reserve(rest.size());
  for (size_t i : rest) {
    Group& g = groups[peers[i].group];
    // youngest ends as the group's most recently connected peer.
    if (g.links == 0 || older(g.youngest, i)) g.youngest = i;
    ++g.links;
  }
  const Group* worst = nullptr;
  for (const auto& [name, g] : groups) {
    if (!worst || g.links > worst->links ||
        (g.links == worst->links && older(worst->youngest, g.youngest))) {
      worst = &g;
    }
  }
  auto own = groups.find(newcomer_group);
  // When the newcomer's group would be the largest or tied for it, no one is dropped for it.
  if (own != groups.end() && own->second.links >= worst->links) return std::nullopt;
  return worst->youngest;
}

}  // namespace zelk::p2p
