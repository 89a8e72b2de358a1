// The 24-hour figures of one pair's trades, in memory that no trade rate can grow past a
// fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace zelk::market {

inline constexpr int64_t kTickerWindowSeconds = 86'400;

// The trades of the window ending at some second; all zero when it holds none.
struct WindowFigures {
  bool Any = false;
  uint64_t Open = 0;  // the first trade inside the window in the order made
  uint64_t High = 0;
  uint64_t Low = 0;
  double BaseVolume = 0;    // whole base coins
  double TargetVolume = 0;  // whole target units
};

// The published volumes are sums of doubles taken trade by trade in order, and no aggregate
// reproduces that rounding once the oldest trades must leave the sum. So the newest
// `exact_limit` trades of the window are kept one by one (24 bytes each) and summed as ever;
// older ones still inside the window are folded into one record per second, whose prices
// stay exact and whose volumes are exact integer sums, rounded once. The figures are
// therefore unchanged while the window holds at most `exact_limit` trades; past that the
// volumes can differ from the trade-by-trade sums in their last bits only.
class TradeWindow {
 public:
  explicit TradeWindow(size_t exact_limit) : exact_limit_(exact_limit) {}

  // Trades come in the order made, stamped with their second.
  void Add(int64_t timestamp, uint64_t price, uint64_t amount);

  // The trades stamped at or after `now` less 24 hours.
  WindowFigures Figures(int64_t now) const;

  size_t exact_trades() const { return exact_.size(); }
  size_t folded_seconds() const { return folded_.size(); }

 private:
  struct Exact {
    int64_t timestamp;
    uint64_t price;
    uint64_t amount;
  };
  // A sum of up to 2^64 products of two 64-bit numbers, without rounding.
  struct Sum {
    uint64_t w[3] = {0, 0, 0};
    void Add(unsigned __int128 v);
    Sum& operator+=(const Sum& o);
    long double Value() const;
  };
  struct Second {
    int64_t second;
    uint64_t first;  // arrival number of its first trade, which set `open`
    uint64_t open, high, low;
    Sum amount;    // units of the base coin
    Sum notional;  // amount times price
  };

  void Fold(const Exact& t, uint64_t arrival);

  size_t exact_limit_;
  uint64_t arrivals_ = 0;  // trades ever added; exact_ holds the newest of them
  std::deque<Exact> exact_;
  // Ascending by second, one record per second. A trade leaves the window once a newer one
  // is stamped more than 24 hours after it, so a clock that runs forward keeps at most
  // 86,401 of these.
  std::deque<Second> folded_;
};

}  // namespace zelk::market
