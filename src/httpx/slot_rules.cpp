#include "httpx/slot_rules.h"

#include <algorithm>

namespace zelk::httpx {

namespace {

double Key(SlotView::Clock::time_point t) {
  return static_cast<double>(t.time_since_epoch().count());
}

}  // namespace

std::optional<GiveWayOffer> OfferToGiveWay(const SlotView& v, const SlotRules& rules,
                                           SlotView::Clock::time_point now) {
  using Doing = SlotView::Doing;
  if (v.doing == Doing::kIdle) return GiveWayOffer{1, Key(v.since)};
  if (v.doing == Doing::kServed) return std::nullopt;
  const bool young = now - v.admitted < rules.admission_grace;
  switch (v.doing) {
    case Doing::kHead:
    case Doing::kRoomWait:
      if (young) return std::nullopt;
      return GiveWayOffer{2, Key(v.since)};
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
