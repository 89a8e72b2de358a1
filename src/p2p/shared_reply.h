// A reply body that every asker shares, such as the pool's or the address book's, and when it
// is built again. The rule:
//  1. It is rebuilt only when what it shows has changed, and at most once per interval:
//     askers in between get the last build, however fast they ask or the content changes.
//  2. While another build runs, an asker gets the last build instead of waiting its turn.
//  3. A rebuild takes its room in the send budget only while that leaves a quarter of the
//     budget free (for blocks and the other replies of honest peers); else askers get the
//     last build. Bodies held by slow readers can so never starve everyone else's replies.
//  4. Only an asker for whom nothing was built yet waits: for the build turn and for room,
//     up to its deadline. When it passes, the reply is dropped and the cause told; the link
//     is never cut for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "p2p/link.h"

namespace zelk::p2p {

// Takes turn (deferred on its mutex) by the deadline, asking stop every little while, as the
// send budget's wait does; false when stop says to give up or the deadline passes first.
bool TakeTurnBy(std::unique_lock<std::timed_mutex>& turn, Clock::time_point deadline,
                const std::function<bool()>& stop);
// Why a reply of `bytes` found no room in the budget within `waited`, for the log.
std::string NoRoomText(size_t bytes, std::chrono::milliseconds waited, const SendBudget& budget);

class SharedReply {
 public:
  explicit SharedReply(std::chrono::milliseconds interval) : interval_(interval) {}

  // The body for an asker. version tells what the content is now; build makes a body of the
  // content. Null when none could be had by the deadline or stop said to give up, with the
  // cause in *why (empty when stopped).
  Frame Get(uint64_t version, Clock::time_point deadline, const std::function<bool()>& stop,
            const std::function<std::string()>& build, const SendBudget& budget,
            std::string* why);
  // Bodies built so far.
  uint64_t builds() const;

 private:
  // The last build when it may still be served at now; null when it is due for a rebuild.
  Frame current(uint64_t version, Clock::time_point now, Frame* last) const;

  const std::chrono::milliseconds interval_;
  std::timed_mutex build_mu_;  // one build at a time
  mutable std::mutex mu_;      // guards the four below
  Frame frame_;
  uint64_t version_ = 0;
  Clock::time_point built_at_{};
  uint64_t builds_ = 0;
};

}  // namespace zelk::p2p
