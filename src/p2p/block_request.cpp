/*
 * A request becomes lost once lost_after has passed since Asked; taking it clears it.
 */
#include "p2p/block_request.h"

namespace zelk::p2p {

std::optional<uint64_t> BlockRequest::TakeLost(Clock::time_point now,
                                               std::chrono::milliseconds lost_after) {
  if (!height_ || now - at_ < lost_after) return std::nullopt;
  return Answered();
}

}  // namespace zelk::p2p
