// The "market" command: the market data service on its own, without a node.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "market/book.h"

namespace zelk::cli {

// args are the arguments after "market": --http, --pairs, --seed.
base::Status runMarket(const std::vector<std::string>& args);

struct MarketPairs {
  std::vector<market::Pair> pairs;  // in the order given, repeats kept
  // By pair identifier, in hundred-millionths of the target per base coin: 200 against BTC,
  // 10,000,000 (0.1) against anything else.
  std::map<std::string, uint64_t, std::less<>> references;
};

// The --pairs text: comma-separated BASE_TARGET items, each upper-cased and trimmed; empty
// items are skipped. Fails with "invalid pair %q (want BASE_TARGET)" for an item without "_"
// and "no valid pairs configured" when nothing is left.
base::Result<MarketPairs> parseMarketPairs(std::string_view text);

}  // namespace zelk::cli
