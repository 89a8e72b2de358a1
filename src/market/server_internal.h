// Figures shared by the route files of the server.
#pragma once

#include <cstdint>

#include "base/json_writer.h"
#include "market/engine.h"
#include "market/server.h"

namespace zelk::market {

// The pair's ticker; an all-zero one for a pair the market no longer knows, which cannot
// happen while pairs are fixed.
inline TickerStats TickerOf(const Market& m, const Pair& p) {
  return m.Ticker(p.ID).value_or(TickerStats{.Pair = p});
}

// A trade's worth in whole target units: whole coins times the price of one coin.
inline double QuoteVolume(const Trade& t) {
  return static_cast<double>(t.Amount) / 1e8 * (static_cast<double>(t.Price) / 1e8);
}

// The "asks" and "bids" members of both order-book replies.
inline void WriteSides(base::JsonWriter& j, const BookDepth& depth) {
  j.Key("asks");
  levels(j, depth.Asks);
  j.Key("bids");
  levels(j, depth.Bids);
}

inline int64_t TradeMillis(const Trade& t) { return t.Timestamp * 1000; }

}  // namespace zelk::market
