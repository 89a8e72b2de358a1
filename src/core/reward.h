// The money of the chain: premine, block reward with halvings, maximum supply and the
// coinbase that pays a block's miner.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/transaction.h"

namespace zelk::core {

inline constexpr uint64_t kInitialReward = 5'000'000'000;  // 50 coins
inline constexpr uint64_t kHalvingInterval = 2'100'000;

struct GenesisAllocation {
  std::string_view label;
  std::string_view address;
  uint64_t amount;
};

// The premine, credited to these addresses in the genesis state, in this order.
inline constexpr std::array<GenesisAllocation, 3> GenesisAllocations{{
    {"Treasury Reserve", "WhgToZN7oNwPWan29uCt8YExAw6hnFex4y", 1'000'000'000'000'000},
    {"Development Fund", "WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96", 500'000'000'000'000},
    {"Ecosystem & Community", "WZKvgQeJUdWFmu5LZKXRZrs1owzR9QPhMk", 500'000'000'000'000},
}};

// The premine total.
constexpr uint64_t GenesisSupply() {
  uint64_t total = 0;
  for (const GenesisAllocation& a : GenesisAllocations) total += a.amount;
  return total;
}

// kInitialReward halved once per 2,100,000 blocks; 0 from era 64 on (and, by the halvings,
// from era 33 on).
constexpr uint64_t BlockReward(uint64_t height) {
  uint64_t era = height / kHalvingInterval;
  return era >= 64 ? 0 : kInitialReward >> era;
}

namespace detail {
// The premine plus a full era of blocks at each era's reward while that reward is above 0.
constexpr uint64_t computeMaxSupply() {
  uint64_t total = GenesisSupply();
  for (uint64_t era = 0; era < 64; ++era) {
    uint64_t reward = kInitialReward >> era;
    if (reward == 0) break;
    total += kHalvingInterval * reward;
  }
  return total;
}
}  // namespace detail

// Every amount, balance and sum of amounts on the chain is bounded by this.
inline constexpr uint64_t maxSupplyFlux = detail::computeMaxSupply();
constexpr uint64_t MaxSupply() { return maxSupplyFlux; }

// The first transaction of a new block: pays the reward of its height plus the fees of its
// other transactions (saturating rather than wrapping), carries the height as its nonce, and
// has no key, signature, fee or timestamp.
Transaction NewCoinbase(std::string_view recipient, uint64_t height, uint64_t fees);

}  // namespace zelk::core
