#include "httpx/body_pace.h"

#include <algorithm>

namespace zelk::httpx {

void PaceWindow::Start(const BodyPace& pace, Clock::time_point now, uint64_t already) {
  pace_ = pace;
  start_ = last_byte_ = now;
  total_ = 0;
  head_ = count_ = 0;
  Arrived(already, now);
}

uint64_t PaceWindow::Need() const {
  auto ms = static_cast<uint64_t>(std::max<int64_t>(pace_.window.count(), 0));
  if (ms != 0 && pace_.min_rate > UINT64_MAX / ms) return UINT64_MAX;
  return pace_.min_rate * ms / 1000;
}

void PaceWindow::DropOldest() {
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

void PaceWindow::Arrived(uint64_t n, Clock::time_point now) {
  if (n == 0) return;
  last_byte_ = now;
  total_ += n;
  if (count_ > 0) {
    Arrival& last = ring_[(head_ + count_ - 1) % ring_.size()];
    if (now - last.at < Slice()) {
      last.bytes += n;
      n = 0;
    }
  }
  if (n > 0) {
    if (count_ == ring_.size()) {
      // Only a body much older than its window gets here: its oldest bytes count as a little
      // younger than they are.
      ring_[(head_ + 1) % ring_.size()].bytes += ring_[head_].bytes;
      DropOldest();
    }
    ring_[(head_ + count_) % ring_.size()] = {now, n};
    ++count_;
  }
  // Once it has left the window and the later arrivals alone fill it, the oldest can never
  // decide the pace again.
  const uint64_t need = Need();
  while (count_ >= 2 && now - At(0).at > pace_.window && total_ - At(0).bytes >= need) {
    total_ -= At(0).bytes;
    DropOldest();
  }
}

void PaceWindow::Skip(Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  start_ += d;
  last_byte_ += d;
  for (size_t i = 0; i < count_; ++i) ring_[(head_ + i) % ring_.size()].at += d;
}

PaceWindow::Clock::time_point PaceWindow::Deadline() const {
  const Clock::time_point silent = last_byte_ + pace_.silence;
  const uint64_t need = Need();
  if (pace_.min_rate == 0 || need == 0) return silent;
  Clock::time_point below;
  if (total_ < need) {
    // Younger than its window, the body pays for its time since the start.
    uint64_t ms = std::min<uint64_t>(total_, UINT64_MAX / 1000) * 1000 / pace_.min_rate;
    below = start_ + std::chrono::milliseconds(std::min<uint64_t>(ms, INT64_MAX / 2'000'000));
  } else {
    // The window holds enough until the newest arrivals that fill it leave it.
    uint64_t sum = 0;
    size_t i = count_;
    while (i > 0 && sum < need) sum += At(--i).bytes;
    below = At(i).at + pace_.window;
  }
  return std::min(silent, std::max(start_ + pace_.grace, below));
}

uint64_t PaceWindow::Recent(Clock::time_point now, Clock::time_point* since) const {
  *since = std::max(start_, now - pace_.window);
  uint64_t sum = 0;
  for (size_t i = count_; i > 0 && At(i - 1).at >= *since; --i) sum += At(i - 1).bytes;
  return sum;
}

}  // namespace zelk::httpx
