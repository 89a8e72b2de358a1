/*
 * Checks the Market matching engine through Place and OpenOrders: price-time priority, fills at
 * the maker's price, resting of the remainder, the order of refusals, and the per-side and
 * whole-book limits. EngineTest holds a two-pair market on a clock moved by hand; Put places on
 * ZELK_USDT and returns the Placement, and BookIDs reads resting IDs in OpenOrders order. A
 * ReferenceBook of plain sorted vectors replays a random stream and must agree fill by fill and
 * order by order. A threaded test checks that concurrent placements conserve quantity and never
 * leave the book crossed.
 */
#include "market/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"

namespace zelk::market {
namespace {

constexpr uint64_t kCoin = 100'000'000;
const std::string kPair = "ZELK_USDT";

// A market on a clock the test moves by hand.
class EngineTest : public ::testing::Test {
 protected:
  int64_t now_ = 1'700'000'000;
  Market m_{{{"ZELK_USDT", "ZELK", "USDT"}, {"ZELK_BTC", "ZELK", "BTC"}}, [this] { return now_; }};

  // Uses EXPECT rather than ASSERT because the helper returns a value; a refused order yields an
  // empty Placement and the test keeps going.
  Placement Put(std::string_view side, uint64_t price, uint64_t amount) {
    auto r = m_.Place(kPair, side, price, amount);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? *r : Placement{};
  }
  // IDs come in OpenOrders order: bids best first, then asks best first, each price level by
  // timestamp and then arrival.
  std::vector<std::string> BookIDs() {
    std::vector<std::string> ids;
    const auto open = m_.OpenOrders(kPair).value();
    for (const Order& o : open) ids.push_back(o.ID);
    return ids;
  }
};

// Price and amount of one trade; the defaulted == lets whole fill lists compare in one EXPECT_EQ.
struct Fill {
  uint64_t price, amount;
  bool operator==(const Fill&) const = default;
};
// A resting order reduced to side, price and remaining quantity, for the same kind of comparison.
struct Resting {
  std::string side;
  uint64_t price, remaining;
  bool operator==(const Resting&) const = default;
};
std::vector<Fill> Fills(const std::vector<Trade>& trades) {
  std::vector<Fill> out;
  for (const Trade& t : trades) out.push_back({t.Price, t.Amount});
  return out;
}

TEST_F(EngineTest, SweepsAsksAtMakerPricesAndRestsTheRemainder) {
  Put(kSell, 13, 40 * kCoin);
  Put(kSell, 10, 30 * kCoin);
  Put(kSell, 11, 50 * kCoin);
  // The buy crosses the asks at 10 and 11 but stops at 13, above its limit of 12: 30 + 50 coins
  // trade and 20 rest.
  Placement p = Put(kBuy, 12, 100 * kCoin);

  EXPECT_EQ(Fills(p.Trades), (std::vector<Fill>{{10, 30 * kCoin}, {11, 50 * kCoin}}));
  for (const Trade& t : p.Trades) {
    EXPECT_EQ(t.Pair, kPair);
    EXPECT_EQ(t.TakerSide, "buy");
    EXPECT_EQ(t.Timestamp, now_);
  }
  EXPECT_EQ(p.Order.Amount, 100 * kCoin);
  EXPECT_EQ(p.Order.Remaining, 20 * kCoin);
  auto open = *m_.OpenOrders(kPair);
  ASSERT_EQ(open.size(), 2u);
  // The rested bid is listed ahead of the untouched ask at 13.
  EXPECT_EQ(open[0].ID, p.Order.ID);
  EXPECT_EQ(open[0].Remaining, 20 * kCoin);
  EXPECT_EQ(open[1].Price, 13u);
}

TEST_F(EngineTest, MatchingCases) {
  struct Order3 {
    std::string_view side;
    uint64_t price, amount;
  };
  struct Case {
    std::string name;
    std::vector<Order3> book;  // placed in this order, none crossing
    Order3 incoming;
    std::vector<Fill> fills;
    uint64_t remaining;
    std::vector<Resting> after;
  } cases[] = {
      {"buy at exactly the best ask trades", {{"sell", 10, 5}}, {"buy", 10, 5}, {{10, 5}}, 0, {}},
      {"buy one below the best ask rests",
       {{"sell", 10, 5}},
       {"buy", 9, 5},
       {},
       5,
       {{"buy", 9, 5}, {"sell", 10, 5}}},
      {"sell at exactly the best bid trades", {{"buy", 10, 5}}, {"sell", 10, 2}, {{10, 2}}, 0,
       {{"buy", 10, 3}}},
      {"sell one above the best bid rests",
       {{"buy", 10, 5}},
       {"sell", 11, 5},
       {},
       5,
       {{"buy", 10, 5}, {"sell", 11, 5}}},
      {"sell sweeps bid levels best first at each bid's price",
       {{"buy", 10, 5}, {"buy", 12, 3}, {"buy", 11, 4}, {"buy", 9, 1}},
       {"sell", 10, 10},
       {{12, 3}, {11, 4}, {10, 3}},
       0,
       {{"buy", 10, 2}, {"buy", 9, 1}}},
      {"price improvement goes to the taker", {{"buy", 15, 5}}, {"sell", 1, 5}, {{15, 5}}, 0, {}},
      {"taker fills completely, maker keeps the rest",
       {{"sell", 10, 10}},
       {"buy", 11, 4},
       {{10, 4}},
       0,
       {{"sell", 10, 6}}},
      {"taker empties the opposite side and rests",
       {{"sell", 10, 2}, {"sell", 11, 2}},
       {"buy", 20, 7},
       {{10, 2}, {11, 2}},
       3,
       {{"buy", 20, 3}}},
      {"empty book: rests whole", {}, {"sell", 10, 5}, {}, 5, {{"sell", 10, 5}}},
  };
  for (const Case& c : cases) {
    // Each case builds a fresh market with no clock argument, so cases share no state with m_ or
    // with each other.
    Market m({{kPair, "ZELK", "USDT"}});
    // The book entries are chosen so that none crosses, and each must be accepted.
    for (const Order3& o : c.book) ASSERT_TRUE(m.Place(kPair, o.side, o.price, o.amount)) << c.name;
    auto p = m.Place(kPair, c.incoming.side, c.incoming.price, c.incoming.amount);
    ASSERT_TRUE(p.has_value()) << c.name;
    // In the sweep case the bids are 12(3), 11(4), 10(5) and 9(1); the sell of 10 at 10 takes 3 +
    // 4 + 3, leaving 2 at 10 and the bid at 9, which lies below its limit.
    EXPECT_EQ(Fills(p->Trades), c.fills) << c.name;
    EXPECT_EQ(p->Order.Remaining, c.remaining) << c.name;
    // Amount stays the placed quantity, however much of it filled.
    EXPECT_EQ(p->Order.Amount, c.incoming.amount) << c.name;
    std::vector<Resting> after;
    const auto open = m.OpenOrders(kPair).value();
    for (const Order& o : open) after.push_back({o.Side, o.Price, o.Remaining});
    EXPECT_EQ(after, c.after) << c.name;
  }
}

TEST_F(EngineTest, TimePriorityFollowsTimestampThenArrival) {
  std::string a = Put(kBuy, 50, 3).Order.ID;
  std::string b = Put(kBuy, 50, 5).Order.ID;
  std::string better = Put(kBuy, 51, 1).Order.ID;
  now_ -= 1;  // the clock stepped back: stamped earlier, so ahead of a and b
  std::string early = Put(kBuy, 50, 7).Order.ID;
  // early carries a timestamp one second before a and b, so it sorts ahead of them though placed
  // later; better leads on price.
  EXPECT_EQ(BookIDs(), (std::vector<std::string>{better, early, a, b}));

  now_ += 5;
  std::string later = Put(kBuy, 50, 2).Order.ID;
  // A sell of 9 at 50 takes better (1 at 51), then early (7), then 1 of a; a keeps 2 and stays
  // ahead of b.
  EXPECT_EQ(Fills(Put(kSell, 50, 9).Trades), (std::vector<Fill>{{51, 1}, {50, 7}, {50, 1}}));
  EXPECT_EQ(BookIDs(), (std::vector<std::string>{a, b, later}));
}

TEST_F(EngineTest, PartlyFilledMakerKeepsItsPlace) {
  std::string first = Put(kBuy, 100, 10).Order.ID;
  now_ += 1;
  std::string second = Put(kBuy, 100, 10).Order.ID;
  // first is stamped earlier than second, so it takes this fill: 10 → 7.
  Put(kSell, 100, 3);
  // A sell at 90 still trades at the bid's price of 100, again with first: 7 → 4.
  Put(kSell, 90, 3);
  auto open = *m_.OpenOrders(kPair);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].ID, first);
  EXPECT_EQ(open[0].Remaining, 4u);
  EXPECT_EQ(open[0].Amount, 10u);
  // first still leads after two partial fills: its last 4, then 2 of second.
  EXPECT_EQ(Fills(Put(kSell, 100, 6).Trades), (std::vector<Fill>{{100, 4}, {100, 2}}));
  EXPECT_EQ(BookIDs(), std::vector<std::string>{second});
}

