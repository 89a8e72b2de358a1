#include "p2p/proven_order.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "p2p/evict.h"

namespace zelk::p2p {

std::string NetGroup(std::string_view host) { return AddrGroup(host, false); }

bool BetterProven(const ProvenEntry& a, const ProvenEntry& b) {
  if (a.last_block != b.last_block) return a.last_block > b.last_block;
  if (a.linked != b.linked) return a.linked > b.linked;
  return a.at > b.at;
}

size_t ProvenVictim(const std::vector<const ProvenEntry*>& entries) {
  std::unordered_map<std::string_view, size_t> sizes;
  for (const ProvenEntry* e : entries) ++sizes[e->group];
  size_t victim = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    size_t has = sizes[entries[i]->group];
    size_t worst = sizes[entries[victim]->group];
    if (has > worst || (has == worst && BetterProven(*entries[victim], *entries[i]))) victim = i;
  }
  return victim;
}

std::vector<std::string> ProvenDialOrder(std::vector<ProvenEntry> entries, size_t per_group) {
  std::sort(entries.begin(), entries.end(), BetterProven);
  // Groups in the order of their best entries, each with its entries best first.
  std::vector<std::vector<const ProvenEntry*>> groups;
  std::unordered_map<std::string_view, size_t> index;
  for (const ProvenEntry& e : entries) {
    auto [it, added] = index.emplace(e.group, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&e);
  }
  std::vector<std::string> out;
  for (size_t round = 0; round < per_group; ++round) {
    for (const auto& g : groups) {
      if (round < g.size()) out.push_back(g[round]->addr);
    }
  }
  return out;
}

}  // namespace zelk::p2p
