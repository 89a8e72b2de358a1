/*
 * Holds the dashboard as one constant HTML document with inline styles and a script, and hands it
 * out by view. Once the page loads, the script fetches /api/v1/tickers a single time. A non-OK
 * status, a body that is not JSON, or a reply that is neither null nor an array ends in one
 * "unavailable" row; null or an empty array ends in a "no pairs" row. Otherwise each ticker
 * becomes one row whose cells take ticker_id, last_price, high, low, bid, ask and base_volume in
 * the order of the seven header columns, and a missing or null field is left as an empty cell. The
 * new rows replace the "loading…" placeholder in one step.
 */
#include "market/dashboard.h"

namespace zelk::market {
namespace {

// The script writes ticker texts with textContent only: values come from the market, and a
// pair name is whatever the operator configured.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ZelkMint Market</title>
<style>
  body { margin: 0; background: #0b0e1a; color: #e6e9f5;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
  header { display: flex; align-items: center; gap: 12px; padding: 14px 20px;
           background: #131829; border-bottom: 1px solid #262d44; }
  .logo { width: 32px; height: 32px; border-radius: 8px; display: flex; align-items: center;
          justify-content: center; font-weight: bold; color: #fff;
          background: linear-gradient(135deg, #7c5cff, #4ad2ff); }
  .name { font-weight: bold; }
  .muted { color: #8b92ab; }
  main { max-width: 900px; margin: 0 auto; padding: 20px; }
  table { width: 100%; border-collapse: separate; border-spacing: 0; background: #171d31;
          border: 1px solid #262d44; border-radius: 12px; overflow: hidden; }
  th, td { padding: 10px 12px; text-align: right; }
  th:first-child, td:first-child { text-align: left; }
  th { color: #8b92ab; font-weight: normal; border-bottom: 1px solid #262d44; }
  a, code { color: #4ad2ff; }
  p.muted { font-size: 14px; }
</style>
</head>
<body>
<header>
  <div class="logo">Z</div>
  <div>
    <div class="name">ZelkMint Market</div>
    <div class="muted">reference order book &amp; ticker API</div>
  </div>
</header>
<main>
  <h2>Tickers</h2>
  <table id="tickers">
    <thead>
      <tr><th>Pair</th><th>Last</th><th>24h High</th><th>24h Low</th><th>Bid</th><th>Ask</th><th>Base Vol</th></tr>
    </thead>
    <tbody id="rows">
      <tr><td class="muted" colspan="7">loading…</td></tr>
    </tbody>
  </table>
  <p class="muted">API: <a href="/api/v1/tickers">/api/v1/tickers</a> · <a href="/api/v1/pairs">/api/v1/pairs</a> · <a href="/summary">/summary</a> · <a href="/api/v1/orderbook?ticker_id=ZELK_USDT">/api/v1/orderbook?ticker_id=ZELK_USDT</a></p>
  <p class="muted">Place an order: <code>POST /api/v1/orders {"pair":"ZELK_USDT","side":"buy","price":"0.10","amount":"100"}</code></p>
</main>
<script>
(function () {
  var rows = document.getElementById("rows");
  function note(text) {
    var tr = document.createElement("tr");
    var td = document.createElement("td");
    td.className = "muted";
    td.colSpan = 7;
    td.textContent = text;
    tr.appendChild(td);
    rows.replaceChildren(tr);
  }
  fetch("/api/v1/tickers")
    .then(function (res) {
      if (!res.ok) throw new Error("status " + res.status);
      return res.json();
    })
    .then(function (list) {
      if (list === null || (Array.isArray(list) && list.length === 0)) {
        note("no pairs");
        return;
      }
      if (!Array.isArray(list)) throw new Error("not a list");
      var keys = ["ticker_id", "last_price", "high", "low", "bid", "ask", "base_volume"];
      var trs = list.map(function (t) {
        var tr = document.createElement("tr");
        keys.forEach(function (k) {
          var td = document.createElement("td");
          td.textContent = t[k] == null ? "" : String(t[k]);
          tr.appendChild(td);
        });
        return tr;
      });
      rows.replaceChildren.apply(rows, trs);
    })
    .catch(function () { note("unavailable"); });
})();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at a string literal with static storage, so it stays valid for the whole run and
// every call returns the same bytes and length; callers may keep it without copying. The
// raw-string delimiter lets the page hold quotes and parentheses freely, as long as it never
// contains the sequence that closes the literal.
std::string_view DashboardPage() { return kPage; }

}  // namespace zelk::market
