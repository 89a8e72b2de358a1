// Which connection makes room when a server is at its connection cap. Only a connection that
// is not being served may give way, by the first of these rules that has a candidate:
//  1. kept alive and waiting for the first byte of its next request: the longest idle;
//  2. waiting for or reading a request head, its first or a later one, however much of it has
//     come (nothing is served before the head is whole): the one waiting longest; then, when
//     there is no such head, one whose head is whole and which waits for room in the reply
//     budget or for its turn to build its reply (nothing is served meanwhile). Such a wait is
//     the server's, not the client's: it never gives way for having waited. Those whose
//     network (NetworkOf), and then whose address, holds the most connections go first, and
//     among them the one that began waiting last, so clients that come again at once cannot
//     push out a request that was waiting before them;
//  3. waiting for request body bytes that lately came below min_body_rate: the slowest;
//  4. waiting for room to write a reply of which the client took nothing for write_stall: the
//     longest stalled;
//  5. waiting for request body bytes at any pace: the one whose body moved slowest lately
//     (bytes over the recent window, counted over body_pace_span at least, so that a body
//     just started is not taken as fast for its first burst). How long a body has been read
//     never counts: an upload far faster than those around it gives way only after all of
//     them.
// A connection admitted less than admission_grace ago (counted from when the server began to
// read it: the server's own delay in starting does not count) gives way only when idle. Yet one
// admitted that recently still takes part in rule 2, and a body that young or one whose bytes
// are being read at the moment in rules 3 and 5: when it is a rule's choice, none gives way
// until it may (a moment later), so a request waiting for room or a fast upload is never
// chosen because others were just admitted (a flood that reconnects at once keeps every slot
// of its own that young) or happened to be reading. A handler
// running, a body whose bytes are there to be read, a body the server waits to read (for room
// to hold its bytes: its pace leaves that wait out) and a reply the client is taking never
// give way. (Before these rules the server applies its per-address share, see ServerOptions.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::httpx {

struct SlotRules {
  std::chrono::milliseconds admission_grace{200};
  std::chrono::milliseconds write_stall{1'000};
  uint64_t min_body_rate = 1024;
  std::chrono::milliseconds body_pace_span{1'000};
};

// What a connection is doing, as the rules see it.
struct SlotView {
  using Clock = std::chrono::steady_clock;
  enum class Doing { kServed, kIdle, kHead, kRoomWait, kBodyWait, kBodyRead, kWriteWait };
  Doing doing = Doing::kServed;
  Clock::time_point admitted;
  Clock::time_point since;          // when it fell idle, became ready for its head or began
                                    // waiting for room
  Clock::time_point recent_since;   // waiting for body bytes: what came of it lately, since then,
  uint64_t recent = 0;              // this many bytes
  Clock::time_point write_progress;  // waiting to write: when the client last took some
  size_t net_slots = 1;   // connections open from its network (NetworkOf of its address)
  size_t addr_slots = 1;  // and from its address
};

struct GiveWayOffer {
  int rule;    // 1 to 5 as above: the lowest rule with a candidate decides
  double key;  // among a rule's candidates the lowest key gives way, the lowest tie if equal
  bool busy = false;  // a body being read: when chosen, nothing gives way yet
  double tie = 0;

  bool Before(const GiveWayOffer& o) const { return key < o.key || (key == o.key && tie < o.tie); }
};
inline constexpr int kSlotRules = 5;

// The network an address belongs to, as far as one operator is likely to hold addresses in
// it: an IPv4 /16 (loopback too), an IPv6 /32. Other texts are their own network.
std::string NetworkOf(std::string_view addr);

// The rule by which v could give way now, or none.
std::optional<GiveWayOffer> OfferToGiveWay(const SlotView& v, const SlotRules& rules,
                                           SlotView::Clock::time_point now);

}  // namespace zelk::httpx
