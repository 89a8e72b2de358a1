/*
 * Exercises the read side of Market (Depth, OpenOrders, RecentTrades and Ticker) on books filled
 * through Place. The ReadsTest fixture builds a two-pair market whose clock lambda returns the
 * mutable now_, so a test moves time by assigning now_ before a call; trades are stamped and the
 * 24-hour window is measured from it. Put asserts that each placement succeeds, and Seed builds a
 * crossing ladder on top of Put. Expected figures are worked out by hand from the matching rules,
 * with float volume sums taken from Python where rounding matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "market/engine.h"

namespace zelk::market {
namespace {

constexpr uint64_t kCoin = 100'000'000;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const std::string kPair = "ZELK_USDT";

class ReadsTest : public ::testing::Test {
 protected:
  int64_t now_ = 1'700'000'000;
  // The lambda captures this, so the clock yields whatever now_ holds at each call, not its value
  // at construction.
  Market m_{{{"ZELK_USDT", "ZELK", "USDT"}, {"ZELK_BTC", "ZELK", "BTC"}}, [this] { return now_; }};

  void Put(std::string_view side, uint64_t price, uint64_t amount,
           const std::string& pair = kPair) {
    auto r = m_.Place(pair, side, price, amount);
    // An ASSERT in a void helper only returns from Put; the failure is recorded and the calling
    // test goes on.
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // A symmetric ladder of 16 orders around `ref` and two crossing orders, as a freshly
  // started market shows it.
  void Seed(const std::string& pair, uint64_t ref) {
    // Integer division: any ref below 100 gives a step of 0, which puts every rung at ref so each
    // sell crosses the buy placed just before it.
    const uint64_t step = ref / 100;
    for (uint64_t i = 1; i <= 8; ++i) {
      // Rung i carries 50 + 10 i coins, from 60 at the inner rungs to 130 at the outer ones.
      Put(kBuy, ref - i * step, (50 + 10 * i) * kCoin, pair);
      Put(kSell, ref + i * step, (50 + 10 * i) * kCoin, pair);
    }
    // This buy takes 30 of the 60 coins at the best ask (ref + step); the sell below then takes 20
    // of the 60 at the best bid, leaving 40.
    Put(kBuy, ref + step, 30 * kCoin, pair);
    Put(kSell, ref - step, 20 * kCoin, pair);
  }
};

// Rounds the double to eight decimals, so volumes compare as text instead of by exact binary
// value.
std::string Fixed8(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  return buf;
}

TEST_F(ReadsTest, DepthSumsRemaindersPerLevelBestFirst) {
  Put(kBuy, 100, 100 * kCoin);
  Put(kBuy, 98, 7);
  Put(kBuy, 100, 40 * kCoin);
  Put(kBuy, 99, 5);
  Put(kSell, 100, 40 * kCoin);  // leaves the first bid with 60 coins
  Put(kSell, 101, 3);
  Put(kSell, 105, 1);
  Put(kSell, 101, 4);

  using L = std::vector<DepthLevel>;
  // Level 100 sums both bids' remainders (60 + 40 = 100 coins), and level 101 adds the two asks, 3
  // + 4 = 7.
  const L all_bids{{100, 100 * kCoin}, {99, 5}, {98, 7}};
  const L all_asks{{101, 7}, {105, 1}};
  struct Case {
    int depth;
    L bids, asks;
  } cases[] = {
      {1, {{100, 100 * kCoin}}, {{101, 7}}},
      {2, {{100, 100 * kCoin}, {99, 5}}, all_asks},
      {3, all_bids, all_asks},
      {500, all_bids, all_asks},
      {0, all_bids, all_asks},
      {-4, all_bids, all_asks},
  };
  // Depth 0 and negative depths return every level, as does a depth larger than the level count.
  for (const Case& c : cases) {
    auto d = m_.Depth(kPair, c.depth);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Bids, c.bids) << "depth " << c.depth;
    EXPECT_EQ(d->Asks, c.asks) << "depth " << c.depth;
  }

  // A known pair with an empty book succeeds with empty sides; only an unknown pair fails, and
  // pair ids match case-sensitively.
  auto empty = m_.Depth("ZELK_BTC", 50);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Bids.empty());
  EXPECT_TRUE(empty->Asks.empty());
  EXPECT_FALSE(m_.Depth("zelk_usdt", 50).has_value());
}

TEST_F(ReadsTest, DepthTotalsSaturateInsteadOfWrapping) {
  // kMax - 5 plus 5 lands exactly on kMax; the later extra unit must pin the level at kMax instead
  // of wrapping to 0.
  Put(kBuy, 100, kMax - 5);
  Put(kBuy, 100, 5);  // exactly the largest value
  Put(kBuy, 90, 2);
  // Two kMax asks at one price would wrap far below kMax under plain uint64 addition.
  Put(kSell, 200, kMax);
  Put(kSell, 200, kMax);
  Put(kSell, 200, 1);
  Put(kSell, 300, 9);
  auto d = m_.Depth(kPair, 0);
  EXPECT_EQ(d->Bids, (std::vector<DepthLevel>{{100, kMax}, {90, 2}}));
  Put(kBuy, 100, 1);
  EXPECT_EQ(m_.Depth(kPair, 1)->Bids, (std::vector<DepthLevel>{{100, kMax}}));
  // d was read before the extra bid, so its asks reflect the book at that earlier point.
  EXPECT_EQ(d->Asks, (std::vector<DepthLevel>{{200, kMax}, {300, 9}}));
}

TEST_F(ReadsTest, OpenOrdersListBidsThenAsksEachBestFirst) {
  Put(kSell, 120, 4);
  Put(kBuy, 100, 1);
  Put(kSell, 110, 2);
  Put(kBuy, 105, 3);
  Put(kSell, 105, 1);  // partly fills the best bid
  auto open = m_.OpenOrders(kPair);
  ASSERT_TRUE(open.has_value());
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const Order& o : *open) got.emplace_back(o.Side, o.Price);
  // Bids descending, then asks ascending; the partly filled bid at 105 still leads with Remaining
  // 2 of Amount 3.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"buy", 105}, {"buy", 100}, {"sell", 110}, {"sell", 120}}));
  EXPECT_EQ((*open)[0].Remaining, 2u);
  EXPECT_EQ((*open)[0].Amount, 3u);

  auto none = m_.OpenOrders("ZELK_BTC");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A bare asset name is not a pair id, so the call fails.
  EXPECT_FALSE(m_.OpenOrders("ZELK").has_value());
}

TEST_F(ReadsTest, RecentTradesNewestFirstUpToTheLimit) {
  Put(kSell, 10, 1);
  Put(kSell, 11, 1);
  Put(kSell, 12, 1);
  // The buy sweeps the asks from 10 upward, making trades at 10, 11 and 12 in that order, so
  // newest first reads 12, 11, 10.
  Put(kBuy, 12, 3);
  // The trades are read with the clock already past their timestamp.
  now_ += 1;
  auto trades = m_.RecentTrades(kPair, 5);
  ASSERT_TRUE(trades.has_value());
  ASSERT_EQ(trades->size(), 3u);
  EXPECT_EQ((*trades)[0].Price, 12u);
  EXPECT_EQ((*trades)[1].Price, 11u);
  EXPECT_EQ((*trades)[2].Price, 10u);
  auto one = m_.RecentTrades(kPair, 1);
  ASSERT_EQ(one->size(), 1u);
  // A limit of 1 keeps only the newest trade, the same one (by ID) that heads the longer list.
  EXPECT_EQ((*one)[0].ID, (*trades)[0].ID);

  auto none = m_.RecentTrades("ZELK_BTC", 200);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(m_.RecentTrades("BTC", 200).has_value());
}

TEST_F(ReadsTest, TickerWithoutTradesShowsOnlyTheBook) {
  Put(kBuy, 95, 1);
  Put(kSell, 105, 1);
  auto s = m_.Ticker(kPair);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Pair.ID, kPair);
  EXPECT_EQ(s->Pair.Target, "USDT");
  EXPECT_EQ(s->Bid, 95u);
  EXPECT_EQ(s->Ask, 105u);
  // With no trade ever made, every trade figure is 0; Bid and Ask come from the book alone.
  EXPECT_EQ(s->Last, 0u);
  EXPECT_EQ(s->Open, 0u);
  EXPECT_EQ(s->High, 0u);
  EXPECT_EQ(s->Low, 0u);
  EXPECT_EQ(s->BaseVolume, 0.0);
  EXPECT_EQ(s->TargetVolume, 0.0);
  EXPECT_FALSE(m_.Ticker("ZELK_ETH").has_value());
}

TEST_F(ReadsTest, TickerWindowIsTheLastTwentyFourHours) {
  const int64_t t0 = now_;
  // Each price trades one coin at t0, in the order 12M, 10M, 11M, so 11M is the last.
  for (uint64_t price : {12'000'000, 10'000'000, 11'000'000}) {
    Put(kSell, price, kCoin);
    Put(kBuy, price, kCoin);
  }
  struct Case {
    int64_t at;
    uint64_t last, open, high, low;
    double base, target;  // summed trade by trade (python float arithmetic)
  } cases[] = {
      {t0, 11'000'000, 12'000'000, 12'000'000, 10'000'000, 3.0, 0.33},
      {t0 + 86'400, 11'000'000, 12'000'000, 12'000'000, 10'000'000, 3.0, 0.33},  // at the cutoff
      {t0 + 86'401, 11'000'000, 11'000'000, 0, 0, 0.0, 0.0},
  };
  // Target volume sums price × amount in whole units, 0.12 + 0.10 + 0.11 = 0.33. A trade exactly
  // 86,400 s old still counts; one second later the window is empty, yet Last and Open both keep
  // the last price, 11M, while High, Low and the volumes drop to 0.
  for (const Case& c : cases) {
    now_ = c.at;
    auto s = *m_.Ticker(kPair);
    EXPECT_EQ(s.Last, c.last) << c.at - t0;
    EXPECT_EQ(s.Open, c.open) << c.at - t0;
    EXPECT_EQ(s.High, c.high) << c.at - t0;
    EXPECT_EQ(s.Low, c.low) << c.at - t0;
    EXPECT_EQ(s.BaseVolume, c.base) << c.at - t0;
    EXPECT_EQ(s.TargetVolume, c.target) << c.at - t0;
  }

  // A day later one new trade: the window holds it alone.
  now_ = t0 + 2 * 86'400;
  // The sell rests 2 coins at 9M; the buy at 9.5M takes 1 coin at the maker's 9M, leaving 1 coin
  // as the only ask and no bid.
  Put(kSell, 9'000'000, 2 * kCoin);
  Put(kBuy, 9'500'000, kCoin);
  auto s = *m_.Ticker(kPair);
  EXPECT_EQ(s.Last, 9'000'000u);
  EXPECT_EQ(s.Open, 9'000'000u);
  EXPECT_EQ(s.High, 9'000'000u);
  EXPECT_EQ(s.Low, 9'000'000u);
  EXPECT_EQ(s.BaseVolume, 1.0);
  // 0.09 per coin (9M hundred-millionths) times 1 coin.
  EXPECT_EQ(s.TargetVolume, 0.09);
  EXPECT_EQ(s.Ask, 9'000'000u);
  EXPECT_EQ(s.Bid, 0u);
}

TEST_F(ReadsTest, NewTradesKeepOlderOnesThatAreStillInsideTheWindow) {
  const int64_t t0 = now_;
  auto trade = [&](int64_t at, uint64_t price) {
    now_ = at;
    Put(kSell, price, kCoin);
    Put(kBuy, price, kCoin);
  };
  trade(t0, 500);
  trade(t0 + 86'400, 700);  // the first trade sits exactly on this one's window start
  auto s = *m_.Ticker(kPair);
  EXPECT_EQ(s.Open, 500u);
  EXPECT_EQ(s.Low, 500u);
  EXPECT_EQ(s.BaseVolume, 2.0);
  // At t0 + 86,401 the trade at 500 falls out, so Open moves to 700 while the 700 and 600 trades
  // make up the window.
  trade(t0 + 86'401, 600);
  s = *m_.Ticker(kPair);
  EXPECT_EQ(s.Open, 700u);
  EXPECT_EQ(s.Low, 600u);
  EXPECT_EQ(s.High, 700u);
  EXPECT_EQ(s.Last, 600u);
  EXPECT_EQ(s.BaseVolume, 2.0);
}

TEST_F(ReadsTest, SeededLadderFigures) {
  // On the USDT pair the step is 100,000: bids run from 9.9M down to 9.2M and asks from 10.1M up
  // to 10.8M, then the crossing buy trades 30 coins at 10.1M and the crossing sell 20 coins at
  // 9.9M.
  Seed("ZELK_USDT", 10'000'000);
  Seed("ZELK_BTC", 200);

  auto usdt = *m_.Ticker("ZELK_USDT");
  EXPECT_EQ(usdt.Bid, 9'900'000u);
  EXPECT_EQ(usdt.Ask, 10'100'000u);
  EXPECT_EQ(usdt.Last, 9'900'000u);
  EXPECT_EQ(usdt.Low, 9'900'000u);
  EXPECT_EQ(usdt.Open, 10'100'000u);
  EXPECT_EQ(usdt.High, 10'100'000u);
  EXPECT_EQ(Fixed8(usdt.BaseVolume), "50.00000000");
  // 30 × 0.101 + 20 × 0.099 = 3.03 + 1.98 = 5.01.
  EXPECT_EQ(Fixed8(usdt.TargetVolume), "5.01000000");
  auto btc = *m_.Ticker("ZELK_BTC");
  EXPECT_EQ(btc.Bid, 198u);
  EXPECT_EQ(btc.Ask, 202u);
  // The BTC step is 2: 30 × 0.00000202 + 20 × 0.00000198 = 0.0001002.
  EXPECT_EQ(Fixed8(btc.TargetVolume), "0.00010020");

  auto d = *m_.Depth("ZELK_USDT", 50);
  ASSERT_EQ(d.Bids.size(), 8u);
  ASSERT_EQ(d.Asks.size(), 8u);
  EXPECT_EQ(d.Bids[0], (DepthLevel{9'900'000, 40 * kCoin}));
  EXPECT_EQ(d.Asks[0], (DepthLevel{10'100'000, 30 * kCoin}));
  EXPECT_EQ(d.Bids[7], (DepthLevel{9'200'000, 130 * kCoin}));
  EXPECT_EQ(d.Asks[7], (DepthLevel{10'800'000, 130 * kCoin}));

  auto trades = *m_.RecentTrades("ZELK_USDT", 10);
  ASSERT_EQ(trades.size(), 2u);
  // The crossing sell was placed last, so its trade is the newest.
  EXPECT_EQ(trades[0].TakerSide, "sell");
  EXPECT_EQ(trades[1].TakerSide, "buy");
}

TEST_F(ReadsTest, SeedWithZeroStepCrossesEachLadderPair) {
  // Step 0 puts every rung at 50. Each ladder sell fully fills the buy just placed (8 trades), the
  // 30-coin buy then rests, and the 20-coin sell trades against it, leaving 10 coins: 9 trades in
  // all.
  Seed("ZELK_BTC", 50);
  const auto trades = m_.RecentTrades("ZELK_BTC", 100).value();
  EXPECT_EQ(trades.size(), 9u);
  for (const Trade& t : trades) EXPECT_EQ(t.Price, 50u);
  auto open = *m_.OpenOrders("ZELK_BTC");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Side, "buy");
  EXPECT_EQ(open[0].Remaining, 10 * kCoin);
}

TEST_F(ReadsTest, TradeHistoryIsCappedButTheTickerStaysExact) {
  // 21 rounds of 5,000 one-unit trades, round r at price 1000 + r: 5,000 more than the cap.
  constexpr int kRounds = 21, kPerRound = 5000;
  // Holds only when kMaxTrades is 100,000, so exactly one round's worth of trades overflows the
  // history.
  static_assert(kRounds * kPerRound == kMaxTrades + kPerRound);
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPerRound; ++i) Put(kSell, 1000 + r, 1);
    // One buy sweeps the round's 5,000 one-unit asks, making 5,000 trades at the round's price.
    Put(kBuy, 1000 + r, kPerRound);
  }
  // A limit far above the cap returns the whole retained history.
  auto trades = *m_.RecentTrades(kPair, 1 << 20);
  ASSERT_EQ(trades.size(), kMaxTrades);
  EXPECT_EQ(trades.front().Price, 1020u);
  EXPECT_EQ(trades.back().Price, 1001u);  // round 0 is gone from the history

  auto s = *m_.Ticker(kPair);
  EXPECT_EQ(s.Open, 1000u);  // ...but not from the 24-hour figures
  EXPECT_EQ(s.Low, 1000u);
  EXPECT_EQ(s.High, 1020u);
  EXPECT_EQ(s.Last, 1020u);
  // Sums of all 105,000 trades in order, from python float arithmetic.
  EXPECT_EQ(s.BaseVolume, 0.001050000000001744);
  EXPECT_EQ(s.TargetVolume, 1.0604999999978652e-08);

  // Past the window, Open falls back to the last price, 1020, while High and the volumes read 0.
  now_ += 86'401;
  s = *m_.Ticker(kPair);
  EXPECT_EQ(s.Open, 1020u);
  EXPECT_EQ(s.High, 0u);
  EXPECT_EQ(s.BaseVolume, 0.0);
}

}  // namespace
}  // namespace zelk::market
