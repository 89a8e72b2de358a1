// Order entry and the open-orders listing.
#include <algorithm>
#include <optional>
#include <string>

#include "base/json_in.h"
#include "market/decimal.h"
#include "httpx/json_reply.h"
#include "market/server.h"

namespace zelk::market {
namespace {

struct placeRequest {
  std::string Pair;
  std::string Side;
  std::string Price;
  std::string Amount;
};

base::Status readPlaceRequest(base::JsonIn& in, placeRequest& req) {
  return base::ReadJsonObject(in, "", "market.placeRequest", {"pair", "side", "price", "amount"},
                              [&](int f) -> base::Status {
                                switch (f) {
                                  case 0: return base::ReadJsonString(in, "pair", req.Pair);
                                  case 1: return base::ReadJsonString(in, "side", req.Side);
                                  case 2: return base::ReadJsonString(in, "price", req.Price);
                                  default: return base::ReadJsonString(in, "amount", req.Amount);
                                }
                              });
}

// The first JSON value of the body as a request: an object of texts, or null for all empty.
// The body limit may cut the read short; a value that is whole within what arrived still counts.
std::optional<placeRequest> decodePlaceRequest(httpx::Request& r) {
  std::string body;
  (void)r.ReadAll(body);
  placeRequest req;
  if (!base::DecodeFirstJson(body, [&](base::JsonIn& in) { return readPlaceRequest(in, req); })) {
    return std::nullopt;
  }
  return req;
}

}  // namespace

void Server::placeOrder(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::optional<placeRequest> req = decodePlaceRequest(r);
  if (!req) {
    writeErr(w, 400, "invalid json");
    return;
  }
  const base::Result<uint64_t> price = ParseDecimal(req->Price);
  if (!price) {
    writeErr(w, 400, "invalid price");
    return;
  }
  const base::Result<uint64_t> amount = ParseDecimal(req->Amount);
  if (!amount) {
    writeErr(w, 400, "invalid amount");
    return;
  }
  const base::Result<Placement> placed = m_.Place(req->Pair, req->Side, *price, *amount);
  if (!placed) {
    writeErr(w, 400, placed.error().message());
    return;
  }
  base::JsonWriter j;
  j.BeginObject().Key("fills");
  if (placed->Trades.empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const Trade& t : placed->Trades) WriteTrade(j, t);
    j.EndArray();
  }
  j.Key("order_id").String(placed->Order.ID)
      .Key("remaining").String(dec(placed->Order.Remaining))
      .Key("status").String(orderStatus(placed->Order))
      .EndObject();
  writeJSON(w, 200, j);
}

void Server::openOrders(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string pair = r.Query("pair");
  const auto pairs = m_.Pairs();
  if (std::none_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.ID == pair; })) {
    base::JsonWriter j;
    j.Null();
    return writeJSON(w, 200, j);
  }
  // Read before the orders: a reply kept under this key is never older than the key says.
  const uint64_t version = m_.Version();
  writeSharedJSON(w, replies_, "orders " + std::to_string(version) + " " + pair,
                  [&](base::JsonWriter& j) {
                    const std::optional<std::vector<Order>> orders = m_.OpenOrders(pair);
                    j.BeginArray();
                    if (orders) {
                      for (const Order& o : *orders) WriteOrder(j, o);
                    }
                    j.EndArray();
                  });
}

}  // namespace zelk::market
