// The pace a request body must keep while the server waits for it: some byte at least every
// `silence`, and from `grace` on at least `min_rate` bytes a second over the last `window`
// (over the whole body while it is younger than that). Bytes sent early pay only for the
// window they arrived in, so a body that sends a burst and then crawls is cut once the burst
// has left the window. Used by the server only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelk::httpx {

struct BodyPace {
  std::chrono::milliseconds silence{10'000};
  std::chrono::milliseconds grace{5'000};
  std::chrono::milliseconds window{5'000};
  uint64_t min_rate = 1024;
};

class PaceWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // A body starts at `now` with `already` bytes of it at hand.
  void Start(const BodyPace& pace, Clock::time_point now, uint64_t already);
  void Arrived(uint64_t n, Clock::time_point now);
  // The server did not read for `d` (it waited for room to hold the bytes): that time is
  // taken out of the body's, as if it had not passed.
  void Skip(Clock::duration d);
  // When the body falls below its pace unless more bytes come before.
  Clock::time_point Deadline() const;
  Clock::time_point start() const { return start_; }
  // What arrived since the window's start as of `now` (into *since), for the slot rules.
  uint64_t Recent(Clock::time_point now, Clock::time_point* since) const;

 private:
  struct Arrival {
    Clock::time_point at;
    uint64_t bytes;
  };
  // Arrivals this close together share one entry, under the first one's time.
  Clock::duration Slice() const { return pace_.window / 32; }
  // The fewest bytes the window must hold once the body is as old as the window.
  uint64_t Need() const;
  const Arrival& At(size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  void DropOldest();

  BodyPace pace_;
  Clock::time_point start_;
  Clock::time_point last_byte_;
  uint64_t total_ = 0;  // bytes in the ring
  std::array<Arrival, 64> ring_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace zelk::httpx
