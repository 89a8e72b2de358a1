/*
 * Serves one reply body to many askers and rebuilds it at most one build at a time, with build_mu_
 * as the build turn and mu_ guarding the cached frame, its version, its build time and the build
 * count. Get asks current for a servable frame and takes the build turn if there is none. An asker
 * that already has a last build only tries the turn once, while a first asker waits for it through
 * TakeTurnBy. After taking the turn, Get checks the cache again, stamps the build time, builds the
 * body and takes room for it in the send budget before storing it. Askers with a last build fall
 * back to it on each failure; only first askers get null and a cause.
 */
#include "p2p/shared_reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zelk::p2p {

namespace {
std::chrono::milliseconds Waited(Clock::time_point asked, Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - asked);
}
}  // namespace

bool TakeTurnBy(std::unique_lock<std::timed_mutex>& turn, Clock::time_point deadline,
                const std::function<bool()>& stop) {
  constexpr std::chrono::milliseconds kRecheck{20};
  // Each pass waits at most 20 ms, so stop is asked that often; with the deadline 50 ms away the
  // waits are 20, 20 and then 10 ms.
  while (!turn.try_lock_until(std::min(deadline, Clock::now() + kRecheck))) {
    if (stop() || Clock::now() >= deadline) return false;
  }
  return true;
}

std::string NoRoomText(size_t bytes, std::chrono::milliseconds waited, const SendBudget& budget) {
  return fmt::format("no room for its {} bytes in the send budget in {} ms ({} of {} bytes held)",
                     bytes, waited.count(), budget.used(), budget.limit());
}

Frame SharedReply::current(uint64_t version, Clock::time_point now, Frame* last) const {
  std::lock_guard<std::mutex> g(mu_);
  *last = frame_;
  // A changed version is still served until the interval since the last build runs out: with a
  // 1000 ms interval and a build at t=0, a change at t=300 is shown only from t=1000.
  if (frame_ && (version_ == version || now < built_at_ + interval_)) return frame_;
  return nullptr;
}

uint64_t SharedReply::builds() const {
  std::lock_guard<std::mutex> g(mu_);
  return builds_;
}

Frame SharedReply::Get(uint64_t version, Clock::time_point deadline,
                       const std::function<bool()>& stop,
                       const std::function<std::string()>& build, const SendBudget& budget,
                       std::string* why) {
  const Clock::time_point asked = Clock::now();
  Frame last;
  if (Frame f = current(version, asked, &last)) return f;
  std::unique_lock<std::timed_mutex> turn(build_mu_, std::defer_lock);
  if (last) {
    // Another asker holds the turn and is building, so this asker takes the older body rather than
    // waiting.
    if (!turn.try_lock()) return last;
  } else if (!TakeTurnBy(turn, deadline, stop)) {
    // When stop caused the give-up, why is left untouched so the caller sees it empty.
    if (!stop()) {
      *why = fmt::format("another build of it still ran after {} ms",
                         Waited(asked, deadline).count());
    }
    return nullptr;
  }
  // While this asker waited for the turn, the holder may have stored a fresh frame; checking again
  // avoids a second build of the same content.
  if (Frame f = current(version, Clock::now(), &last)) return f;
  {
    // A build that finds no room counts too: the next try waits its interval.
    std::lock_guard<std::mutex> g(mu_);
    built_at_ = Clock::now();
    ++builds_;
  }
  std::string body = build();
  Frame frame;
  if (last) {
    const size_t used = budget.used();
    // Room is taken only if three quarters of the limit stay unexceeded: with a limit of 1000, 600
    // used and a 200-byte body, 800 > 750 and the last build is served. An empty budget always
    // admits the body, even one over 750.
    if (used != 0 && used + body.size() > budget.limit() - budget.limit() / 4) return last;
    // The deadline passed is now, so an asker that has a last build never waits for room.
    frame = budget.Take(std::move(body), Clock::now(), stop);
    if (!frame) return last;
  } else {
    const size_t size = body.size();
    frame = budget.Take(std::move(body), deadline, stop);
    if (!frame) {
      if (!stop()) {
        *why = NoRoomText(size, Waited(asked, deadline), budget);
      }
      return nullptr;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  frame_ = frame;
  // version_ moves only when a frame is stored, while built_at_ already moved before the build.
  version_ = version;
  return frame;
}

}  // namespace zelk::p2p
