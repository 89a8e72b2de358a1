// Demo liquidity: a symmetric ladder of resting orders and two trades per pair, so a fresh
// market shows tickers, books and trades from the first request.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "market/engine.h"

namespace zelk::market {

// For each pair in configuration order whose identifier has a reference price above 0
// (hundred-millionths of the target per base coin): with step = reference / 100, for i = 1..8
// a buy at reference - i steps and a sell at reference + i steps of 50 + 10 i coins each;
// then a buy of 30 coins at reference + 1 step and a sell of 20 coins at reference - 1 step,
// which trade. Refused placements are skipped.
void SeedLiquidity(Market& m, const std::map<std::string, uint64_t, std::less<>>& references);

}  // namespace zelk::market
