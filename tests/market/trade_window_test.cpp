#include "market/trade_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zelk::market {
namespace {

constexpr uint64_t kCoin = 100'000'000;
constexpr int64_t kDay = 86'400;

struct T {
  int64_t ts;
  uint64_t price, amount;
};

// The figures the plain way: the first `made` trades, walked oldest first and summed one by
// one.
WindowFigures Reference(const std::vector<T>& all, size_t made, int64_t now) {
  WindowFigures f;
  for (size_t i = 0; i < made; ++i) {
    const T& t = all[i];
    if (t.ts < now - kDay) continue;
    if (!f.Any) {
      f.Any = true;
      f.Open = f.High = f.Low = t.price;
    }
    f.High = std::max(f.High, t.price);
    f.Low = std::min(f.Low, t.price);
    const double coins = static_cast<double>(t.amount) / 1e8;
    f.BaseVolume += coins;
    f.TargetVolume += coins * (static_cast<double>(t.price) / 1e8);
  }
  return f;
}

// `n` trades, each in the second after the one before, except for bursts of up to 100 in one
// second and a clock that steps back one or two seconds at times: 300,000 span over two days.
// Whole coins at whole prices make every double sum exact, whatever its order; otherwise
// amounts and prices spread over the whole 64-bit range.
std::vector<T> Stream(uint64_t seed, size_t n, bool whole_coins) {
  std::mt19937_64 rng(seed);
  auto value = [&] {
    return whole_coins ? (1 + rng() % 1000) * kCoin : (rng() >> (rng() % 64)) | 1;
  };
  std::vector<T> out;
  int64_t ts = 1'700'000'000;
  while (out.size() < n) {
    const uint64_t r = rng() % 1000;
    size_t burst = 1;
    if (r < 20) {
      ts -= 1 + static_cast<int64_t>(rng() % 2);
    } else if (r < 30) {
      burst = 1 + rng() % 100;
    } else {
      ++ts;
    }
    for (size_t i = 0; i < burst; ++i) out.push_back({ts, value(), value()});
  }
  return out;
}

void ExpectFigures(const WindowFigures& got, const WindowFigures& want, bool exact_sums,
                   int64_t now) {
  EXPECT_EQ(got.Any, want.Any) << now;
  EXPECT_EQ(got.Open, want.Open) << now;
  EXPECT_EQ(got.High, want.High) << now;
  EXPECT_EQ(got.Low, want.Low) << now;
  if (exact_sums) {
    EXPECT_EQ(got.BaseVolume, want.BaseVolume) << now;
    EXPECT_EQ(got.TargetVolume, want.TargetVolume) << now;
  } else {
    // The one-by-one sum itself is only good to about a trade count's worth of roundings.
    EXPECT_NEAR(got.BaseVolume, want.BaseVolume, want.BaseVolume * 1e-9) << now;
    EXPECT_NEAR(got.TargetVolume, want.TargetVolume, want.TargetVolume * 1e-9) << now;
  }
}

// Cutoffs across the whole window, at each second the window's edges can fall on.
std::vector<int64_t> QueryTimes(std::mt19937_64& rng, int64_t newest) {
  std::vector<int64_t> at = {newest, newest + 1, newest + kDay - 1, newest + kDay,
                             newest + kDay + 1};
  for (int i = 0; i < 4; ++i) at.push_back(newest + static_cast<int64_t>(rng() % kDay));
  return at;
}

TEST(TradeWindow, OpensWithTheFirstTradeMadeWhenTheClockSteppedBack) {
  // The second trade is stamped later than the third, which lands in a second not seen yet.
  const int64_t t0 = 1'700'000'000;
  const std::vector<T> all = {
      {t0, 7 * kCoin, kCoin}, {t0 + 2, 8 * kCoin, kCoin}, {t0 + 1, 9 * kCoin, kCoin}};
  for (size_t limit : {0, 1, 3}) {
    TradeWindow w(limit);
    for (const T& t : all) w.Add(t.ts, t.price, t.amount);
    for (int64_t now = t0 + kDay; now <= t0 + 2 + kDay + 1; ++now) {
      SCOPED_TRACE(testing::Message() << "limit " << limit);
      ExpectFigures(w.Figures(now), Reference(all, all.size(), now), true, now);
    }
  }
}

TEST(TradeWindow, SumsTradeByTradeWhileTheWindowHoldsNoMoreThanTheLimit) {
  // The window never holds 200,000 of these.
  const std::vector<T> all = Stream(1, 300'000, false);
  TradeWindow w(200'000);
  std::mt19937_64 rng(2);
  int64_t newest = all.front().ts;
  for (size_t i = 0; i < all.size(); ++i) {
    w.Add(all[i].ts, all[i].price, all[i].amount);
    newest = std::max(newest, all[i].ts);
    if (i % 20'000 != 0 && i + 1 != all.size()) continue;
    ASSERT_EQ(w.folded_seconds(), 0u);
    for (int64_t now : QueryTimes(rng, newest)) {
      ExpectFigures(w.Figures(now), Reference(all, i + 1, now), true, now);
    }
  }
}

TEST(TradeWindow, StaysBoundedPastTheLimitAndKeepsTheFigures) {
  const struct {
    size_t limit;
    bool whole_coins;
  } cases[] = {{0, true}, {50, true}, {50, false}, {3000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " whole " << c.whole_coins);
    const std::vector<T> all = Stream(3 + c.limit, 300'000, c.whole_coins);
    TradeWindow w(c.limit);
    std::mt19937_64 rng(4);
    int64_t newest = all.front().ts;
    size_t most_folded = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      w.Add(all[i].ts, all[i].price, all[i].amount);
      newest = std::max(newest, all[i].ts);
      // A day of seconds, widened by as much as the clock now stands behind its newest.
      ASSERT_LE(w.exact_trades(), c.limit);
      ASSERT_LE(w.folded_seconds(), static_cast<size_t>(kDay + 1 + newest - all[i].ts));
      most_folded = std::max(most_folded, w.folded_seconds());
      if (i % 50'000 != 0 && i + 1 != all.size()) continue;
      for (int64_t now : QueryTimes(rng, newest)) {
        ExpectFigures(w.Figures(now), Reference(all, i + 1, now), c.whole_coins, now);
      }
    }
    EXPECT_EQ(w.exact_trades(), c.limit);
    EXPECT_GT(most_folded, 80'000u);  // the stream did fill a day of folded seconds
  }
}

}  // namespace
}  // namespace zelk::market