TEST_F(EngineTest, ReturnedOrderAndTradesDescribeThePlacement) {
  Put(kSell, 10, 4);
  Put(kSell, 11, 6);
  Placement filled = Put(kBuy, 11, 10);
  EXPECT_EQ(filled.Order.Remaining, 0u);
  uint64_t sum = 0;
  for (const Trade& t : filled.Trades) sum += t.Amount;
  // The fully filled buy's trades sum to its Amount: 4 at 10 plus 6 at 11.
  EXPECT_EQ(sum, filled.Order.Amount);
  EXPECT_TRUE(m_.OpenOrders(kPair)->empty());

  Placement open = Put(kSell, 20, 8);
  EXPECT_TRUE(open.Trades.empty());
  EXPECT_EQ(open.Order.Remaining, open.Order.Amount);
  EXPECT_EQ(open.Order.Pair, kPair);
  EXPECT_EQ(open.Order.Side, "sell");
  EXPECT_EQ(open.Order.Price, 20u);
  EXPECT_EQ(open.Order.Timestamp, now_);
  // A later fill does not reach back into the copy already handed out.
  Put(kBuy, 20, 8);
  EXPECT_EQ(open.Order.Remaining, 8u);

  std::set<std::string> ids{filled.Order.ID, open.Order.ID};
  for (const Trade& t : filled.Trades) ids.insert(t.ID);
  // Two orders and two trades, each with its own ID.
  EXPECT_EQ(ids.size(), 4u);
  for (const std::string& id : ids) EXPECT_TRUE(base::IsLowerHex(id, 24)) << id;
}

