// Coin amounts as people type and read them, and the clock stamped into new transactions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::cli {

inline constexpr uint64_t kFluxPerCoin = 100'000'000;
inline constexpr int kAmountDecimals = 8;

// Reads a decimal coin amount such as "12.5" (at most eight decimals, no sign, no exponent)
// into flux. White space around the text is ignored.
base::Result<uint64_t> ParseAmount(std::string_view text);

// "%d.%08d ZELK": whole coins, a point and eight decimals, then the ticker.
std::string FormatAmount(uint64_t flux);

// The current wall-clock time in whole seconds since the Unix epoch.
int64_t Timestamp();

}  // namespace zelk::cli
