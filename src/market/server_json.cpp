// Reply writing and the small readers and formats the routes share.
#include <limits>

#include "base/clock.h"
#include "base/text.h"
#include "httpx/json_reply.h"
#include "market/decimal.h"
#include "market/server.h"

namespace zelk::market {

// Every reply, errors included, carries a wildcard Access-Control-Allow-Origin header, so pages
// from any origin may read it.
void writeJSON(httpx::ResponseWriter& w, int status, const base::JsonWriter& value) {
  w.header().Set("Access-Control-Allow-Origin", "*");
  httpx::WriteJSON(w, status, value);
}

// The header is set on this response before `key` and `fill` are passed on to
// httpx::WriteSharedJSON, whatever that helper then does with them.
void writeSharedJSON(httpx::ResponseWriter& w, httpx::SharedReplies& replies,
                     const std::string& key, const std::function<void(base::JsonWriter&)>& fill) {
  w.header().Set("Access-Control-Allow-Origin", "*");
  httpx::WriteSharedJSON(w, replies, key, fill);
}

// The body is always one object with a single "error" member holding `message`.
void writeErr(httpx::ResponseWriter& w, int status, std::string_view message) {
  base::JsonWriter j;
  j.BeginObject().Key("error").String(message).EndObject();
  writeJSON(w, status, j);
}

// Returns `def` when the parameter is absent or empty, is only a sign, holds a non-digit, is
// negative or is zero, and otherwise clamps it to `max`. With def 50 and max 100: "abc", "-5",
// "-0" and "0" give 50, "+7" gives 7, and "500" gives 100.
int queryInt(const httpx::Request& r, std::string_view name, int def, int max) {
  const std::string text = r.Query(name);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return def;
  // Digits only; a run too long for any integer type is still a number above the maximum.
  uint64_t n = 0;
  // Once n passes INT_MAX it stops growing, so it cannot overflow. The loop still checks every
  // later character, so "99999999999x" gives `def`, not `max`.
  bool huge = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return def;
    if (!huge) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      huge = n > static_cast<uint64_t>(std::numeric_limits<int>::max());
    }
  }
  if (negative || (n == 0 && !huge)) return def;
  if (huge || n > static_cast<uint64_t>(max)) return max;
  return static_cast<int>(n);
}

// Both "btc-usd" and "btc/usd" become "BTC_USD".
std::string normalizePair(std::string_view s) {
  std::string out = base::ToUpper(s);
  for (char& c : out) {
    if (c == '-' || c == '/') c = '_';
  }
  return out;
}

// If Amount is 5, a Remaining of 0 gives "filled", 2 gives "partial" and 5 gives "open".
std::string_view orderStatus(const Order& o) {
  if (o.Remaining == 0) return "filled";
  if (o.Remaining < o.Amount) return "partial";
  return "open";
}

// Each level is written as a two-element array of decimal strings, [price, total]. An empty side
// is written as [].
void levels(base::JsonWriter& j, const std::vector<DepthLevel>& side) {
  j.BeginArray();
  for (const DepthLevel& l : side) j.BeginArray().String(dec(l.Price)).String(dec(l.Total)).EndArray();
  j.EndArray();
}

int64_t nowMillis() { return base::NowMillis(); }

void WritePair(base::JsonWriter& j, const Pair& p) {
  j.BeginObject()
      .Key("ticker_id").String(p.ID)
      .Key("base").String(p.Base)
      .Key("target").String(p.Target)
      .EndObject();
}

// Price, amount and remaining are written as raw integers here, while depth levels use decimal
// strings from dec.
void WriteOrder(base::JsonWriter& j, const Order& o) {
  j.BeginObject()
      .Key("id").String(o.ID)
      .Key("pair").String(o.Pair)
      .Key("side").String(o.Side)
      .Key("price").Uint(o.Price)
      .Key("amount").Uint(o.Amount)
      .Key("remaining").Uint(o.Remaining)
      .Key("timestamp").Int(o.Timestamp)
      .EndObject();
}

void WriteTrade(base::JsonWriter& j, const Trade& t) {
  j.BeginObject()
      .Key("id").String(t.ID)
      .Key("pair").String(t.Pair)
      .Key("price").Uint(t.Price)
      .Key("amount").Uint(t.Amount)
      .Key("taker_side").String(t.TakerSide)
      .Key("timestamp").Int(t.Timestamp)
      .EndObject();
}

}  // namespace zelk::market
