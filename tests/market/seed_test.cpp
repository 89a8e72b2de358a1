#include "market/seed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "market/engine.h"

namespace zelk::market {
namespace {

constexpr uint64_t kCoin = 100'000'000;
constexpr int64_t kNow = 1'700'000'000;

std::vector<DepthLevel> Ladder(uint64_t first, int64_t step, uint64_t best_size) {
  std::vector<DepthLevel> out;
  for (uint64_t i = 1; i <= 8; ++i) {
    out.push_back({first + static_cast<uint64_t>(static_cast<int64_t>(i - 1) * step),
                   (i == 1 ? best_size : 50 + 10 * i) * kCoin});
  }
  return out;
}

class SeedTest : public ::testing::Test {
 protected:
  int64_t now_ = kNow;
  Market m_{{{"ZELK_USDT", "ZELK", "USDT"},
             {"ZELK_BTC", "ZELK", "BTC"},
             {"ZELK_EUR", "ZELK", "EUR"},
             {"ZELK_GBP", "ZELK", "GBP"},
             {"ZELK_XAU", "ZELK", "XAU"}},
            [this] { return now_; }};
  void SetUp() override {
    SeedLiquidity(m_, {{"ZELK_USDT", 10'000'000}, {"ZELK_BTC", 200}, {"ZELK_GBP", 0},
                       {"ZELK_XAU", 50}, {"NOT_CONFIGURED", 1'000}});
  }
};

TEST_F(SeedTest, LaddersAroundTheReference) {
  // 0.099 down to 0.092 and 0.101 up to 0.108; the crossing pair leaves 40 and 30 coins at
  // the best levels.
  BookDepth usdt = m_.Depth("ZELK_USDT", 0).value();
  EXPECT_EQ(usdt.Bids, Ladder(9'900'000, -100'000, 40));
  EXPECT_EQ(usdt.Asks, Ladder(10'100'000, 100'000, 30));
  EXPECT_EQ(m_.OpenOrders("ZELK_USDT")->size(), 16u);

  BookDepth btc = m_.Depth("ZELK_BTC", 0).value();
  EXPECT_EQ(btc.Bids, Ladder(198, -2, 40));
  EXPECT_EQ(btc.Asks, Ladder(202, 2, 30));
}

TEST_F(SeedTest, TwoTradesAndTheirTicker) {
  std::vector<Trade> trades = m_.RecentTrades("ZELK_USDT", 10).value();
  ASSERT_EQ(trades.size(), 2u);
  // Newest first: the sell of 20 at reference - 1 step after the buy of 30 at + 1 step.
  EXPECT_EQ(trades[0].TakerSide, "sell");
  EXPECT_EQ(trades[0].Price, 9'900'000u);
  EXPECT_EQ(trades[0].Amount, 20 * kCoin);
  EXPECT_EQ(trades[1].TakerSide, "buy");
  EXPECT_EQ(trades[1].Price, 10'100'000u);
  EXPECT_EQ(trades[1].Amount, 30 * kCoin);
  EXPECT_EQ(trades[0].Timestamp, kNow);
  EXPECT_EQ(trades[1].Timestamp, kNow);

  TickerStats t = m_.Ticker("ZELK_USDT").value();
  EXPECT_EQ(t.Last, 9'900'000u);
  EXPECT_EQ(t.Low, 9'900'000u);
  EXPECT_EQ(t.Bid, 9'900'000u);
  EXPECT_EQ(t.Open, 10'100'000u);
  EXPECT_EQ(t.High, 10'100'000u);
  EXPECT_EQ(t.Ask, 10'100'000u);
  EXPECT_EQ(t.BaseVolume, 50.0);

  // A day later the two trades have left the window.
  now_ += 86'401;
  t = m_.Ticker("ZELK_USDT").value();
  EXPECT_EQ(t.Last, 9'900'000u);
  EXPECT_EQ(t.Open, 9'900'000u);
  EXPECT_EQ(t.High, 0u);
  EXPECT_EQ(t.Low, 0u);
  EXPECT_EQ(t.BaseVolume, 0.0);
}

TEST_F(SeedTest, PairsWithoutAReferenceStayEmpty) {
  for (const char* pair : {"ZELK_EUR", "ZELK_GBP"}) {
    EXPECT_TRUE(m_.OpenOrders(pair)->empty()) << pair;
    EXPECT_TRUE(m_.RecentTrades(pair, 10)->empty()) << pair;
    TickerStats t = m_.Ticker(pair).value();
    EXPECT_EQ(t.Last + t.Open + t.High + t.Low + t.Bid + t.Ask, 0u) << pair;
    EXPECT_EQ(t.BaseVolume, 0.0) << pair;
  }
}

TEST_F(SeedTest, ReferenceBelowOneHundredHasNoStep) {
  // Every order sits at 50: each ladder sell fills the buy before it, and the final sell of 20
  // takes from the buy of 30.
  std::vector<Trade> trades = m_.RecentTrades("ZELK_XAU", 100).value();
  ASSERT_EQ(trades.size(), 9u);
  for (const Trade& t : trades) EXPECT_EQ(t.Price, 50u);
  std::vector<Order> open = m_.OpenOrders("ZELK_XAU").value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Side, "buy");
  EXPECT_EQ(open[0].Remaining, 10 * kCoin);
}

TEST(Seed, AskBeyondSixtyFourBitsIsSkipped) {
  Market m({{"ZELK_USDT", "ZELK", "USDT"}});
  // About 2.5 steps of room above the reference: asks 3 to 8 would wrap to tiny prices.
  const uint64_t ref = UINT64_MAX - 5 * (UINT64_MAX / 200);
  SeedLiquidity(m, {{"ZELK_USDT", ref}});
  BookDepth depth = m.Depth("ZELK_USDT", 0).value();
  EXPECT_EQ(depth.Bids.size(), 8u);
  ASSERT_EQ(depth.Asks.size(), 2u);
  for (const DepthLevel& l : depth.Asks) EXPECT_GT(l.Price, ref);
  EXPECT_EQ(m.RecentTrades("ZELK_USDT", 10)->size(), 2u);
}

}  // namespace
}  // namespace zelk::market
