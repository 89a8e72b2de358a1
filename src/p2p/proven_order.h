// Which addresses proven by a handshake are kept, and in what order a dial pass tries them.
// The rule:
//  1. Addresses are taken by network group, as far as one operator is likely to hold
//     addresses in it: an IPv4 /16, an IPv6 /32. Unlike an inbound peer's group (AddrGroup),
//     loopback addresses group by /16 as well: here the group only spreads our own dials.
//  2. Within a group the best come first: those that most recently brought us a block new to
//     us, then those whose longest link with us lasted longest, then the most recently seen.
//     Merit that costs real work or time ranks a peer; a handshake alone earns nothing.
//  3. A full list gives up the worst entry of its largest group: hosts that crowd one network
//     push out each other, never the lone host of another group.
//  4. A dial pass takes a few per group, groups in rotation: in the order of their group
//     texts, from the one after the group that last had a dial turn, then round again for
//     each group's next few. However many groups there are, each gets a turn within one round
//     of them, whatever its entries' merit: hosts that linked a little longer than an honest
//     peer did would otherwise always rank first and keep it waiting for ever.
//  5. A dial that fails, or that connects but brings no hello, is a failure. An address whose
//     last kMaxProvenFailures dials all failed loses its proven standing (the address book
//     may still hold it); a handshake there earns it anew. Only the exact address counts: no
//     one can fail another port of its host for it.
//  6. Merit outlasts an outage: an address that brought a block new to us, or whose link
//     lasted at least the long-link time, keeps its place when its dials fail; it is only no
//     longer offered to the DNS seeder until a handshake there works again. A pass dials such
//     addresses first, in a rotation of their own, then the others: hosts that only shook
//     hands, however many, cannot stand in front of a known honest peer that comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::p2p {

// The group of rule 1: AddrGroup, loopback by /16.
std::string NetGroup(std::string_view host);

struct ProvenEntry {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::string addr;
  std::string group;  // NetGroup of its host
  TimePoint at{};     // when a handshake last proved it, or its link last ended
  std::chrono::steady_clock::duration linked{};  // its longest link with us so far
  TimePoint last_block{};  // when it last brought a block new to us; zero for never
  uint32_t failures = 0;   // dials in a row that failed since a handshake proved it
};

inline constexpr uint32_t kMaxProvenFailures = 3;
// The link time of rule 6.
inline constexpr std::chrono::seconds kProvenLongLink{60};

// Whether e earned the place of rule 6.
bool HasMerit(const ProvenEntry& e, std::chrono::steady_clock::duration long_link);

// True when a ranks before b (rule 2).
bool BetterProven(const ProvenEntry& a, const ProvenEntry& b);

// The entry a full list gives up for a new host (rule 3); entries must not be empty.
size_t ProvenVictim(const std::vector<const ProvenEntry*>& entries);

// The addresses to dial, at most per_group of each group, groups from the first one whose
// text follows `after`, the group that had the last turn ("": from the first) (rule 4).
std::vector<std::string> ProvenDialOrder(std::vector<ProvenEntry> entries, size_t per_group,
                                         std::string_view after = {});

// The whole order of a pass (rule 6): the entries with merit in the order above, then the
// others in theirs.
std::vector<std::string> ProvenDialPlan(std::vector<ProvenEntry> entries, size_t per_group,
                                        std::string_view after,
                                        std::chrono::steady_clock::duration long_link);

}  // namespace zelk::p2p
