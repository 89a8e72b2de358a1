// Order entry over HTTP: success forms and every refusal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json_read.h"
#include "server_fixture.h"

namespace zelk::market::testing {
namespace {

class Orders : public ServerTest {};

std::string Body(std::string_view side, std::string_view price, std::string_view amount,
                 std::string_view pair = "ZELK_USDT") {
  return fmt::format(R"({{"pair":"{}","side":"{}","price":"{}","amount":"{}"}})", pair, side,
                     price, amount);
}

TEST_F(Orders, RestingOrderIsOpenWithNoFills) {
  Reply r = Post(Body("buy", "0.1", "10"));
  auto v = base::ParseJson(r.body).value();
  const std::string id = v["order_id"].get<std::string>();
  EXPECT_EQ(id.size(), 24u);
  ExpectJSON(r, 200,
             fmt::format(R"({{"fills":null,"order_id":"{}","remaining":"10.00000000","status":"open"}})", id));
  // It rests as sent: ahead of the seeded 0.099 bid.
  EXPECT_EQ(m_.Depth("ZELK_USDT", 1)->Bids[0], (DepthLevel{10'000'000, 10 * kCoin}));
}

// The open orders are built once for every reader, and anew after each order.
TEST_F(Orders, OpenOrdersFollowEveryNewOrder) {
  const std::string target = "/api/v1/orders?pair=ZELK_USDT";
  const Reply before = Get(target);
  EXPECT_EQ(Get(target).body, before.body);
  for (const char* amount : {"10", "11"}) {
    SCOPED_TRACE(amount);
    ASSERT_EQ(Post(Body("buy", "0.05", amount)).status, 200);
    const Reply after = Get(target);
    EXPECT_EQ(after.headers.Get("Access-Control-Allow-Origin"), "*");
    base::JsonWriter j;
    j.BeginArray();
    const std::vector<Order> open = m_.OpenOrders("ZELK_USDT").value();
    for (const Order& o : open) WriteOrder(j, o);
    j.EndArray();
    ExpectJSON(after, 200, j.str());
  }
}

TEST_F(Orders, FilledAndPartialReportTheirTrades) {
  // The best ask holds 30 coins at 0.101: a buy of exactly those is filled at once.
  Reply r = Post(Body("buy", "0.101", "30"));
  auto v = base::ParseJson(r.body).value();
  std::vector<Trade> trades = m_.RecentTrades("ZELK_USDT", 1).value();
  ExpectJSON(r, 200,
             fmt::format(R"({{"fills":[{{"id":"{}","pair":"ZELK_USDT","price":10100000,)"
                         R"("amount":3000000000,"taker_side":"buy","timestamp":1700000000}}],)"
                         R"("order_id":"{}","remaining":"0.00000000","status":"filled"}})",
                         trades[0].ID, v["order_id"].get<std::string>()));

  // A sell of 50 at 0.098 takes 40 at 0.099 and 10 of the 70 at 0.098, best bid first.
  r = Post(Body("sell", "0.098", "50"));
  v = base::ParseJson(r.body).value();
  ASSERT_EQ(v["fills"].size(), 2u);
  EXPECT_EQ(v["fills"][0]["price"], 9'900'000u);
  EXPECT_EQ(v["fills"][0]["amount"], 40 * kCoin);
  EXPECT_EQ(v["fills"][1]["price"], 9'800'000u);
  EXPECT_EQ(v["fills"][1]["amount"], 10 * kCoin);
  EXPECT_EQ(v["status"], "filled");

  // A buy of 100 at 0.102 with 70 coins left there fills 70 and rests 30.
  r = Post(Body("buy", "0.102", "100"));
  v = base::ParseJson(r.body).value();
  EXPECT_EQ(v["status"], "partial");
  EXPECT_EQ(v["remaining"], "30.00000000");
  EXPECT_EQ(v["fills"].size(), 1u);
}

TEST_F(Orders, PairIsTakenExactlyAndBodyLimitCountsOnlyTheValue) {
  // The pair's value is taken exactly; member names match in any case, unknown ones are
  // skipped, the last duplicate wins, and what follows the first value is never read.
  ExpectJSON(Post(R"({"pair":"zelk_usdt","side":"buy","price":"0.1","amount":"1"})"), 400,
             R"({"error":"market: unknown pair \"zelk_usdt\""})");
  EXPECT_EQ(Post(R"({"pair":"nope","Pair":"x","PAIR":"ZELK_USDT","Side":"buy","price":"0.1",)"
                 R"("aMOUNT":"1","extra":[[{}]]} trailing garbage)")
                .status,
            200);
  // A value that ends within 8,192 bytes passes whatever follows; one that does not is refused.
  EXPECT_EQ(Post(Body("buy", "0.1", "1") + std::string(9'000, ' ')).status, 200);
  const std::string pad(8'192, 'x');
  ExpectJSON(Post(R"({"pad":")" + pad + R"(","pair":"ZELK_USDT","side":"buy","price":"0.1","amount":"1"})"),
             400, R"({"error":"invalid json"})");
  std::string exact = Body("buy", "0.1", "1");
  exact.insert(1, R"("pad":")" + std::string(8'192 - exact.size() - 9, 'x') + R"(",)");
  ASSERT_EQ(exact.size(), 8'192u);
  EXPECT_EQ(Post(exact).status, 200);
}

struct Refusal {
  std::string body;
  std::string error;
};

TEST_F(Orders, Refusals) {
  const Refusal cases[] = {
      {"", "invalid json"},
      {"not json", "invalid json"},
      {"{", "invalid json"},
      {"[]", "invalid json"},
      {"123", "invalid json"},
      {R"("text")", "invalid json"},
      {"true", "invalid json"},
      {R"({"pair":1,"side":"buy","price":"1","amount":"1"})", "invalid json"},
      {R"({"pair":"ZELK_USDT","side":"buy","price":0.1,"amount":"1"})", "invalid json"},
      {R"({"pair":"ZELK_USDT","side":["buy"],"price":"0.1","amount":"1"})", "invalid json"},
      // Missing or null members are empty texts.
      {"null", "invalid price"},
      {"{}", "invalid price"},
      {R"({"pair":"ZELK_USDT","side":"buy","price":null,"amount":"1"})", "invalid price"},
      {R"({"pair":"ZELK_USDT","side":"buy","price":"0.1"})", "invalid amount"},
      // Price and amount are read before the side or pair is looked at.
      {Body("BUY", "0.123456789", "1", "nope"), "invalid price"},
      {Body("buy", "abc", "1"), "invalid price"},
      {Body("buy", "-1", "1"), "invalid price"},
      {Body("buy", "1e3", "1"), "invalid price"},
      {Body("buy", "0.1", "1,5"), "invalid amount"},
      {Body("buy", "0.1", ".5"), "invalid amount"},
      // Values beyond 64 bits of hundred-millionths are refused, not wrapped to small ones.
      {Body("buy", "184467440738", "1"), "invalid price"},
      {Body("buy", "184467440737.09551616", "1"), "invalid price"},
      {Body("sell", "0.1", "184467440737.1"), "invalid amount"},
      // The engine's own refusals, in its order.
      {Body("buy", "0.1", "0"), "market: price and amount must be positive"},
      {Body("buy", "0.0", "1", "nope"), "market: price and amount must be positive"},
      {Body("BUY", "0.1", "1"), R"(market: invalid side \"BUY\")"},
      {Body("", "0.1", "1"), R"(market: invalid side \"\")"},
      {Body("buy", "0.1", "1", "ZELK_EUR"), R"(market: unknown pair \"ZELK_EUR\")"},
      // Invalid UTF-8 reads as U+FFFD, which names no pair.
      {"{\"pair\":\"ZELK_\xff\",\"side\":\"buy\",\"price\":\"0.1\",\"amount\":\"1\"}",
       "market: unknown pair \\\"ZELK_\xef\xbf\xbd\\\""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectJSON(Post(c.body), 400, R"({"error":")" + c.error + R"("})");
  }
  // Nothing above changed the book.
  EXPECT_EQ(m_.OpenOrders("ZELK_USDT")->size(), 16u);
  EXPECT_EQ(m_.RecentTrades("ZELK_USDT", 10)->size(), 2u);
}

}  // namespace
}  // namespace zelk::market::testing
