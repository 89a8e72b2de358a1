// The "market" command as a real process: flags, pair parsing, banner, serving and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cli/capture.h"
#include "cli/market_cmd.h"
#include "e2e/process.h"
#include "httpx/listener.h"
#include "httpx/test_client.h"

namespace zelk::cli {
namespace {

using e2e::FreePort;
using e2e::TempDir;
using e2e::Zelkmint;

// Returns the body of one GET, or "" if the send or read fails. The status is not checked, so
// error bodies come through too.
std::string GetBody(uint16_t port, std::string_view target) {
  httpx::testing::RawConn c(port);
  if (!c.Send(httpx::testing::Get(target))) return "";
  auto r = c.ReadReply();
  return r ? r->body : "";
}

TEST(MarketCommand, ServesSeededPairsAndStopsOnSignal) {
  const uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  TempDir dir;
  // The pair list has a leading space, an empty entry and a trailing comma. The banner echoes it
  // as given, while /api/v1/pairs shows only the two cleaned, upper-cased pairs in flag order.
  Zelkmint p(dir, "market", {"market", "--http", addr, "-pairs", " zelk_usdt, ,zelk_btc,"});
  ASSERT_TRUE(p.WaitForOutput("Press Ctrl-C to stop.\n")) << p.out();
  EXPECT_EQ(p.out(),
            "ZelkMint market service\n"
            "  http     : http://" + addr + "\n"
            "  pairs    :  zelk_usdt, ,zelk_btc,\n"
            "  CoinGecko: /api/v1/{pairs,tickers,orderbook,historical_trades}\n"
            "  CMC      : /summary /assets /ticker /orderbook/{pair} /trades/{pair}\n"
            "Press Ctrl-C to stop.\n");

  EXPECT_EQ(GetBody(port, "/api/v1/pairs"),
            R"([{"ticker_id":"ZELK_USDT","base":"ZELK","target":"USDT"},)"
            R"({"ticker_id":"ZELK_BTC","base":"ZELK","target":"BTC"}])"
            "\n");
  const std::string tickers = GetBody(port, "/api/v1/tickers");
  // Seeded demo books put ask and bid 1% either side of the pair's reference. 0.10100000 and
  // 0.09900000 straddle 0.1, which is ZELK_USDT's 10'000'000 at eight decimals.
  EXPECT_NE(tickers.find(R"("ask":"0.10100000","base_currency":"ZELK","base_volume":"50.00000000",)"
                         R"("bid":"0.09900000")"),
            std::string::npos)
      << tickers;
  // The same applies for ZELK_BTC: 0.00000202 and 0.00000198 straddle its reference of 200, read
  // as 0.00000200.
  EXPECT_NE(tickers.find(R"("ask":"0.00000202","base_currency":"ZELK","base_volume":"50.00000000",)"
                         R"("bid":"0.00000198")"),
            std::string::npos)
      << tickers;

  // Stop sends the signal and returns the exit status. The banner stays first, followed by a blank
  // line and the farewell.
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_TRUE(p.out().ends_with("Press Ctrl-C to stop.\n\nshutting down.\n")) << p.out();
}

TEST(MarketCommand, SeedOffStartsEmpty) {
  const uint16_t port = FreePort();
  TempDir dir;
  // The single-dash form with = is accepted for both the string flag and the boolean flag.
  Zelkmint p(dir, "market", {"market", "-http=127.0.0.1:" + std::to_string(port), "-seed=false"});
  ASSERT_TRUE(p.WaitForOutput("Press Ctrl-C to stop.\n")) << p.out();
  EXPECT_TRUE(GetBody(port, "/api/v1/orderbook?ticker_id=ZELK_USDT")
                  .starts_with(R"({"asks":[],"bids":[],"ticker_id":"ZELK_USDT")"));
  // With no seeding, the order book has empty arrays, but an empty trade list comes back as JSON
  // null.
  EXPECT_EQ(GetBody(port, "/trades/ZELK_BTC"), "null\n");
  EXPECT_EQ(p.Stop(SIGINT), 0);
  EXPECT_TRUE(p.out().ends_with("\nshutting down.\n"));
}

TEST(MarketCommand, Failures) {
  // busy keeps this port bound for the whole test, so any --http on it cannot listen.
  auto busy = httpx::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(busy->port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Every case points --http at the busy port. The pair cases still report pair errors, so pairs
  // are checked before the listener is opened.
  const std::vector<Case> cases = {
      {{"market", "--http", addr}, 1, "error: listen tcp " + addr + ": bind: address already in use\n"},
      {{"market", "--pairs", "zelk_usdt,zelkbtc", "--http", addr}, 1,
       "error: invalid pair \"ZELKBTC\" (want BASE_TARGET)\n"},
      {{"market", "--pairs", "", "--http", addr}, 1, "error: no valid pairs configured\n"},
      {{"market", "--pairs", " , ,", "--http", addr}, 1, "error: no valid pairs configured\n"},
  };
  for (const Case& c : cases) {
    testing::Captured got = testing::RunZelkmint(c.args);
    // args[2] tells the cases apart: it is the --http value for the first case and the --pairs
    // value for the others.
    EXPECT_EQ(got.status, c.status) << c.args[2];
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");  // no banner
  }
  // "maybe" is not a boolean, so flag parsing fails with status 2 rather than the run-time status
  // 1.
  testing::Captured bad = testing::RunZelkmint({"market", "--seed=maybe"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // -h exits with 0 and writes usage to standard error, including each flag's default.
  testing::Captured help = testing::RunZelkmint({"market", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("    \taddress to serve the market API on (default \"0.0.0.0:8341\")\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("    \tcomma-separated trading pairs (BASE_TARGET) (default "
                          "\"ZELK_USDT,ZELK_BTC\")\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("  -seed\n    \tseed demo liquidity so tickers have data (default true)\n"),
            std::string::npos);
}

TEST(MarketPairs, ParsedInOrderWithReferencePrices) {
  // Entries are trimmed of spaces and tabs and empty ones are dropped. Each is upper-cased and
  // split at its first underscore, so zelk_a_b gives base ZELK and target A_B. Duplicates stay, in
  // order.
  base::Result<MarketPairs> got =
      parseMarketPairs(" zelk_usdt ,,\tzelk_btc\t, , zelk_a_b,ZELK_USDT,");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<market::Pair> want = {{"ZELK_USDT", "ZELK", "USDT"},
                                          {"ZELK_BTC", "ZELK", "BTC"},
                                          {"ZELK_A_B", "ZELK", "A_B"},
                                          {"ZELK_USDT", "ZELK", "USDT"}};
  ASSERT_EQ(got->pairs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got->pairs[i].ID, want[i].ID) << i;
    EXPECT_EQ(got->pairs[i].Base, want[i].Base) << i;
    EXPECT_EQ(got->pairs[i].Target, want[i].Target) << i;
  }
  // References are keyed by pair ID, so the repeated ZELK_USDT gives a single entry. The A_B
  // target gets the same 10'000'000 as USDT.
  const std::map<std::string, uint64_t, std::less<>> refs = {
      {"ZELK_USDT", 10'000'000}, {"ZELK_BTC", 200}, {"ZELK_A_B", 10'000'000}};
  EXPECT_EQ(got->references, refs);

  // One bad entry fails the whole list, even after a good one. The message quotes the entry
  // upper-cased.
  EXPECT_EQ(parseMarketPairs("zelk_usdt,zelk usdt").error().message(),
            "invalid pair \"ZELK USDT\" (want BASE_TARGET)");
  // A list of nothing but separators leaves no pair, which is an error of its own.
  EXPECT_EQ(parseMarketPairs(",").error().message(), "no valid pairs configured");
}

}  // namespace
}  // namespace zelk::cli
