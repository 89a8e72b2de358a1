#include "p2p/frame_stall.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zelk::p2p {

namespace {

// The frames being read under each budget; a budget's entry goes with its last frame.
struct Frames {
  std::vector<FrameStall*> list;
  Clock::time_point last_give_way{};
};
std::mutex g_mu;
std::unordered_map<const base::InputBudget*, Frames>& Registry() {
  // Never destroyed: detached link threads may still read while the process exits.
  static auto* frames = new std::unordered_map<const base::InputBudget*, Frames>();
  return *frames;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

class HeldFrames {
 public:
  // The frame that moves slowest of those too slow to arrive in time; null when none is.
  static const FrameStall* Slowest(const Frames& frames, Clock::time_point now) {
    const FrameStall* slowest = nullptr;
    double slowest_pace = 0;
    for (const FrameStall* f : frames.list) {
      double pace = 0;
      if (f->held_ == 0 || f->waiting_ || !f->Pace(now, pace) || pace >= f->Floor()) continue;
      if (slowest == nullptr || pace < slowest_pace) {
        slowest = f;
        slowest_pace = pace;
      }
    }
    return slowest;
  }
};

FrameStall::FrameStall(const base::InputBudget& budget, size_t frame_bytes,
                       std::chrono::milliseconds limit, Clock::time_point now)
    : budget_(budget), frame_bytes_(frame_bytes), limit_(limit), since_(now) {
  std::lock_guard<std::mutex> g(g_mu);
  Registry()[&budget_].list.push_back(this);
}

FrameStall::~FrameStall() {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = Registry().find(&budget_);
  std::erase(it->second.list, this);
  if (it->second.list.empty()) Registry().erase(it);
}

std::string FrameStall::StrangerGroup(bool inbound, std::string_view group,
                                      Clock::time_point last_block, Clock::time_point now) {
  if (!inbound || (last_block != Clock::time_point{} && now - last_block < kMeritFor)) return {};
  return std::string(group);
}

Clock::duration FrameStall::Reading(Clock::time_point now) const noexcept {
  const Clock::time_point upto = waiting_ ? waiting_since_ : now;
  return std::max(Clock::duration{0}, upto - since_ - paused_);
}

void FrameStall::Moved(size_t bytes, size_t held, Clock::time_point now) noexcept {
  std::lock_guard<std::mutex> g(g_mu);
  held_ = held;
  const int64_t slot = Reading(now) / kSlot;
  for (int64_t s = slot_ + 1; s <= slot && s <= slot_ + static_cast<int64_t>(kSlots); ++s) {
    bytes_[static_cast<size_t>(s) % kSlots] = 0;
  }
  slot_ = std::max(slot_, slot);
  bytes_[static_cast<size_t>(slot_) % kSlots] += bytes;
}

void FrameStall::WaitingForRoom(Clock::time_point now) noexcept {
  std::lock_guard<std::mutex> g(g_mu);
  waiting_ = true;
  waiting_since_ = now;
}

void FrameStall::GotRoom(Clock::time_point now) noexcept {
  std::lock_guard<std::mutex> g(g_mu);
  waiting_ = false;
  // A wait of any length says nothing of its link: a long one has it measured afresh, a short
  // one is left out of its time.
  if (now - waiting_since_ >= kSlot) {
    since_ = now;
    paused_ = {};
    slot_ = 0;
    bytes_.fill(0);
  } else {
    paused_ += now - waiting_since_;
  }
}

double FrameStall::BytesPerSecond() const noexcept {
  std::lock_guard<std::mutex> g(g_mu);
  double pace = 0;
  // Bytes counted over less than a window, such as those since a wait for room, say nothing.
  if (!Pace(Clock::now(), pace)) return kUnmeasured;
  return pace;
}

bool FrameStall::InTime() const noexcept { return BytesPerSecond() >= Floor(); }

bool FrameStall::Pace(Clock::time_point now, double& pace) const noexcept {
  const Clock::duration read = Reading(now);
  if (read < kWindow) return false;
  pace = PaceAt(read);
  return true;
}

double FrameStall::PaceAt(Clock::duration read) const noexcept {
  constexpr auto kSlotCount = static_cast<int64_t>(kSlots);
  const int64_t slot = read / kSlot;
  size_t sum = 0;
  for (int64_t s = std::max(slot, slot_) - kSlotCount + 1; s <= std::min(slot, slot_); ++s) {
    if (s >= 0) sum += bytes_[static_cast<size_t>(s) % kSlots];
  }
  // The counted slots run up to `read`, the last one only partly gone: over a whole window a
  // link at exactly the floor's pace would look slower than it is.
  const Clock::duration covered = read - (slot - kSlotCount + 1) * kSlot;
  const auto measured = std::clamp<Clock::duration>(std::min(read, covered), kSlot, kWindow);
  return static_cast<double>(sum) / Seconds(measured);
}

double FrameStall::Floor() const noexcept {
  return static_cast<double>(frame_bytes_) / Seconds(limit_);
}

Clock::time_point FrameStall::NextCheck(Clock::time_point now,
                                        Clock::time_point deadline) const noexcept {
  return std::min(deadline, now + kRecheck);
}

bool FrameStall::GivesWay(size_t received, Clock::time_point now) {
  if (budget_.waiting() == 0 || budget_.longest_wait() < kGiveWayAfter) return false;
  double pace = 0;
  {
    std::lock_guard<std::mutex> g(g_mu);
    Frames& frames = Registry()[&budget_];
    if (now - frames.last_give_way < kRecheck || HeldFrames::Slowest(frames, now) != this) {
      return false;
    }
    frames.last_give_way = now;
    Pace(now, pace);
  }
  reason_ = fmt::format(
      "p2p: a {}-byte frame moved at {:.0f} bytes/s over the last {} ms after {} bytes, too slow "
      "to arrive within {} ms, while others waited for room",
      frame_bytes_, pace, kWindow.count(), received, limit_.count());
  return true;
}

}  // namespace zelk::p2p
