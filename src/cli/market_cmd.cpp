#include "cli/market_cmd.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "httpx/listener.h"
#include "httpx/server.h"
#include "market/engine.h"
#include "market/seed.h"
#include "market/server.h"

namespace zelk::cli {
namespace {

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

base::Result<MarketPairs> parseMarketPairs(std::string_view text) {
  MarketPairs out;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string item = base::TrimSpace(base::ToUpper(text.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    const size_t underscore = item.find('_');
    if (underscore == std::string::npos) {
      return base::Fail(fmt::format("invalid pair {} (want BASE_TARGET)", base::GoQuote(item)));
    }
    market::Pair pair{item, item.substr(0, underscore), item.substr(underscore + 1)};
    out.references[pair.ID] = pair.Target == "BTC" ? 200 : 10'000'000;
    out.pairs.push_back(std::move(pair));
  }
  if (out.pairs.empty()) return base::Fail("no valid pairs configured");
  return out;
}

base::Status runMarket(const std::vector<std::string>& args) {
  FlagSet flags("market");
  const std::string* http = flags.String("http", "0.0.0.0:8341", "address to serve the market API on");
  const std::string* pairs_flag =
      flags.String("pairs", "ZELK_USDT,ZELK_BTC", "comma-separated trading pairs (BASE_TARGET)");
  const bool* seed = flags.Bool("seed", true, "seed demo liquidity so tickers have data");
  ParseOrExit(flags, args);

  base::Result<MarketPairs> parsed = parseMarketPairs(*pairs_flag);
  if (!parsed) return base::Fail(parsed.error());

  // The market and its servers live until the process ends: nothing is shut down on the way
  // out, so a connection in progress is never waited for.
  market::Market* m = market::New(parsed->pairs).release();
  if (*seed) market::SeedLiquidity(*m, parsed->references);

  base::Result<httpx::Listener> listener = httpx::Listen(*http);
  if (!listener) return base::Fail(listener.error());
  market::Server* front = market::NewServer(*m).release();
  httpx::Server* server = httpx::NewServer(front->Handler()).release();
  if (base::Status started = server->Start(std::move(*listener)); !started) {
    return base::Fail(started.error());
  }

  // From here on a signal is held for the wait below instead of ending the process, so one
  // that arrives right after the banner still gets the orderly goodbye.
  CatchShutdownSignals();
  Out(fmt::format(
      "ZelkMint market service\n"
      "  http     : http://{}\n"
      "  pairs    : {}\n"
      "  CoinGecko: /api/v1/{{pairs,tickers,orderbook,historical_trades}}\n"
      "  CMC      : /summary /assets /ticker /orderbook/{{pair}} /trades/{{pair}}\n"
      "Press Ctrl-C to stop.\n",
      *http, *pairs_flag));
  std::fflush(stdout);

  WaitForSignal();
  Out("\nshutting down.\n");
  return {};
}

}  // namespace zelk::cli
