// Which large frame gives way when the peers' share of the input budget is full. A frame over
// kBudgetedBodyBytes holds part of the share for what it has received. Once a reader has
// waited kGiveWayAfter for room in that share, the frame that moved slowest over the last
// kWindow gives way (its link ends, the cause logged), provided that at that pace it would
// need more than its whole time limit to arrive: frames arriving at a real link's pace are
// never pushed out, however young, and a holder must keep sending at least its frame's size
// per time limit for as long as it holds (the whole share: about 1.1 MB/s). One frame gives
// way per kRecheck, so only as many go as the waiting readers need. A frame counts as moving
// only after it has been measured for a whole window since it began or last waited for room
// itself; one that waits for room is not moving by no fault of its own, so its pace counts
// only the time it spent reading, not its waits for room however short. The budget never makes
// a frame give way as the slowest while that pace would bring it in within its limit (InTime).
//
// Which frames are strangers to the budget (StrangerGroup): those of an inbound peer that has
// not delivered a valid block within kMeritFor. The peers the node dialled itself, and those
// that brought it a block lately, read in the part of the share strangers cannot fill.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  // How long a valid block keeps its sender out of the strangers.
  static constexpr std::chrono::minutes kMeritFor{30};

  // The network group to read an inbound peer's frames under as a stranger, or "" when it is
  // none: an outbound link, or a peer whose last valid block (steady-clock time) is recent.
  static std::string StrangerGroup(bool inbound, std::string_view group,
                                   Clock::time_point last_block, Clock::time_point now);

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
  // At its pace it arrives within its limit; true while unmeasured.
  bool InTime() const noexcept override;
  // Until when to wait for bytes before asking GivesWay again.
  Clock::time_point NextCheck(Clock::time_point now, Clock::time_point deadline) const noexcept;
  // True when the frame, `received` bytes into its body, is the one to give way now; its
  // reason is then set.
  bool GivesWay(size_t received, Clock::time_point now);
  // Why it gave way, for the log.
  const std::string& Reason() const noexcept { return reason_; }

 private:
  friend class HeldFrames;
  // Time spent reading (not waiting for room) since since_, up to now.
  Clock::duration Reading(Clock::time_point now) const noexcept;
  // Bytes per second over the last window of reading; none while it has not read that long.
  bool Pace(Clock::time_point now, double& pace) const noexcept;
  // Bytes per second over the window of reading up to `read`, or over what was read if less.
  double PaceAt(Clock::duration read) const noexcept;
  // Bytes per second below which it would not arrive within its limit.
  double Floor() const noexcept;

  const base::InputBudget& budget_;
  const size_t frame_bytes_;
  const std::chrono::milliseconds limit_;
  Clock::time_point since_;  // start of the measured stretch
  Clock::duration paused_{};  // its waits for room since then
  int64_t slot_ = 0;         // the slot of the last byte, in reading time since since_
  std::array<size_t, kSlots> bytes_{};
  size_t held_ = 0;
  bool waiting_ = false;
  Clock::time_point waiting_since_{};
  std::string reason_;
};

}  // namespace zelk::p2p