TEST_F(EngineTest, RefusalsComeInOrderAndChangeNothing) {
  // One resting ask that the refused placements below must leave untouched.
  Put(kSell, 10, 5);
  struct Case {
    std::string pair, side;
    uint64_t price, amount;
    std::string error;
  } cases[] = {
      {kPair, "BUY", 10, 1, R"(market: invalid side "BUY")"},
      {kPair, "Sell", 10, 1, R"(market: invalid side "Sell")"},
      {kPair, "", 10, 1, R"(market: invalid side "")"},
      {kPair, "buy ", 10, 1, R"(market: invalid side "buy ")"},
      {kPair, "b\"\n", 10, 1, R"(market: invalid side "b\"\n")"},
      {"nope", "BUY", 0, 0, R"(market: invalid side "BUY")"},
      {kPair, "buy", 0, 1, "market: price and amount must be positive"},
      {kPair, "sell", 1, 0, "market: price and amount must be positive"},
      {"nope", "buy", 0, 1, "market: price and amount must be positive"},
      {"zelk_usdt", "buy", 10, 1, R"(market: unknown pair "zelk_usdt")"},
      {"", "buy", 10, 1, R"(market: unknown pair "")"},
      {"ZELK-USDT\t", "buy", 10, 1, R"(market: unknown pair "ZELK-USDT\t")"},
  };
  // The table fixes the check order: the side first (only exact "buy" or "sell", even when the
  // pair and quantities are also wrong), then a positive price and amount, then a case-sensitive
  // pair lookup. The side or pair appears in the message quoted, with quotes and control
  // characters escaped.
  for (const Case& c : cases) {
    auto r = m_.Place(c.pair, c.side, c.price, c.amount);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto open = *m_.OpenOrders(kPair);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Remaining, 5u);
  // No refused order traded against the resting ask.
  EXPECT_TRUE(m_.RecentTrades(kPair, 10)->empty());
}

