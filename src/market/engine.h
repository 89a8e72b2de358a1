// The market engine: one order book per configured trading pair behind one lock. No
// accounts, balances, fees, cancellation or persistence; everything lives in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/rwlock.h"
#include "market/book.h"

namespace zelk::market {

// Returns the current Unix second.
using Clock = std::function<int64_t()>;

struct Placement {
  market::Order Order;        // as it stood when its placement finished
  std::vector<Trade> Trades;  // in the order made; empty when it matched nothing
};

struct BookDepth {
  std::vector<DepthLevel> Bids;  // highest price first
  std::vector<DepthLevel> Asks;  // lowest price first
};

class Market {
 public:
  // One empty book per pair. A repeated identifier gets a fresh book in place of the earlier
  // one but is still listed twice by Pairs. Without a clock the system clock is used.
  explicit Market(const std::vector<Pair>& pairs, Clock clock = {});
  Market(const Market&) = delete;
  Market& operator=(const Market&) = delete;

  // The configured pairs in configuration order.
  std::vector<Pair> Pairs() const;

  // Enters a limit order, matches it in price-time priority at the makers' prices and rests
  // any remainder. Errors, checked in this order, change nothing: "market: invalid side %q",
  // "market: price and amount must be positive", "market: unknown pair %q" and, when the
  // order's own side already holds kMaxRestingPerSide orders and the order would match
  // nothing, "market: book full" unless it is priced better than that side's worst order,
  // which then leaves the book in its place.
  base::Result<Placement> Place(std::string_view pair, std::string_view side, uint64_t price,
                                uint64_t amount);

  // Reads of one pair, by exact identifier; nullopt for an unknown pair.
  // Depth: per-price totals, at most `depth` levels a side (0 or less: all of them).
  std::optional<BookDepth> Depth(std::string_view pair, int depth) const;
  // Copies of every resting order: bids best first, then asks best first.
  std::optional<std::vector<Order>> OpenOrders(std::string_view pair) const;
  // At most `limit` trades, newest first; the history keeps the newest kMaxTrades.
  std::optional<std::vector<Trade>> RecentTrades(std::string_view pair, int limit) const;
  // Last price, best bid and ask, and the figures of the last 24 hours.
  std::optional<TickerStats> Ticker(std::string_view pair) const;
  // Changes whenever an order enters any book, so a reply built from the books can be kept
  // until then.
  uint64_t Version() const { return version_.load(); }

 private:
  const Book* Find(std::string_view pair) const;

  mutable base::RWLock mu_;
  std::atomic<uint64_t> version_{0};
  Clock clock_;
  std::map<std::string, Book, std::less<>> books_;
  std::vector<std::string> order_;
};

std::unique_ptr<Market> New(const std::vector<Pair>& pairs);

}  // namespace zelk::market
