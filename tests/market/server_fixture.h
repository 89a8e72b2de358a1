// A seeded market behind its HTTP server on 127.0.0.1 port 0, on a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpx/test_client.h"
#include "market/engine.h"
#include "market/seed.h"
#include "market/server.h"

namespace zelk::market::testing {

using httpx::testing::Reply;

inline constexpr int64_t kNow = 1'700'000'000;
inline constexpr uint64_t kCoin = 100'000'000;

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(std::vector<Pair> pairs = {{"ZELK_USDT", "ZELK", "USDT"},
                                                 {"ZELK_BTC", "ZELK", "BTC"}},
                      bool seed = true)
      : m_(pairs, [this] { return now_; }) {
    if (seed) SeedLiquidity(m_, {{"ZELK_USDT", 10'000'000}, {"ZELK_BTC", 200}});
  }

  // One request on a fresh connection. A body gets a Content-Length.
  Reply Do(std::string_view method, std::string_view target, std::string_view body = "",
           std::string_view extra_headers = "") {
    httpx::testing::RawConn c(http_.port());
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
                      std::string(extra_headers);
    if (method == "POST" || !body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n";
    req += body;
    EXPECT_TRUE(c.Send(req));
    auto reply = c.ReadReply(method == "HEAD");
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(Reply{});
  }
  Reply Get(std::string_view target) { return Do("GET", target); }
  Reply Post(std::string_view body) { return Do("POST", "/api/v1/orders", body); }

  int64_t now_ = kNow;
  Market m_;
  Server server_{m_};
  httpx::testing::TestServer http_{server_.Handler()};
};

// A JSON reply: status, type, CORS header, and the body as expected byte for byte.
inline void ExpectJSON(const Reply& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(r.body, std::string(body) + "\n");
}

}  // namespace zelk::market::testing
