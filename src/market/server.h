// The market's HTTP front: the dashboard, a health check, the CoinGecko and CoinMarketCap
// exchange-listing formats and order entry, over one Market. No authentication; every JSON
// reply carries "Access-Control-Allow-Origin: *" so browser dashboards elsewhere can poll it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "httpx/request.h"
#include "httpx/response.h"
#include "httpx/shared_replies.h"
#include "market/engine.h"

namespace zelk::market {

// Order-entry bodies larger than this are refused as "invalid json".
inline constexpr uint64_t kMaxOrderBody = 8'192;

class Server {
 public:
  // The market must outlive the server and every handler it hands out.
  explicit Server(Market& m) : m_(m) {}

  // The router with every route; it refers to this server.
  httpx::Handler Handler();

 private:
  void dashboard(httpx::ResponseWriter& w, httpx::Request& r);
  void health(httpx::ResponseWriter& w, httpx::Request& r);
  void cgPairs(httpx::ResponseWriter& w, httpx::Request& r);
  void cgTickers(httpx::ResponseWriter& w, httpx::Request& r);
  void cgOrderbook(httpx::ResponseWriter& w, httpx::Request& r);
  void cgTrades(httpx::ResponseWriter& w, httpx::Request& r);
  void cmcSummary(httpx::ResponseWriter& w, httpx::Request& r);
  void cmcAssets(httpx::ResponseWriter& w, httpx::Request& r);
  void cmcTicker(httpx::ResponseWriter& w, httpx::Request& r);
  void cmcOrderbook(httpx::ResponseWriter& w, httpx::Request& r);
  void cmcTrades(httpx::ResponseWriter& w, httpx::Request& r);
  void placeOrder(httpx::ResponseWriter& w, httpx::Request& r);
  void openOrders(httpx::ResponseWriter& w, httpx::Request& r);

  Market& m_;
  httpx::SharedReplies replies_;  // open orders of a book, built once per change of the books
};

std::unique_ptr<Server> NewServer(Market& m);

// Helpers of the routes.

// "application/json", the CORS header, the status, then the value and a newline.
void writeJSON(httpx::ResponseWriter& w, int status, const base::JsonWriter& value);
// 200 and fill's value, built once for every request of the key that replies still holds.
void writeSharedJSON(httpx::ResponseWriter& w, httpx::SharedReplies& replies,
                     const std::string& key, const std::function<void(base::JsonWriter&)>& fill);
// {"error":message} through writeJSON.
void writeErr(httpx::ResponseWriter& w, int status, std::string_view message);

// A query parameter as a positive integer: the default when it is missing, empty, not a
// decimal integer (one leading sign allowed) or not above 0; the maximum when above it.
int queryInt(const httpx::Request& r, std::string_view name, int def, int max);

// "zelk-usdt" and "zelk/usdt" to "ZELK_USDT": upper case, "-" and "/" as "_".
std::string normalizePair(std::string_view s);

// "filled" when nothing remains, "partial" when some was filled, else "open".
std::string_view orderStatus(const Order& o);

// Depth levels as [price, total] decimal-string pairs, in their order.
void levels(base::JsonWriter& j, const std::vector<DepthLevel>& side);

// The current time in Unix milliseconds.
int64_t nowMillis();

// The engine's records as they travel: keys in field order, raw integers, Unix seconds.
void WritePair(base::JsonWriter& j, const Pair& p);
void WriteOrder(base::JsonWriter& j, const Order& o);
void WriteTrade(base::JsonWriter& j, const Trade& t);

}  // namespace zelk::market
