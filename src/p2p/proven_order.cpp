/*
 * Ranks handshake-proven addresses and orders a dial pass over them, with no state kept between
 * calls. BetterProven is the one ranking: ProvenVictim uses it to break ties inside the largest
 * group, and ProvenDialOrder uses it to sort each group. ProvenDialPlan splits the entries by
 * HasMerit and runs ProvenDialOrder on each half, merit first.
 */
#include "p2p/proven_order.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "p2p/evict.h"

namespace zelk::p2p {

std::string NetGroup(std::string_view host) { return AddrGroup(host, false); }

// A zero last_block means no block ever came from it, so merit then rests on link length alone.
bool HasMerit(const ProvenEntry& e, std::chrono::steady_clock::duration long_link) {
  return e.last_block != ProvenEntry::TimePoint{} || e.linked >= long_link;
}

bool BetterProven(const ProvenEntry& a, const ProvenEntry& b) {
  if (a.last_block != b.last_block) return a.last_block > b.last_block;
  if (a.linked != b.linked) return a.linked > b.linked;
  return a.at > b.at;
}

// The largest group loses its lowest-ranked entry; with groups A of three and B of one, the victim
// is A's worst.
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

std::vector<std::string> ProvenDialOrder(std::vector<ProvenEntry> entries, size_t per_group,
                                         std::string_view after) {
  std::sort(entries.begin(), entries.end(), BetterProven);
  // Each group's entries best first, groups by their texts.
  std::map<std::string_view, std::vector<const ProvenEntry*>> by_group;
  // Pointers and group keys refer into entries, which is sorted once and then left untouched.
  for (const ProvenEntry& e : entries) by_group[e.group].push_back(&e);
  std::vector<const std::vector<const ProvenEntry*>*> groups;
  groups.reserve(by_group.size());
  // upper_bound starts at the first group whose text is strictly greater than after, then wraps
  // round to the start.
  auto first = by_group.upper_bound(after);
  for (auto it = first; it != by_group.end(); ++it) groups.push_back(&it->second);
  for (auto it = by_group.begin(); it != first; ++it) groups.push_back(&it->second);
  std::vector<std::string> out;
  // With per_group 2 and groups A{a1,a2,a3}, B{b1}, the result is a1, b1, a2.
  for (size_t round = 0; round < per_group; ++round) {
    for (const auto* g : groups) {
      if (round < g->size()) out.push_back((*g)[round]->addr);
    }
  }
  return out;
}

std::vector<std::string> ProvenDialPlan(std::vector<ProvenEntry> entries, size_t per_group,
                                        std::string_view after,
                                        std::chrono::steady_clock::duration long_link) {
  // stable_partition keeps each half's relative order before the two are split apart.
  auto others = std::stable_partition(entries.begin(), entries.end(),
                                      [&](const ProvenEntry& e) { return HasMerit(e, long_link); });
  std::vector<ProvenEntry> rest(std::make_move_iterator(others),
                                std::make_move_iterator(entries.end()));
  entries.erase(others, entries.end());
  std::vector<std::string> out = ProvenDialOrder(std::move(entries), per_group, after);
  for (std::string& addr : ProvenDialOrder(std::move(rest), per_group, after)) {
    out.push_back(std::move(addr));
  }
  return out;
}

}  // namespace zelk::p2p