TEST_F(EngineTest, FullSideRefusesOnlyOrdersThatWouldGrowIt) {
  // 5,000 bids fill their side; one ask of 10.
  for (size_t i = 0; i < kMaxRestingPerSide; ++i) Put(kBuy, 100 + i % 50, 1);
  // The lone ask sits above every bid, so nothing trades.
  Put(kSell, 200, 10);
  auto count = [&] { return m_.OpenOrders(kPair)->size(); };
  ASSERT_EQ(count(), kMaxRestingPerSide + 1);

  // Bids that match nothing and do not beat the worst bid.
  for (uint64_t price : {100, 99}) {
    // At 100 the bid only ties the worst bid and at 99 it is worse, so neither may take its place.
    auto r = m_.Place(kPair, kBuy, price, 1);
    ASSERT_FALSE(r.has_value()) << price;
    EXPECT_EQ(r.error().message(), "market: book full");
  }
  EXPECT_EQ(count(), kMaxRestingPerSide + 1);
  EXPECT_TRUE(m_.RecentTrades(kPair, 10)->empty());

  // Fills completely against part of the ask: accepted.
  EXPECT_EQ(Put(kBuy, 200, 4).Order.Remaining, 0u);
  // Empties the ask and rests the rest in place of the worst bid.
  Placement p = Put(kBuy, 250, 10);
  // The earlier buy took 4 of the ask's 10, so 6 fill here; the 4 left over rest at 250 in place
  // of a worst bid, and the now empty ask side brings the count to exactly kMaxRestingPerSide.
  EXPECT_EQ(Fills(p.Trades), (std::vector<Fill>{{200, 6}}));
  EXPECT_EQ(p.Order.Remaining, 4u);
  EXPECT_EQ(count(), kMaxRestingPerSide);
  EXPECT_EQ(m_.Depth(kPair, 1)->Bids[0].Price, 250u);
  // A full side never shuts the other: a sell that matches nothing still rests.
  EXPECT_TRUE(m_.Place(kPair, kSell, 300, 1).has_value());
  EXPECT_EQ(count(), kMaxRestingPerSide + 1);
  // Books are bounded one by one.
  EXPECT_TRUE(m_.Place("ZELK_BTC", kBuy, 100, 1).has_value());
}

