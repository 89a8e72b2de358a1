// How often one link is answered a request that honest peers make rarely, such as "getpeers"
// (every 30 s) and "getmempool" (once per link): at most once per interval. A request that
// comes sooner waits its turn on the link's writer, which delays only that link's frames; a
// peer that loops the request so costs the node one reply per interval, however fast it reads.
#pragma once

#include <chrono>
#include <functional>

#include "p2p/conn.h"

namespace zelk::p2p {

class ReplyPace {
 public:
  explicit ReplyPace(std::chrono::milliseconds interval = {}) : interval_(interval) {}

  // Waits until the next reply is due and counts it; false when stop says to give up first.
  // One thread at a time: the link's writer.
  bool Wait(const std::function<bool()>& stop);

 private:
  std::chrono::milliseconds interval_;
  Clock::time_point next_{};
};

}  // namespace zelk::p2p
