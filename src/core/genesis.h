// The start of the chain: the genesis block every node builds for itself, the genesis state
// holding the premine, and the mined-supply schedule behind the published supply figures.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/block.h"
#include "core/state.h"

namespace zelk::core {

inline constexpr int64_t kGenesisTimestamp = 1'700'000'000;
// The recipient text of the genesis block's first coinbase.
inline constexpr std::string_view kGenesisMessage =
    "ZelkMint genesis: fast, fair, mineable by everyone.";

// A new genesis block: a message coinbase, then one coinbase per premine row (nonces 1, 2, 3),
// at the easiest bits, nonce 0. It carries no proof of work and is never applied.
Block GenesisBlock();

// A new state in which each premine address holds its amount (nonce 0).
State genesisState();

// The rewards of heights 1 to height, summed era by era.
uint64_t MinedSupply(uint64_t height);

}  // namespace zelk::core
