#include "p2p/frame_stall.h"

#include <fmt/format.h>

#include <algorithm>

namespace zelk::p2p {

Clock::time_point FrameStall::NextCheck(Clock::time_point now,
                                        Clock::time_point deadline) const noexcept {
  const Clock::time_point silent = last_byte_ + kSilence;
  return std::min(deadline, now < silent ? silent : now + kRecheck);
}

bool FrameStall::GivesWay(size_t held, Clock::time_point now) const noexcept {
  return held > 0 && now - last_byte_ >= kSilence && budget_.waiting() > 0;
}

std::string FrameStall::Reason(size_t frame_bytes, size_t received) {
  return fmt::format(
      "p2p: a {}-byte frame received nothing for {} ms after {} bytes while others waited for "
      "room",
      frame_bytes, kSilence.count(), received);
}

}  // namespace zelk::p2p
