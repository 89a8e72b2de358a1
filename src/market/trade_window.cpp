#include "market/trade_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk::market {
namespace {

// The first second inside the 24-hour window ending at `now`.
int64_t WindowStart(int64_t now) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return now < kMin + kTickerWindowSeconds ? kMin : now - kTickerWindowSeconds;
}

constexpr long double kUnitsPerCoin = 100000000.0L;

}  // namespace

void TradeWindow::Sum::Add(unsigned __int128 v) {
  const unsigned __int128 low = (static_cast<unsigned __int128>(w[1]) << 64 | w[0]) + v;
  if (low < v) ++w[2];
  w[0] = static_cast<uint64_t>(low);
  w[1] = static_cast<uint64_t>(low >> 64);
}

TradeWindow::Sum& TradeWindow::Sum::operator+=(const Sum& o) {
  Add(static_cast<unsigned __int128>(o.w[1]) << 64 | o.w[0]);
  w[2] += o.w[2];
  return *this;
}

long double TradeWindow::Sum::Value() const {
  // Each word is exact in a long double's 64-bit mantissa.
  return std::ldexp(static_cast<long double>(w[2]), 128) +
         std::ldexp(static_cast<long double>(w[1]), 64) + static_cast<long double>(w[0]);
}

void TradeWindow::Add(int64_t timestamp, uint64_t price, uint64_t amount) {
  // Trades only arrive here, so trimming here keeps both stores to the last 24 hours.
  const int64_t start = WindowStart(timestamp);
  while (!exact_.empty() && exact_.front().timestamp < start) exact_.pop_front();
  while (!folded_.empty() && folded_.front().second < start) folded_.pop_front();
  exact_.push_back({timestamp, price, amount});
  ++arrivals_;
  if (exact_.size() > exact_limit_) {
    const Exact& oldest = exact_.front();
    // Stamped before the start only when the clock stepped back; it never counts again.
    if (oldest.timestamp >= start) Fold(oldest, arrivals_ - exact_.size());
    exact_.pop_front();
  }
}

void TradeWindow::Fold(const Exact& t, uint64_t arrival) {
  auto it = folded_.end();
  if (folded_.empty() || folded_.back().second < t.timestamp) {
    it = folded_.insert(it, Second{t.timestamp, arrival, t.price, t.price, t.price, {}, {}});
  } else if (folded_.back().second == t.timestamp) {
    --it;
  } else {
    // Only a clock that stepped back lands anywhere but the newest second.
    it = std::lower_bound(folded_.begin(), folded_.end(), t.timestamp,
                          [](const Second& s, int64_t ts) { return s.second < ts; });
    if (it->second != t.timestamp) {
      it = folded_.insert(it, Second{t.timestamp, arrival, t.price, t.price, t.price, {}, {}});
    }
  }
  Second& s = *it;
  s.high = std::max(s.high, t.price);
  s.low = std::min(s.low, t.price);
  s.amount.Add(t.amount);
  s.notional.Add(static_cast<unsigned __int128>(t.amount) * t.price);
}

WindowFigures TradeWindow::Figures(int64_t now) const {
  WindowFigures f;
  const int64_t start = WindowStart(now);
  // Every folded trade came before every exact one, so the window opens in the folded part
  // when that holds any of it: with the trade that came first, whatever its second.
  const Second* opener = nullptr;
  Sum amount, notional;
  auto it = std::lower_bound(folded_.begin(), folded_.end(), start,
                             [](const Second& s, int64_t ts) { return s.second < ts; });
  for (; it != folded_.end(); ++it) {
    if (opener == nullptr) {
      f.High = it->high;
      f.Low = it->low;
    }
    if (opener == nullptr || it->first < opener->first) opener = &*it;
    f.High = std::max(f.High, it->high);
    f.Low = std::min(f.Low, it->low);
    amount += it->amount;
    notional += it->notional;
  }
  if (opener != nullptr) {
    f.Any = true;
    f.Open = opener->open;
    f.BaseVolume = static_cast<double>(amount.Value() / kUnitsPerCoin);
    f.TargetVolume = static_cast<double>(notional.Value() / (kUnitsPerCoin * kUnitsPerCoin));
  }
  for (const Exact& t : exact_) {
    if (t.timestamp < start) continue;
    if (!f.Any) {
      f.Any = true;
      f.Open = f.High = f.Low = t.price;
    }
    f.High = std::max(f.High, t.price);
    f.Low = std::min(f.Low, t.price);
    // Divide each factor first, then multiply, trade by trade in order: the published
    // figures depend on the exact rounding.
    const double coins = static_cast<double>(t.amount) / 100000000.0;
    f.BaseVolume += coins;
    f.TargetVolume += coins * (static_cast<double>(t.price) / 100000000.0);
  }
  return f;
}

}  // namespace zelk::market