TEST_F(EngineTest, FullBookTakesABetterPricedOrderInPlaceOfItsSidesWorst) {
  // 5,000 bids at 100 to 149 and 5,000 asks at 200 to 249: the book is full.
  std::vector<std::string> bids_at_100, asks_at_249;  // oldest first
  // Each bid price from 100 to 149 and each ask price from 200 to 249 gets 100 orders. bids_at_100
  // and asks_at_249 collect the IDs at each side's worst price, oldest first.
  for (int i = 0; i < 5000; ++i) {
    std::string bid = Put(kBuy, 100 + i % 50, 1).Order.ID;
    std::string ask = Put(kSell, 200 + i % 50, 1).Order.ID;
    if (i % 50 == 0) bids_at_100.push_back(std::move(bid));
    if (i % 50 == 49) asks_at_249.push_back(std::move(ask));
  }
  // Both sides are full: kMaxRestingOrders must equal the 10,000 orders placed.
  ASSERT_EQ(BookIDs().size(), kMaxRestingOrders);

  // In turn: each newcomer that beats its side's worst price rests in the place of the
  // newest order at that price; one at or beyond that price is refused.
  const struct {
    std::string_view side;
    uint64_t price;
    std::vector<std::string>* worst;  // whose newest leaves; null when refused
  } cases[] = {
      {kBuy, 150, &bids_at_100},  {kSell, 199, &asks_at_249}, {kBuy, 101, &bids_at_100},
      {kSell, 248, &asks_at_249}, {kBuy, 100, nullptr},       {kBuy, 99, nullptr},
      {kSell, 249, nullptr},      {kSell, 250, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.side << " at " << c.price);
    // Every newcomer is priced inside the spread (buys at most 150, sells at least 199), so it
    // never trades; only an eviction can make room for it.
    auto r = m_.Place(kPair, c.side, c.price, 3);
    const std::vector<std::string> ids = BookIDs();
    EXPECT_EQ(ids.size(), kMaxRestingOrders);
    if (c.worst == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "market: book full");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->Trades.empty());
    EXPECT_EQ(r->Order.Remaining, 3u);
    // The evicted order is the newest at the worst price, and the next newest stays. For the buy
    // at 101 the worst bid is still 100, since 99 bids remain there.
    const std::string gone = c.worst->back();
    c.worst->pop_back();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), gone), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.worst->back()), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), r->Order.ID), 1);
  }
  // The best prices now belong to the first two newcomers, each resting its 3 units.
  EXPECT_EQ(m_.Depth(kPair, 1)->Bids[0], (DepthLevel{150, 3}));
  EXPECT_EQ(m_.Depth(kPair, 1)->Asks[0], (DepthLevel{199, 3}));
  EXPECT_TRUE(m_.RecentTrades(kPair, 10)->empty());
}

TEST(MarketPairs, ConfigurationOrderAndRepeatedIdentifiers) {
  // B_X appears twice; the second entry, with target X2, supplies the book used for that id.
  auto m = New({{"B_X", "B", "X"}, {"A_Y", "A", "Y"}, {"B_X", "B", "X2"}});
  // Pairs returns one entry for each of the three configuration items, in their order, and both
  // B_X entries report the replacing entry's target.
  auto pairs = m->Pairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].ID, "B_X");
  EXPECT_EQ(pairs[0].Target, "X2");  // the later entry's book replaced the earlier one
  EXPECT_EQ(pairs[1].ID, "A_Y");
  EXPECT_EQ(pairs[1].Base, "A");
  EXPECT_EQ(pairs[2].Target, "X2");
  ASSERT_TRUE(m->Place("B_X", kSell, 5, 1).has_value());
  EXPECT_EQ(m->OpenOrders("B_X")->size(), 1u);
  EXPECT_TRUE(m->OpenOrders("A_Y")->empty());
  // An empty configuration yields a market with no pairs.
  EXPECT_TRUE(New({})->Pairs().empty());
}

// The matching rules stated the plain way: sides as vectors, stable-sorted after each rest.
class ReferenceBook {
 public:
  // Copies the incoming order and fills it against the front of the opposite side while that front
  // is within its limit, each fill at the maker's price, then rests any remainder.
  std::vector<Fill> Place(const Order& in) {
    Order o = in;
    std::vector<Fill> fills;
    auto& opposite = o.Side == "buy" ? asks_ : bids_;
    while (o.Remaining > 0 && !opposite.empty()) {
      Order& best = opposite.front();
      // A buy stops at an ask above its limit, and a sell stops at a bid below its limit.
      if (o.Side == "buy" ? best.Price > o.Price : best.Price < o.Price) break;
      uint64_t q = std::min(o.Remaining, best.Remaining);
      o.Remaining -= q;
      best.Remaining -= q;
      fills.push_back({best.Price, q});
      // A fully filled maker leaves; a partly filled one stays at the front, keeping its place.
      if (best.Remaining == 0) opposite.erase(opposite.begin());
    }
    if (o.Remaining > 0) {
      bool buy = o.Side == "buy";
      auto& side = buy ? bids_ : asks_;
      side.push_back(o);
      // stable_sort keeps arrival order among orders with equal price and timestamp, which gives
      // the arrival tie-break, while a timestamp stamped earlier after the clock steps back still
      // sorts first.
      std::stable_sort(side.begin(), side.end(), [buy](const Order& a, const Order& b) {
        if (a.Price != b.Price) return buy ? a.Price > b.Price : a.Price < b.Price;
        return a.Timestamp < b.Timestamp;
      });
    }
    return fills;
  }
  // Bids best first and then asks best first, the order in which OpenOrders is compared.
  std::vector<Order> Resting() const {
    std::vector<Order> all = bids_;
    all.insert(all.end(), asks_.begin(), asks_.end());
    return all;
  }

