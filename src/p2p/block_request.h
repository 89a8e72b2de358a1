// The one "getblock" a peer's catch-up waits for. A peer drops a reply it finds no room to
// send and keeps the link, so a request whose reply has not come within `lost_after` is
// lost: it no longer holds up catching up, and the same height is asked again at the next
// message from that peer (peers talk at least every 30 s). A reply that was only late then
// answers the new request; the second copy is a block we already hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zelk::p2p {

class BlockRequest {
 public:
  using Clock = std::chrono::steady_clock;

  bool pending() const { return height_.has_value(); }
  std::optional<uint64_t> height() const { return height_; }
  void Asked(uint64_t height, Clock::time_point now) {
    height_ = height;
    at_ = now;
  }
  // The height asked, if any; nothing is in flight afterwards.
  std::optional<uint64_t> Answered() {
    std::optional<uint64_t> h = height_;
    height_.reset();
    return h;
  }
  // The height of a request whose reply is lost by now; nothing is in flight afterwards.
  std::optional<uint64_t> TakeLost(Clock::time_point now, std::chrono::milliseconds lost_after);

 private:
  std::optional<uint64_t> height_;
  Clock::time_point at_;
};

}  // namespace zelk::p2p
