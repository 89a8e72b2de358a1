/*
 * Keeps, per address, a failure count and the time it is next due, all under one mutex. Failed
 * pushes that time out by a doubling delay, Worked forgets the address, and DueAt reads the time
 * without changing it. Plan filters and orders the candidates of a dial pass and prunes state for
 * addresses that are no longer offered.
 */
#include "p2p/backoff.h"

#include <algorithm>

namespace zelk::p2p {

DialBackoff::DialBackoff(const std::vector<std::string>& seeds, BackoffLimits limits)
    : seeds_(seeds.begin(), seeds.end()), limits_(limits) {}

std::vector<std::string> DialBackoff::Plan(const std::vector<std::string>& preferred,
                                           const std::vector<std::string>& rest, TimePoint now,
                                           std::minstd_rand& rng) {
  std::lock_guard<std::mutex> g(mu_);
  std::unordered_set<std::string> listed;
  listed.reserve(preferred.size() + rest.size());
  std::vector<std::string> first;
  std::vector<std::string> later;
  // An address with no state has never failed, or has since worked or been pruned, so it counts as
  // due.
  auto due = [&](const std::string& addr) {
    auto it = state_.find(addr);
    return it == state_.end() || it->second.due <= now;
  };
  for (const std::string& addr : preferred) {
    // The insert drops repeats, so an address listed twice keeps only its first place, and
    // preferred wins over rest.
    if (listed.insert(addr).second && due(addr)) first.push_back(addr);
  }
  for (const std::string& addr : rest) {
    if (listed.insert(addr).second && due(addr)) later.push_back(addr);
  }
  // Pruning uses every listed address, not only the due ones, so an address still waiting keeps
  // its failure count.
  std::erase_if(state_, [&](const auto& kv) { return !listed.contains(kv.first); });
  std::shuffle(later.begin(), later.end(), rng);
  first.insert(first.end(), std::make_move_iterator(later.begin()),
               std::make_move_iterator(later.end()));
  return first;
}

void DialBackoff::Failed(const std::string& addr, TimePoint now) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = state_[addr];
  const auto cap = IsSeed(addr) ? std::min(limits_.seed_max, limits_.max) : limits_.max;
  auto delay = limits_.first;
  // With first 10 s and three earlier failures: 10, 20, 40, 80 s. For a seed capped at 60 s the
  // loop stops at 80 and the min below gives 60. Stopping at the cap keeps the doubling from
  // overflowing.
  for (uint32_t i = 0; i < s.failures && delay < cap; ++i) delay *= 2;
  s.due = now + std::min(delay, cap);
  // Saturates rather than wrapping back to zero failures.
  if (s.failures < UINT32_MAX) ++s.failures;
}

void DialBackoff::Worked(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  state_.erase(addr);
}

DialBackoff::TimePoint DialBackoff::DueAt(const std::string& addr) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = state_.find(addr);
  // A default TimePoint is the clock's epoch, earlier than any now, so an unknown address reads as
  // due.
  return it == state_.end() ? TimePoint{} : it->second.due;
}

}  // namespace zelk::p2p
