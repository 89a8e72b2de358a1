// Which large frame gives way when the peers' share of the input budget is full. A frame over
// kBudgetedBodyBytes holds part of the share for what it has received. Once a reader has
// waited kGiveWayAfter for room in that share, the frame that moved slowest over the last
// kWindow gives way (its link ends, the cause logged), provided that at that pace it would
// need more than its whole time limit to arrive: frames arriving at a real link's pace are
// never pushed out, however young, and a holder must keep sending at least its frame's size
// per time limit for as long as it holds (the whole share: about 1.1 MB/s). One frame gives
// way per kRecheck, so only as many go as the waiting readers need. A frame counts as moving
// only after it has been measured for a whole window since it began or last waited for room
// itself; one that waits for room is not moving by no fault of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/input_budget.h"
#include "p2p/conn.h"

namespace zelk::p2p {

class FrameStall final : public base::InputBudget::PaceMeter {
 public:
  static constexpr std::chrono::milliseconds kSlot{500};
  static constexpr size_t kSlots = 10;
  static constexpr std::chrono::milliseconds kWindow = kSlot * kSlots;
  // How long a reader waits for room before a slow frame gives way to it; how often a frame
  // looks for readers waiting behind it.
  static constexpr std::chrono::milliseconds kGiveWayAfter{500};
  static constexpr std::chrono::milliseconds kRecheck{250};

  // Measures one frame of frame_bytes read within limit; registered with the budget's frames
  // until destroyed.
  FrameStall(const base::InputBudget& budget, size_t frame_bytes, std::chrono::milliseconds limit,
             Clock::time_point now);
  ~FrameStall();
  FrameStall(const FrameStall&) = delete;
  FrameStall& operator=(const FrameStall&) = delete;

  // bytes received at now, holding `held` bytes of the share.
  void Moved(size_t bytes, size_t held, Clock::time_point now) noexcept;
  // Around a wait of its own for room in the share.
  void WaitingForRoom(Clock::time_point now) noexcept;
  void GotRoom(Clock::time_point now) noexcept;
  // Over the window before it began waiting for room, if it waits; for the budget. Unmeasured
  // until measured for a whole window.
  double BytesPerSecond() const noexcept override;
  // Until when to wait for bytes before asking GivesWay again.
  Clock::time_point NextCheck(Clock::time_point now, Clock::time_point deadline) const noexcept;
  // True when the frame, `received` bytes into its body, is the one to give way now; its
  // reason is then set.
  bool GivesWay(size_t received, Clock::time_point now);
  // Why it gave way, for the log.
  const std::string& Reason() const noexcept { return reason_; }

 private:
  friend class HeldFrames;
  // Bytes per second over the last window; none while it has not been measured that long.
  bool Pace(Clock::time_point now, double& pace) const noexcept;
  // Bytes per second over the window up to `at`, or over what was measured if less.
  double PaceAt(Clock::time_point at) const noexcept;
  // Bytes per second below which it would not arrive within its limit.
  double Floor() const noexcept;

  const base::InputBudget& budget_;
  const size_t frame_bytes_;
  const std::chrono::milliseconds limit_;
  Clock::time_point since_;  // start of the measured stretch
  int64_t slot_ = 0;         // the slot of the last byte, counted from since_
  std::array<size_t, kSlots> bytes_{};
  size_t held_ = 0;
  bool waiting_ = false;
  Clock::time_point waiting_since_{};
  std::string reason_;
};

}  // namespace zelk::p2p