 private:
  // No size limits: 3,000 placements stay below the 5,000-order side bound the full-side test
  // fills.
  std::vector<Order> bids_, asks_;
};

TEST_F(EngineTest, AgreesWithPlainSortedListsOnRandomStreams) {
  // A fixed seed makes the stream the same on every run.
  std::mt19937_64 rng(7);
  ReferenceBook ref;
  for (int i = 0; i < 3000; ++i) {
    switch (rng() % 6) {
      case 0: now_ -= 1 + rng() % 2; break;  // the clock steps back now and then
      case 1: case 2: now_ += 1; break;
      default: break;
    }
    const bool buy = rng() % 2 == 0;
    // Prices from 95 to 105 and amounts from 1 to 10 keep the two sides crossing often.
    const uint64_t price = 95 + rng() % 11;
    const uint64_t amount = 1 + rng() % 10;
    Placement p = Put(buy ? kBuy : kSell, price, amount);
    // p.Order holds Remaining after matching, while the reference needs the order as entered, with
    // the engine's ID and timestamp, so Remaining is reset to Amount.
    Order entered = p.Order;
    entered.Remaining = entered.Amount;
    ASSERT_EQ(Fills(p.Trades), ref.Place(entered)) << "placement " << i;
    // The whole book is compared on every 16th placement, the first included.
    if (i % 16 != 0) continue;
    const auto want = ref.Resting();
    const auto got = *m_.OpenOrders(kPair);
    ASSERT_EQ(got.size(), want.size()) << "placement " << i;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].ID, want[k].ID) << "placement " << i << " position " << k;
      ASSERT_EQ(got[k].Remaining, want[k].Remaining) << "placement " << i;
    }
  }
}

TEST(MarketConcurrency, ParallelPlacementsConserveQuantityAndNeverCross) {
  // One market shared by four threads, each placing 400 random orders from its own seeded
  // generator.
  Market m({{kPair, "ZELK", "USDT"}});
  std::atomic<uint64_t> bought{0}, sold{0};
  std::atomic<bool> crossed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 400; ++i) {
        const bool buy = rng() % 2 == 0;
        const uint64_t amount = 1 + rng() % 20;
        const uint64_t price = 90 + rng() % 21;
        auto r = m.Place(kPair, buy ? kBuy : kSell, price, amount);
        // A refused order adds nothing, so it is left out of the totals.
        if (!r) continue;
        (buy ? bought : sold) += amount;
        auto s = m.Ticker(kPair);
        // Any thread that sees a best bid at or above the best ask records a crossed book; 0 marks
        // an empty side.
        if (s->Bid != 0 && s->Ask != 0 && s->Bid >= s->Ask) crossed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(crossed);
  uint64_t traded = 0, buy_rest = 0, sell_rest = 0;
  // Each trade empties at least one of its two orders, and an order empties only once, so 1,600
  // placements make at most 1,600 trades, all returned under this limit.
  const auto trades = m.RecentTrades(kPair, 1 << 20).value();
  const auto open = m.OpenOrders(kPair).value();
  for (const Trade& t : trades) traded += t.Amount;
  for (const Order& o : open) {
    (o.Side == "buy" ? buy_rest : sell_rest) += o.Remaining;
  }
  // Each trade takes its amount from one buy and one sell, so every accepted buy unit is either
  // traded or still resting; the same holds for sells.
  EXPECT_EQ(bought.load(), traded + buy_rest);
  EXPECT_EQ(sold.load(), traded + sell_rest);
}

}  // namespace
}  // namespace zelk::market
