// The router's edges, the CORS header, HEAD, the dashboard page, and query clamping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_read.h"
#include "httpx/request.h"
#include "market/dashboard.h"
#include "server_fixture.h"

namespace zelk::market::testing {
namespace {

class Routes : public ServerTest {};

// Replies the router makes itself, for an unmatched path (404) or a method the path does not take
// (405), are plain text and carry no CORS header. The JSON handlers below are checked for the
// opposite.
TEST_F(Routes, RouterRepliesArePlainTextWithoutCors) {
  struct Case {
    std::string method, target;
    int status;
    // Empty on 404 rows, where no Allow header is compared.
    std::string allow;  // for 405
  };
  // Paths match exactly and case-sensitively, so a trailing slash, an extra segment or upper case
  // all miss. A 405 lists only the methods registered for that path.
  const Case cases[] = {
      {"GET", "/index.html", 404, ""},
      {"GET", "/api/v1/tickers/", 404, ""},
      {"GET", "/orderbook/", 404, ""},
      {"GET", "/trades/ZELK/USDT", 404, ""},
      {"GET", "/API/V1/TICKERS", 404, ""},
      {"POST", "/api/v1/pairs", 405, "GET, HEAD"},
      {"POST", "/", 405, "GET, HEAD"},
      {"PUT", "/api/v1/orders", 405, "GET, HEAD, POST"},
      {"DELETE", "/orderbook/ZELK_USDT", 405, "GET, HEAD"},
      {"OPTIONS", "/api/v1/orders", 405, "GET, HEAD, POST"},  // no CORS preflight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(r.body, "Method Not Allowed\n");
      EXPECT_EQ(r.headers.Get("Allow"), c.allow);
    }
  }
}

// Each JSON handler reply must carry exactly one Access-Control-Allow-Origin value, "*", and a
// body that parses. This includes the 404 error bodies for unknown pairs and the null bodies for a
// missing query.
TEST_F(Routes, EveryJsonReplyCarriesCors) {
  for (const char* target :
       {"/healthz", "/api/v1/pairs", "/api/v1/tickers", "/api/v1/orderbook?ticker_id=ZELK_USDT",
        "/api/v1/orderbook?ticker_id=nope", "/api/v1/historical_trades", "/summary", "/assets",
        "/ticker", "/orderbook/zelk_btc", "/orderbook/nope", "/trades/ZELK_BTC", "/trades/nope",
        "/api/v1/orders?pair=ZELK_USDT", "/api/v1/orders"}) {
    Reply r = Get(target);
    EXPECT_EQ(r.headers.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"})
        << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << target;
    EXPECT_TRUE(base::ParseJson(r.body).has_value()) << target;
  }
  // A refused order (400, invalid json) is a handler reply too, so it keeps the header.
  EXPECT_EQ(Post("{").headers.Get("Access-Control-Allow-Origin"), "*");
}

TEST_F(Routes, HeadAnswersWithoutBody) {
  httpx::testing::RawConn c(http_.port());
  ASSERT_TRUE(c.Send(httpx::testing::Get("/api/v1/tickers", "", "HEAD")));
  // true tells the client not to wait for a body, as Do does for HEAD.
  auto head = c.ReadReply(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Access-Control-Allow-Origin"), "*");
  // The same connection goes on with the next reply, so no body bytes were sent.
  ASSERT_TRUE(c.Send(httpx::testing::Get("/healthz")));
  auto next = c.ReadReply();
  ASSERT_TRUE(next.has_value());
  // The count is 2 because the fixture configures two pairs.
  EXPECT_EQ(next->body, "{\"pairs\":2,\"status\":\"ok\"}\n");
}

TEST_F(Routes, DashboardPage) {
  Reply r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(r.body, DashboardPage());
  // The query string does not change the page.
  EXPECT_EQ(Get("/?x=1").body, r.body);  // fixed bytes

  const std::string page(DashboardPage());
  // Each fragment must appear somewhere in the page. This covers the title, the table skeleton and
  // header cells, the palette, the sample order body, and the fetch of /api/v1/tickers with its
  // field names.
  for (const char* part :
       {"<title>ZelkMint Market</title>", "name=\"viewport\"", "<meta charset=\"utf-8\">",
        "<table id=\"tickers\">", "<tbody id=\"rows\">", "loading\u2026",
        "<th>Pair</th><th>Last</th><th>24h High</th><th>24h Low</th><th>Bid</th><th>Ask</th>"
        "<th>Base Vol</th>",
        "reference order book &amp; ticker API", "#0b0e1a", "#e6e9f5", "#131829", "#262d44",
        "#7c5cff", "#4ad2ff", "#171d31", "#8b92ab", "border-radius: 12px", "max-width: 900px",
        "href=\"/api/v1/orderbook?ticker_id=ZELK_USDT\"",
        R"({"pair":"ZELK_USDT","side":"buy","price":"0.10","amount":"100"})",
        "fetch(\"/api/v1/tickers\")", "textContent", "\"no pairs\"", "\"unavailable\"",
        "\"ticker_id\", \"last_price\", \"high\", \"low\", \"bid\", \"ask\", \"base_volume\""}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // Ticker texts never become markup, and the page loads them once.
  for (const char* absent : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                             "setInterval", "setTimeout"}) {
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  }
}

// queryInt(r, name, default, max) falls back to the default for a value that is missing, empty,
// zero, negative or not plain digits. It clamps anything above max to max, even past 64 bits. Only
// the first duplicate counts. Decoding comes first: "%2B7" becomes "+7" and is read as 7, while a
// raw "+" becomes a space, as does "%20", and is refused.
TEST(QueryInt, Table) {
  struct Case {
    std::string query;
    int want;
  };
  const Case cases[] = {
      {"", 50},          {"depth=", 50},        {"depth=0", 50},     {"depth=-5", 50},
      {"depth=abc", 50}, {"depth=1.5", 50},     {"depth=1e2", 50},   {"depth=%2010", 50},
      {"depth=-0", 50},  {"depth=7", 7},        {"depth=%2B7", 7},     {"depth=007", 7},
      {"depth=500", 500}, {"depth=501", 500},   {"depth=9999", 500}, {"depth=+7", 50} /* "+" is a space */, {"depth=%2B%2B7", 50},
      {"depth=99999999999999999999999", 500},   {"depth=3&depth=9", 3},
      {"other=3", 50},
  };
  for (const Case& c : cases) {
    httpx::Request r("GET", "/x?" + c.query);
    EXPECT_EQ(queryInt(r, "depth", 50, 500), c.want) << c.query;
  }
}

// Letters are upper-cased and each '-' or '/' becomes '_'.
TEST(NormalizePair, UpperCaseAndUnderscores) {
  EXPECT_EQ(normalizePair("zelk-usdt"), "ZELK_USDT");
  EXPECT_EQ(normalizePair("zelk/usdt"), "ZELK_USDT");
  EXPECT_EQ(normalizePair("Zelk_Btc"), "ZELK_BTC");
  EXPECT_EQ(normalizePair("a-b/c"), "A_B_C");
  EXPECT_EQ(normalizePair(""), "");
}

// Status comes from Remaining alone against Amount: 0 means filled, equal means open, anything
// between means partial.
TEST(OrderStatus, FromRemaining) {
  EXPECT_EQ(orderStatus(Order{.Amount = 5, .Remaining = 0}), "filled");
  EXPECT_EQ(orderStatus(Order{.Amount = 5, .Remaining = 3}), "partial");
  EXPECT_EQ(orderStatus(Order{.Amount = 5, .Remaining = 5}), "open");
}

// Books deep enough to show the depth and limit caps.
class DeepBook : public ServerTest {
 protected:
  // This book is unseeded and has one pair. The 600 one-coin asks at 1'000'000 to 1'000'599 make
  // 600 distinct levels. The buy of 1'100 coins at 100 sits below every ask, so it rests. Each of
  // the 1'100 one-coin sells at 100 then fills against it, leaving 1'100 trades and no bids.
  DeepBook() : ServerTest({{"ZELK_USDT", "ZELK", "USDT"}}, false) {
    for (uint64_t i = 0; i < 600; ++i) {
      EXPECT_TRUE(m_.Place("ZELK_USDT", kSell, 1'000'000 + i, kCoin).has_value());
    }
    EXPECT_TRUE(m_.Place("ZELK_USDT", kBuy, 100, 1'100 * kCoin).has_value());
    for (int i = 0; i < 1'100; ++i) EXPECT_TRUE(m_.Place("ZELK_USDT", kSell, 100, kCoin).has_value());
  }
  size_t Asks(std::string_view target) {
    auto v = base::ParseJson(Get(target).body).value();
    return v["asks"].size();
  }
  size_t Trades(std::string_view target) {
    auto v = base::ParseJson(Get(target).body).value();
    // Each trade is counted once, whichever array holds it. The buy array may be absent from the
    // reply.
    return v["sell"].size() + (v.contains("buy") ? v["buy"].size() : 0);
  }
};

// Depth defaults to 50 and is capped at 500, below the 600 levels. The historical limit defaults
// to 100 and is capped at 1'000, below the 1'100 trades. The CoinMarketCap trades route takes no
// limit here and returns 200.
TEST_F(DeepBook, DepthAndLimitAreClamped) {
  EXPECT_EQ(Asks("/api/v1/orderbook?ticker_id=ZELK_USDT"), 50u);
  EXPECT_EQ(Asks("/api/v1/orderbook?ticker_id=ZELK_USDT&depth=0"), 50u);
  EXPECT_EQ(Asks("/api/v1/orderbook?ticker_id=ZELK_USDT&depth=-1"), 50u);
  EXPECT_EQ(Asks("/api/v1/orderbook?ticker_id=ZELK_USDT&depth=x"), 50u);
  EXPECT_EQ(Asks("/api/v1/orderbook?ticker_id=ZELK_USDT&depth=9999"), 500u);
  EXPECT_EQ(Asks("/orderbook/zelk-usdt?depth=9999"), 500u);
  EXPECT_EQ(Asks("/orderbook/zelk-usdt?depth=3"), 3u);
  EXPECT_EQ(Trades("/api/v1/historical_trades?ticker_id=ZELK_USDT"), 100u);
  EXPECT_EQ(Trades("/api/v1/historical_trades?ticker_id=ZELK_USDT&limit=5000"), 1'000u);
  EXPECT_EQ(Trades("/api/v1/historical_trades?ticker_id=ZELK_USDT&limit=0"), 100u);
  auto cmc = base::ParseJson(Get("/trades/ZELK_USDT").body).value();
  EXPECT_EQ(cmc.size(), 200u);
}

}  // namespace
}  // namespace zelk::market::testing
