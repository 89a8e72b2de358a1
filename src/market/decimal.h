// The market's number texts: prices and amounts travel as decimal strings of hundred-millionths,
// volumes and percentages as doubles with eight fixed decimals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::market {

inline constexpr uint64_t kUnitsPerCoin = 100'000'000;

// A decimal text ("0.10", " 2.5 ", "100", "1.") as a count of hundred-millionths. Only digits
// and one point; no sign, exponent or separators; at most eight decimals. A value that does not
// fit 64 bits fails rather than wrapping.
base::Result<uint64_t> ParseDecimal(std::string_view text);

// A count of hundred-millionths as "%d.%08d": 10100000 is "0.10100000".
std::string dec(uint64_t units);

// Fixed-point with exactly eight decimals, correctly rounded, never an exponent: 50 is
// "50.00000000".
std::string fmtf(double x);

}  // namespace zelk::market
