// When a large frame that stopped moving gives way. A frame over kBudgetedBodyBytes holds part
// of the peers' share of the input budget for what it has received; one that then receives
// nothing for kSilence while another reader waits for room in that share ends its link, so
// that its bytes go to that reader, as a request body that falls silent does. A frame that
// keeps moving, or that nobody waits behind, keeps the whole-frame deadline; one that holds
// nothing holds up nobody.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/input_budget.h"
#include "p2p/conn.h"

namespace zelk::p2p {

class FrameStall {
 public:
  static constexpr std::chrono::milliseconds kSilence{10'000};
  // How often a silent frame looks for readers waiting behind it.
  static constexpr std::chrono::milliseconds kRecheck{250};

  FrameStall(const base::InputBudget& budget, Clock::time_point last_byte) noexcept
      : budget_(budget), last_byte_(last_byte) {}

  void Moved(Clock::time_point now) noexcept { last_byte_ = now; }
  // Until when to wait for bytes before asking GivesWay again.
  Clock::time_point NextCheck(Clock::time_point now, Clock::time_point deadline) const noexcept;
  // True when the frame, holding `held` bytes of the share, is to end its link now.
  bool GivesWay(size_t held, Clock::time_point now) const noexcept;
  // The reason its link ends, for the log.
  static std::string Reason(size_t frame_bytes, size_t received);

 private:
  const base::InputBudget& budget_;
  Clock::time_point last_byte_;
};

}  // namespace zelk::p2p
