#include "p2p/reply_pace.h"

#include <algorithm>
#include <thread>

namespace zelk::p2p {

bool ReplyPace::Wait(const std::function<bool()>& stop) {
  // Stop is asked every little while: a link that ends does not wake this wait. Seldom, as
  // many links may wait here at once.
  constexpr std::chrono::milliseconds kRecheck{100};
  for (Clock::time_point now = Clock::now(); now < next_; now = Clock::now()) {
    if (stop()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kRecheck, next_ - now));
  }
  if (stop()) return false;
  next_ = Clock::now() + interval_;
  return true;
}

}  // namespace zelk::p2p
