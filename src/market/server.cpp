// The router, the health check and the CoinGecko-format routes.
#include "market/server.h"

#include <memory>
#include <utility>

#include "httpx/middleware.h"
#include "httpx/router.h"
#include "market/dashboard.h"
#include "market/decimal.h"
#include "market/server_internal.h"

namespace zelk::market {

std::unique_ptr<Server> NewServer(Market& m) { return std::make_unique<Server>(m); }

httpx::Handler Server::Handler() {
  // The router is held by shared_ptr and captured by the returned handler, so it lives as long as
  // any copy of that handler. The routes capture this, so the Server must live that long too.
  auto router = std::make_shared<httpx::Router>();
  // Adapts a member function pointer into a plain handler bound to this server, so each route can
  // name its method directly.
  auto route = [this](void (Server::*handler)(httpx::ResponseWriter&, httpx::Request&)) {
    return httpx::Handler([this, handler](httpx::ResponseWriter& w, httpx::Request& r) {
      (this->*handler)(w, r);
    });
  };
  router->Handle("GET /{$}", route(&Server::dashboard));
  router->Handle("GET /healthz", route(&Server::health));
  router->Handle("GET /api/v1/pairs", route(&Server::cgPairs));
  router->Handle("GET /api/v1/tickers", route(&Server::cgTickers));
  router->Handle("GET /api/v1/orderbook", route(&Server::cgOrderbook));
  router->Handle("GET /api/v1/historical_trades", route(&Server::cgTrades));
  router->Handle("GET /summary", route(&Server::cmcSummary));
  router->Handle("GET /assets", route(&Server::cmcAssets));
  router->Handle("GET /ticker", route(&Server::cmcTicker));
  router->Handle("GET /orderbook/{pair}", route(&Server::cmcOrderbook));
  router->Handle("GET /trades/{pair}", route(&Server::cmcTrades));
  // Only order entry is wrapped in MaxBytes, which caps its body at kMaxOrderBody bytes before
  // placeOrder reads it.
  router->Handle("POST /api/v1/orders", httpx::MaxBytes(kMaxOrderBody, route(&Server::placeOrder)));
  router->Handle("GET /api/v1/orders", route(&Server::openOrders));
  return [router](httpx::ResponseWriter& w, httpx::Request& r) { router->Serve(w, r); };
}

void Server::dashboard(httpx::ResponseWriter& w, httpx::Request&) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(DashboardPage());
}

void Server::health(httpx::ResponseWriter& w, httpx::Request&) {
  base::JsonWriter j;
  // Counts configured entries, so a pair identifier configured twice counts twice here.
  j.BeginObject()
      .Key("pairs").Uint(m_.Pairs().size())
      .Key("status").String("ok")
      .EndObject();
  writeJSON(w, 200, j);
}

void Server::cgPairs(httpx::ResponseWriter& w, httpx::Request&) {
  base::JsonWriter j;
  j.BeginArray();
  for (const Pair& p : m_.Pairs()) WritePair(j, p);
  j.EndArray();
  writeJSON(w, 200, j);
}

void Server::cgTickers(httpx::ResponseWriter& w, httpx::Request&) {
  base::JsonWriter j;
  j.BeginArray();
  // Writes one object per configured entry, repeats included, in configuration order; each
  // object's keys are written in byte order.
  for (const Pair& p : m_.Pairs()) {
    const TickerStats t = TickerOf(m_, p);
    j.BeginObject()
        .Key("ask").String(dec(t.Ask))
        .Key("base_currency").String(p.Base)
        .Key("base_volume").String(fmtf(t.BaseVolume))
        .Key("bid").String(dec(t.Bid))
        .Key("high").String(dec(t.High))
        .Key("last_price").String(dec(t.Last))
        .Key("low").String(dec(t.Low))
        .Key("target_currency").String(p.Target)
        .Key("target_volume").String(fmtf(t.TargetVolume))
        .Key("ticker_id").String(p.ID)
        .EndObject();
  }
  j.EndArray();
  writeJSON(w, 200, j);
}

void Server::cgOrderbook(httpx::ResponseWriter& w, httpx::Request& r) {
  // The lookup uses this value as given, so it must match the configured identifier exactly,
  // letter case included.
  const std::string id = r.Query("ticker_id");
  // queryInt keeps depth within 1..500: a missing, zero or negative value becomes 50 and 9999
  // becomes 500. The engine's "all levels" case is therefore never reached from here.
  const std::optional<BookDepth> depth = m_.Depth(id, queryInt(r, "depth", 50, 500));
  if (!depth) {
    writeErr(w, 404, "unknown ticker_id");
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  WriteSides(j, *depth);
  // timestamp is the time of the reply, not of any change to the book.
  j.Key("ticker_id").String(id).Key("timestamp").Int(nowMillis()).EndObject();
  writeJSON(w, 200, j);
}

void Server::cgTrades(httpx::ResponseWriter& w, httpx::Request& r) {
  // An unknown ticker_id falls back to an empty list, giving 200 with empty arrays rather than
  // 404. The limit (default 100, at most 1000) applies before the split by side, so each array may
  // hold fewer.
  const std::vector<Trade> trades =
      m_.RecentTrades(r.Query("ticker_id"), queryInt(r, "limit", 100, 1000))
          .value_or(std::vector<Trade>{});
  const std::string type = r.Query("type");
  base::JsonWriter j;
  j.BeginObject();
  for (std::string_view taker : {kBuy, kSell}) {
    // Only an exact "buy" or "sell" narrows the reply to that one key; a missing or other value,
    // such as "BUY", keeps both.
    if ((type == kBuy || type == kSell) && type != taker) continue;
    j.Key(taker).BeginArray();
    // Keeps the newest-first order that RecentTrades returns.
    for (const Trade& t : trades) {
      if (t.TakerSide != taker) continue;
      j.BeginObject()
          .Key("base_volume").String(dec(t.Amount))
          .Key("price").String(dec(t.Price))
          .Key("target_volume").String(fmtf(QuoteVolume(t)))
          .Key("trade_id").String(t.ID)
          .Key("trade_timestamp").Int(TradeMillis(t))
          .Key("type").String(t.TakerSide)
          .EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
  writeJSON(w, 200, j);
}

}  // namespace zelk::market
