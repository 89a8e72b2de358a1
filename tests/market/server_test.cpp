// Every read route in both exchange formats over a freshly seeded market.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "market/server.h"
#include "server_fixture.h"

namespace zelk::market::testing {
namespace {

// The two seeded trades of a pair as the engine holds them, newest (the sell) first.
struct SeedTrades {
  // Taken from the engine, since trade IDs are generated and cannot be written into the expected
  // text.
  std::string sell_id, buy_id;
};

class Seeded : public ServerTest {
 protected:
  // Takes the two newest trades of the pair. If the count is wrong, it records the failure and
  // returns empty IDs, so the later comparisons fail instead of indexing past the end.
  SeedTrades Trades(std::string_view pair) {
    std::vector<Trade> t = m_.RecentTrades(pair, 2).value();
    EXPECT_EQ(t.size(), 2u);
    if (t.size() != 2) return {};
    return {t[0].ID, t[1].ID};
  }
};

// Keys come out sorted and amounts as text with 8 decimals. Base volume is 30 + 20 = 50. Target
// volume is 30 × 0.101 + 20 × 0.099 = 3.03 + 1.98 = 5.01. The buy gives the high and the later
// sell gives last and low.
constexpr std::string_view kUsdtTicker =
    R"({"ask":"0.10100000","base_currency":"ZELK","base_volume":"50.00000000",)"
    R"("bid":"0.09900000","high":"0.10100000","last_price":"0.09900000","low":"0.09900000",)"
    R"("target_currency":"USDT","target_volume":"5.01000000","ticker_id":"ZELK_USDT"})";
// Target volume is 30 × 0.00000202 + 20 × 0.00000198 = 0.0000606 + 0.0000396 = 0.0001002.
constexpr std::string_view kBtcTicker =
    R"({"ask":"0.00000202","base_currency":"ZELK","base_volume":"50.00000000",)"
    R"("bid":"0.00000198","high":"0.00000202","last_price":"0.00000198","low":"0.00000198",)"
    R"("target_currency":"BTC","target_volume":"0.00010020","ticker_id":"ZELK_BTC"})";

// Health counts the configured pairs. The pair list follows configuration order, not sorted order.
TEST_F(Seeded, HealthAndPairs) {
  ExpectJSON(Get("/healthz"), 200, R"({"pairs":2,"status":"ok"})");
  ExpectJSON(Get("/api/v1/pairs"), 200,
             R"([{"ticker_id":"ZELK_USDT","base":"ZELK","target":"USDT"},)"
             R"({"ticker_id":"ZELK_BTC","base":"ZELK","target":"BTC"}])");
}

TEST_F(Seeded, CoinGeckoTickers) {
  ExpectJSON(Get("/api/v1/tickers"), 200, fmt::format("[{},{}]", kUsdtTicker, kBtcTicker));
}

// The timestamp comes from the wall clock in milliseconds, not the test clock now_, so it is
// bracketed by two reads. With depth=2 the second level on each side holds 70 coins.
TEST_F(Seeded, CoinGeckoOrderbook) {
  const int64_t before = base::NowMillis();
  Reply r = Get("/api/v1/orderbook?ticker_id=ZELK_USDT&depth=2");
  const int64_t after = base::NowMillis();
  // The timestamp is the current time; cut it out and check the rest byte for byte.
  const std::string prefix =
      R"({"asks":[["0.10100000","30.00000000"],["0.10200000","70.00000000"]],)"
      R"("bids":[["0.09900000","40.00000000"],["0.09800000","70.00000000"]],)"
      R"("ticker_id":"ZELK_USDT","timestamp":)";
  ASSERT_EQ(r.body.substr(0, prefix.size()), prefix);
  // stoll reads the digits and stops at the closing brace.
  const int64_t ts = std::stoll(r.body.substr(prefix.size()));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // "}}" in the format string is one literal closing brace.
  ExpectJSON(r, 200, fmt::format("{}{}}}", prefix, ts));

  // The identifier is taken exactly.
  ExpectJSON(Get("/api/v1/orderbook?ticker_id=zelk_usdt"), 404, R"({"error":"unknown ticker_id"})");
  ExpectJSON(Get("/api/v1/orderbook"), 404, R"({"error":"unknown ticker_id"})");
}

// Trades split into buy and sell arrays by taker side. Seconds become milliseconds (×1000). Target
// volume is price × amount: 0.101 × 30 = 3.03 and 0.099 × 20 = 1.98.
TEST_F(Seeded, CoinGeckoHistoricalTrades) {
  const SeedTrades t = Trades("ZELK_USDT");
  const std::string buy = fmt::format(
      R"({{"base_volume":"30.00000000","price":"0.10100000","target_volume":"3.03000000",)"
      R"("trade_id":"{}","trade_timestamp":1700000000000,"type":"buy"}})",
      t.buy_id);
  const std::string sell = fmt::format(
      R"({{"base_volume":"20.00000000","price":"0.09900000","target_volume":"1.98000000",)"
      R"("trade_id":"{}","trade_timestamp":1700000000000,"type":"sell"}})",
      t.sell_id);
  const std::string both = fmt::format(R"({{"buy":[{}],"sell":[{}]}})", buy, sell);
  ExpectJSON(Get("/api/v1/historical_trades?ticker_id=ZELK_USDT"), 200, both);
  ExpectJSON(Get("/api/v1/historical_trades?ticker_id=ZELK_USDT&type=buy"), 200,
             fmt::format(R"({{"buy":[{}]}})", buy));
  ExpectJSON(Get("/api/v1/historical_trades?ticker_id=ZELK_USDT&type=sell"), 200,
             fmt::format(R"({{"sell":[{}]}})", sell));
  // A type other than buy or sell, including upper-case BUY, filters nothing.
  ExpectJSON(Get("/api/v1/historical_trades?ticker_id=ZELK_USDT&type=BUY"), 200, both);
  // The single newest trade is the sell.
  ExpectJSON(Get("/api/v1/historical_trades?ticker_id=ZELK_USDT&limit=1"), 200,
             fmt::format(R"({{"buy":[],"sell":[{}]}})", sell));
  // An unknown or missing ticker gives 200 with empty arrays, not 404. A type filter keeps only
  // its own key.
  ExpectJSON(Get("/api/v1/historical_trades?ticker_id=nope"), 200, R"({"buy":[],"sell":[]})");
  ExpectJSON(Get("/api/v1/historical_trades?type=sell"), 200, R"({"sell":[]})");
}

// This object is keyed by pair ID in sorted order, so ZELK_BTC comes first, unlike the tickers
// list. The change is (last − open) / open × 100. For USDT that is (0.099 − 0.101) / 0.101 × 100 =
// −1.98019802, and BTC gives the same ratio with 198 and 202.
TEST_F(Seeded, CoinMarketCapSummaryTickerAssets) {
  ExpectJSON(
      Get("/summary"), 200,
      R"({"ZELK_BTC":{"base_currency":"ZELK","base_volume":"50.00000000","highest_bid":"0.00000198",)"
      R"("highest_price_24h":"0.00000202","last_price":"0.00000198","lowest_ask":"0.00000202",)"
      R"("lowest_price_24h":"0.00000198","price_change_percent_24h":"-1.98019802",)"
      R"("quote_currency":"BTC","quote_volume":"0.00010020","trading_pairs":"ZELK_BTC"},)"
      R"("ZELK_USDT":{"base_currency":"ZELK","base_volume":"50.00000000","highest_bid":"0.09900000",)"
      R"("highest_price_24h":"0.10100000","last_price":"0.09900000","lowest_ask":"0.10100000",)"
      R"("lowest_price_24h":"0.09900000","price_change_percent_24h":"-1.98019802",)"
      R"("quote_currency":"USDT","quote_volume":"5.01000000","trading_pairs":"ZELK_USDT"}})");
  ExpectJSON(Get("/ticker"), 200,
             R"({"ZELK_BTC":{"base_id":"ZELK","base_volume":"50.00000000","isFrozen":0,)"
             R"("last_price":"0.00000198","quote_id":"BTC","quote_volume":"0.00010020"},)"
             R"("ZELK_USDT":{"base_id":"ZELK","base_volume":"50.00000000","isFrozen":0,)"
             R"("last_price":"0.09900000","quote_id":"USDT","quote_volume":"5.01000000"}})");
  // The doubled braces are for fmt::runtime. Assets are the base and target currencies of all
  // pairs, each listed once and sorted.
  const std::string asset =
      R"({{"can_deposit":false,"can_withdraw":false,"maker_fee":"0","name":"{}","taker_fee":"0"}})";
  ExpectJSON(Get("/assets"), 200,
             fmt::format(R"({{"BTC":{},"USDT":{},"ZELK":{}}})", fmt::format(fmt::runtime(asset), "BTC"),
                         fmt::format(fmt::runtime(asset), "USDT"),
                         fmt::format(fmt::runtime(asset), "ZELK")));
}

TEST_F(Seeded, SummaryAfterTheWindowPasses) {
  // One second past a day after kNow, both seeded trades leave the window. Volumes, high, low and
  // change drop to zero, while last price and the best bid and ask still come from the engine.
  now_ += 86'401;
  Reply r = Get("/summary");
  EXPECT_NE(r.body.find(R"("ZELK_USDT":{"base_currency":"ZELK","base_volume":"0.00000000",)"
                        R"("highest_bid":"0.09900000","highest_price_24h":"0.00000000",)"
                        R"("last_price":"0.09900000","lowest_ask":"0.10100000",)"
                        R"("lowest_price_24h":"0.00000000","price_change_percent_24h":"0.00000000",)"
                        R"("quote_currency":"USDT","quote_volume":"0.00000000")"),
            std::string::npos)
      << r.body;
}

// Before lookup the pair is upper-cased, and '-' and a percent-encoded '/' both become '_'. This
// form has no ticker_id field.
TEST_F(Seeded, CoinMarketCapOrderbookNormalisesThePair) {
  for (const char* path : {"/orderbook/ZELK_USDT?depth=1", "/orderbook/zelk-usdt?depth=1",
                           "/orderbook/zelk%2Fusdt?depth=1", "/orderbook/Zelk_Usdt?depth=1"}) {
    Reply r = Get(path);
    const std::string prefix =
        R"({"asks":[["0.10100000","30.00000000"]],"bids":[["0.09900000","40.00000000"]],"timestamp":)";
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << path;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*") << path;
  }
  ExpectJSON(Get("/orderbook/ZELK_EUR"), 404, R"({"error":"unknown pair"})");
  // Two segments match no route at all.
  Reply r = Get("/orderbook/ZELK/USDT");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(Seeded, CoinMarketCapTrades) {
  const SeedTrades t = Trades("ZELK_BTC");
  const std::string want = fmt::format(
      R"([{{"base_volume":"20.00000000","price":"0.00000198","quote_volume":"0.00003960",)"
      R"("timestamp":1700000000000,"trade_id":"{}","type":"sell"}},)"
      R"({{"base_volume":"30.00000000","price":"0.00000202","quote_volume":"0.00006060",)"
      R"("timestamp":1700000000000,"trade_id":"{}","type":"buy"}}])",
      t.sell_id, t.buy_id);
  ExpectJSON(Get("/trades/zelk-btc"), 200, want);
  ExpectJSON(Get("/trades/ZELK_EUR"), 200, "null");
}

// Prices and amounts are integers in hundred-millionths and timestamps are in seconds. The eight
// bids come first, so open[8] is the best ask, at 60 coins with 30 left after the seeded buy.
TEST_F(Seeded, OpenOrdersAsEngineRecords) {
  Reply r = Get("/api/v1/orders?pair=ZELK_USDT");
  std::vector<Order> open = m_.OpenOrders("ZELK_USDT").value();
  ASSERT_EQ(open.size(), 16u);
  // Bids best first, then asks best first; the best bid was filled down to 40 of 60 coins.
  const std::string first = fmt::format(
      R"([{{"id":"{}","pair":"ZELK_USDT","side":"buy","price":9900000,"amount":6000000000,)"
      R"("remaining":4000000000,"timestamp":1700000000}},)",
      open[0].ID);
  EXPECT_EQ(r.body.substr(0, first.size()), first);
  const std::string ask = fmt::format(
      R"({{"id":"{}","pair":"ZELK_USDT","side":"sell","price":10100000,"amount":6000000000,)"
      R"("remaining":3000000000,"timestamp":1700000000}})",
      open[8].ID);
  // Requiring "}," before and "," after shows this ask sits between other entries.
  EXPECT_NE(r.body.find("}," + ask + ","), std::string::npos);
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");

  // The pair is matched exactly here, so lower case or a missing pair gives 200 with null.
  ExpectJSON(Get("/api/v1/orders?pair=zelk_usdt"), 200, "null");
  ExpectJSON(Get("/api/v1/orders"), 200, "null");
}

class Unseeded : public ServerTest {
 protected:
  Unseeded() : ServerTest({{"ZELK_USDT", "ZELK", "USDT"}, {"ZELK_BTC", "ZELK", "BTC"}}, false) {}
};

// With nothing traded or resting, every price reads 0 and the change percent reads 0. A known pair
// with no orders gives [] from /api/v1/orders, but /trades gives null.
TEST_F(Unseeded, EverythingStartsEmpty) {
  ExpectJSON(Get("/api/v1/tickers"), 200,
             R"([{"ask":"0.00000000","base_currency":"ZELK","base_volume":"0.00000000",)"
             R"("bid":"0.00000000","high":"0.00000000","last_price":"0.00000000","low":"0.00000000",)"
             R"("target_currency":"USDT","target_volume":"0.00000000","ticker_id":"ZELK_USDT"},)"
             R"({"ask":"0.00000000","base_currency":"ZELK","base_volume":"0.00000000",)"
             R"("bid":"0.00000000","high":"0.00000000","last_price":"0.00000000","low":"0.00000000",)"
             R"("target_currency":"BTC","target_volume":"0.00000000","ticker_id":"ZELK_BTC"}])");
  const std::string cg = R"({"asks":[],"bids":[],"ticker_id":"ZELK_USDT","timestamp":)";
  EXPECT_EQ(Get("/api/v1/orderbook?ticker_id=ZELK_USDT").body.substr(0, cg.size()), cg);
  const std::string cmc = R"({"asks":[],"bids":[],"timestamp":)";
  EXPECT_EQ(Get("/orderbook/ZELK_USDT").body.substr(0, cmc.size()), cmc);
  ExpectJSON(Get("/api/v1/historical_trades?ticker_id=ZELK_USDT"), 200, R"({"buy":[],"sell":[]})");
  ExpectJSON(Get("/trades/ZELK_USDT"), 200, "null");
  ExpectJSON(Get("/api/v1/orders?pair=ZELK_USDT"), 200, "[]");
  Reply summary = Get("/summary");
  EXPECT_NE(summary.body.find(R"("last_price":"0.00000000","lowest_ask":"0.00000000",)"
                              R"("lowest_price_24h":"0.00000000","price_change_percent_24h":"0.00000000")"),
            std::string::npos);
}

// A pair configured twice counts twice in lists and once in objects keyed by identifier.
class Doubled : public ServerTest {
 protected:
  Doubled()
      : ServerTest({{"ZELK_USDT", "ZELK", "USDT"}, {"ZELK_USDT", "ZELK", "USDT"}}, false) {}
};

// Health and the tickers list count the duplicate pair twice. The /ticker and /assets objects keep
// one key per identifier.
TEST_F(Doubled, ListsTwiceKeysOnce) {
  ExpectJSON(Get("/healthz"), 200, R"({"pairs":2,"status":"ok"})");
  const std::string tickers = Get("/api/v1/tickers").body;
  const std::string id = R"("ticker_id":"ZELK_USDT")";
  const size_t first = tickers.find(id);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(tickers.find(id, first + 1), std::string::npos);
  Reply ticker = Get("/ticker");
  EXPECT_EQ(ticker.body,
            R"({"ZELK_USDT":{"base_id":"ZELK","base_volume":"0.00000000","isFrozen":0,)"
            R"("last_price":"0.00000000","quote_id":"USDT","quote_volume":"0.00000000"}})"
            "\n");
  ExpectJSON(Get("/assets"), 200,
             R"({"USDT":{"can_deposit":false,"can_withdraw":false,"maker_fee":"0","name":"USDT","taker_fee":"0"},)"
             R"("ZELK":{"can_deposit":false,"can_withdraw":false,"maker_fee":"0","name":"ZELK","taker_fee":"0"}})");
}

}  // namespace
}  // namespace zelk::market::testing
