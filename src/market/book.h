// One trading pair's order book: resting orders in price-time priority, matching at the
// maker's price, and the pair's trade history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market/trade_window.h"

namespace zelk::market {

// Amounts are units of the base coin (1e8 per coin); prices are 1e-8 of the target currency
// per whole base coin; times are Unix seconds.

// "buy" or "sell"; anything else is refused where an order enters.
using Side = std::string;
inline constexpr std::string_view kBuy = "buy";
inline constexpr std::string_view kSell = "sell";

struct Pair {
  std::string ID;      // the whole configured entry, e.g. "ZELK_USDT"
  std::string Base;    // before the first underscore
  std::string Target;  // the rest
};

struct Order {
  std::string ID;
  std::string Pair;
  market::Side Side;
  uint64_t Price = 0;
  uint64_t Amount = 0;     // as entered; never changes
  uint64_t Remaining = 0;  // not yet filled
  int64_t Timestamp = 0;   // the second it was placed
};

// Immutable once made.
struct Trade {
  std::string ID;
  std::string Pair;
  uint64_t Price = 0;  // the resting order's price
  uint64_t Amount = 0;
  market::Side TakerSide;
  int64_t Timestamp = 0;  // the placement second of the incoming order
};

// Price and the summed remainder of every resting order at that price on one side.
struct DepthLevel {
  uint64_t Price = 0;
  uint64_t Total = 0;
  bool operator==(const DepthLevel&) const = default;
};

struct TickerStats {
  market::Pair Pair;
  uint64_t Last = 0;  // newest trade, whatever its age
  uint64_t Open = 0;  // oldest trade inside the window, else Last
  uint64_t High = 0;
  uint64_t Low = 0;
  double BaseVolume = 0;    // whole base coins inside the window
  double TargetVolume = 0;  // whole target units inside the window
  uint64_t Bid = 0;
  uint64_t Ask = 0;
};

// Bounds on what outside input can make a book hold.
inline constexpr size_t kMaxRestingOrders = 10'000;
// Each side holds at most half of them, so that filling one side never shuts the other.
inline constexpr size_t kMaxRestingPerSide = kMaxRestingOrders / 2;
inline constexpr size_t kMaxTrades = 100'000;
// Trades of the last 24 hours kept one by one for the ticker; above a million a day the
// oldest are folded per second. 24 bytes each.
inline constexpr size_t kExactWindowTrades = 1 << 20;

// 12 bytes from the secure random source as 24 lower-case hexadecimal characters.
std::string RandID();

// Not locked: the owning Market serialises access.
class Book {
 public:
  explicit Book(market::Pair pair) : pair_(std::move(pair)), window_(kExactWindowTrades) {}

  const market::Pair& pair() const { return pair_; }
  size_t resting() const { return bids_.size() + asks_.size(); }

  // False when `incoming` would rest on a side that already holds kMaxRestingPerSide orders
  // and it cannot take the place of that side's worst order.
  bool HasRoomFor(const Order& incoming) const;

  // Fills `incoming` against the opposite side, best first, and returns the trades made.
  std::vector<Trade> Match(Order& incoming, int64_t now);

  // Puts an order with a remainder into its side at its priority position; on a full side
  // its worst order leaves to make room (HasRoomFor said it may).
  void Rest(const Order& order);

  std::vector<DepthLevel> BidLevels(int depth) const { return Aggregate(bids_, depth); }
  std::vector<DepthLevel> AskLevels(int depth) const { return Aggregate(asks_, depth); }
  std::vector<Order> OpenOrders() const;
  std::vector<Trade> RecentTrades(int limit) const;
  TickerStats Ticker(int64_t now) const;

 private:
  // Priority within one side: better price first (`rank` is the price, complemented for
  // bids so both sides sort ascending), then earlier Timestamp, then arrival.
  struct Key {
    uint64_t rank;
    int64_t timestamp;
    uint64_t seq;
    auto operator<=>(const Key&) const = default;
  };
  using Ladder = std::map<Key, Order>;

  static std::vector<DepthLevel> Aggregate(const Ladder& side, int depth);
  void Record(const Trade& trade);

  market::Pair pair_;
  Ladder bids_;
  Ladder asks_;
  uint64_t next_seq_ = 0;
  // Newest last; the oldest are dropped beyond kMaxTrades.
  std::deque<Trade> trades_;
  // The 24-hour figures, which must not lose what the capped history above drops.
  TradeWindow window_;
};

}  // namespace zelk::market
