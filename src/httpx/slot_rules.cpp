#include "httpx/slot_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace zelk::httpx {

namespace {

double Key(SlotView::Clock::time_point t) {
  return static_cast<double>(t.time_since_epoch().count());
}

// Heads rank before every wait for room: their keys lie below any such wait's.
constexpr double kHeadKey = -1e300;

}  // namespace

std::string NetworkOf(std::string_view addr) {
  const std::string text(addr);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    char out[16];
    std::snprintf(out, sizeof out, "%02x%02x:%02x%02x::/32", v6.s6_addr[0], v6.s6_addr[1],
                  v6.s6_addr[2], v6.s6_addr[3]);
    return out;
  }
  return text;
}

std::optional<GiveWayOffer> OfferToGiveWay(const SlotView& v, const SlotRules& rules,
                                           SlotView::Clock::time_point now) {
  using Doing = SlotView::Doing;
  if (v.doing == Doing::kIdle) return GiveWayOffer{1, Key(v.since)};
  if (v.doing == Doing::kServed) return std::nullopt;
  const bool young = now - v.admitted < rules.admission_grace;
  switch (v.doing) {
    // Just admitted, it cannot give way yet, but it still ranks: when it is the rule's choice,
    // nothing gives way until it may, so no request that waited before it gives way in its place.
    case Doing::kHead:
      return GiveWayOffer{2, kHeadKey, young, Key(v.since)};
    case Doing::kRoomWait: {
      // Counts stay far below 2^20, so the key orders by network, then by address, exactly.
      const double held = static_cast<double>(std::min<size_t>(v.net_slots, size_t{1} << 30)) * 1048576.0 +
                          static_cast<double>(std::min<size_t>(v.addr_slots, 1048575));
      return GiveWayOffer{2, -held, young, -Key(v.since)};
    }
    case Doing::kBodyWait:
    case Doing::kBodyRead: {
      const bool busy = young || v.doing == Doing::kBodyRead;
      const double took = std::chrono::duration<double>(now - v.recent_since).count();
      const double recent = static_cast<double>(v.recent);
      double rate = recent / std::max(took, 1e-3);
      if (rate < static_cast<double>(rules.min_body_rate)) return GiveWayOffer{3, rate, busy};
      const double span = std::chrono::duration<double>(rules.body_pace_span).count();
      return GiveWayOffer{5, recent / std::max({took, span, 1e-3}), busy};
    }
    case Doing::kWriteWait:
      if (young || now - v.write_progress < rules.write_stall) return std::nullopt;
      return GiveWayOffer{4, Key(v.write_progress)};
    default:
      return std::nullopt;
  }
}

}  // namespace zelk::httpx
