// When each address may be dialled again, and in what order a dial pass tries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zelk::p2p {

struct BackoffLimits {
  std::chrono::milliseconds first{10'000};  // after the first failure; doubled after each
  std::chrono::milliseconds max{3'600'000};
  std::chrono::milliseconds seed_max{60'000};  // a configured seed is never left longer
};

// An address whose dials (or handshakes) keep failing is tried less and less often; one that
// worked is due again at once. Only addresses still on offer keep a state, so it is bounded
// by what the address book and the proven list hold. Locked: dials and handshakes report from
// their own threads.
class DialBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  DialBackoff(const std::vector<std::string>& seeds, BackoffLimits limits);

  // The addresses due at now: first those of preferred (in their order), then the others
  // of rest, shuffled. State of addresses in neither list is dropped.
  std::vector<std::string> Plan(const std::vector<std::string>& preferred,
                                const std::vector<std::string>& rest, TimePoint now,
                                std::minstd_rand& rng);
  void Failed(const std::string& addr, TimePoint now);
  void Worked(const std::string& addr);
  bool IsSeed(const std::string& addr) const { return seeds_.contains(addr); }
  // When the address is next due; now or earlier when it is due.
  TimePoint DueAt(const std::string& addr) const;

 private:
  struct State {
    uint32_t failures = 0;
    TimePoint due;
  };

  const std::unordered_set<std::string> seeds_;
  const BackoffLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, State> state_;
};

}  // namespace zelk::p2p
