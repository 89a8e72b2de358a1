// The CoinMarketCap-format routes: objects keyed by pair or symbol, and the two routes that
// name their pair in the path.
#include <map>
#include <set>
#include <string>

#include "market/decimal.h"
#include "market/server.h"
#include "market/server_internal.h"

namespace zelk::market {
namespace {

// Per-pair objects are keyed by identifier, so a pair configured twice appears once.
std::map<std::string, TickerStats> TickersByID(const Market& m) {
  std::map<std::string, TickerStats> out;
  // insert_or_assign lets a later repeat overwrite an earlier one, and the map yields pairs in
  // byte order of identifier, not configuration order.
  for (const Pair& p : m.Pairs()) out.insert_or_assign(p.ID, TickerOf(m, p));
  return out;
}

}  // namespace

void Server::cmcSummary(httpx::ResponseWriter& w, httpx::Request&) {
  base::JsonWriter j;
  j.BeginObject();
  for (const auto& [id, t] : TickersByID(m_)) {
    // Percent change from the window's oldest price to the newest: Open 100000000 and Last
    // 110000000 give 10, written "10.00000000". When Open is 0 the change is 0 rather than a
    // division by zero.
    const double change =
        t.Open > 0 ? (static_cast<double>(t.Last) - static_cast<double>(t.Open)) /
                         static_cast<double>(t.Open) * 100
                   : 0;
    j.Key(id).BeginObject()
        .Key("base_currency").String(t.Pair.Base)
        .Key("base_volume").String(fmtf(t.BaseVolume))
        .Key("highest_bid").String(dec(t.Bid))
        .Key("highest_price_24h").String(dec(t.High))
        .Key("last_price").String(dec(t.Last))
        .Key("lowest_ask").String(dec(t.Ask))
        .Key("lowest_price_24h").String(dec(t.Low))
        .Key("price_change_percent_24h").String(fmtf(change))
        .Key("quote_currency").String(t.Pair.Target)
        .Key("quote_volume").String(fmtf(t.TargetVolume))
        .Key("trading_pairs").String(t.Pair.ID)
        .EndObject();
  }
  j.EndObject();
  writeJSON(w, 200, j);
}

void Server::cmcAssets(httpx::ResponseWriter& w, httpx::Request&) {
  std::set<std::string> symbols;  // members go out in byte order
  // A symbol that is the base of one pair and the target of another is listed once.
  for (const Pair& p : m_.Pairs()) {
    symbols.insert(p.Base);
    symbols.insert(p.Target);
  }
  base::JsonWriter j;
  j.BeginObject();
  for (const std::string& symbol : symbols) {
    // Every asset gets the same fixed flags and zero fees, and name repeats the symbol.
    j.Key(symbol).BeginObject()
        .Key("can_deposit").Bool(false)
        .Key("can_withdraw").Bool(false)
        .Key("maker_fee").String("0")
        .Key("name").String(symbol)
        .Key("taker_fee").String("0")
        .EndObject();
  }
  j.EndObject();
  writeJSON(w, 200, j);
}

void Server::cmcTicker(httpx::ResponseWriter& w, httpx::Request&) {
  base::JsonWriter j;
  j.BeginObject();
  for (const auto& [id, t] : TickersByID(m_)) {
    // Writes one object per distinct identifier; isFrozen is always the integer 0, and volumes use
    // fmtf's eight fixed decimals.
    j.Key(id).BeginObject()
        .Key("base_id").String(t.Pair.Base)
        .Key("base_volume").String(fmtf(t.BaseVolume))
        .Key("isFrozen").Int(0)
        .Key("last_price").String(dec(t.Last))
        .Key("quote_id").String(t.Pair.Target)
        .Key("quote_volume").String(fmtf(t.TargetVolume))
        .EndObject();
  }
  j.EndObject();
  writeJSON(w, 200, j);
}

void Server::cmcOrderbook(httpx::ResponseWriter& w, httpx::Request& r) {
  // The path segment is normalized first, so /orderbook/zelk-usdt and /orderbook/ZELK_USDT reach
  // the same book. depth follows the same 1..500 rule as the CoinGecko route.
  const std::optional<BookDepth> depth =
      m_.Depth(normalizePair(r.PathValue("pair")), queryInt(r, "depth", 50, 500));
  if (!depth) {
    writeErr(w, 404, "unknown pair");
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  WriteSides(j, *depth);
  j.Key("timestamp").Int(nowMillis()).EndObject();
  writeJSON(w, 200, j);
}

void Server::cmcTrades(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::optional<std::vector<Trade>> trades =
      m_.RecentTrades(normalizePair(r.PathValue("pair")), 200);
  base::JsonWriter j;
  // An unknown pair and a pair without trades both answer 200 with a bare JSON null, unlike the
  // 404 of the order-book route.
  if (!trades || trades->empty()) {
    j.Null();
  } else {
    j.BeginArray();
    // Newest first, as RecentTrades returns them.
    for (const Trade& t : *trades) {
      j.BeginObject()
          .Key("base_volume").String(dec(t.Amount))
          .Key("price").String(dec(t.Price))
          .Key("quote_volume").String(fmtf(QuoteVolume(t)))
          .Key("timestamp").Int(TradeMillis(t))
          .Key("trade_id").String(t.ID)
          .Key("type").String(t.TakerSide)
          .EndObject();
    }
    j.EndArray();
  }
  writeJSON(w, 200, j);
}

}  // namespace zelk::market
