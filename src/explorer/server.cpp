/*
 * Serves the explorer's HTTP routes. Each GET pattern is mapped to a const member of a Server, and
 * the router's handlers keep that Server alive through a shared pointer. Handlers read the chain
 * and the transaction index on every request, then either build JSON with JsonWriter or fill a
 * page record for the page functions. Large or repeatable replies go through the shared reply
 * cache, under keys that include confirmation counts, and block lists above a byte threshold are
 * streamed. A block id resolves as a best-chain height when it is all decimal digits, and as a
 * hash otherwise.
 */
#include "explorer/server.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/json_writer.h"
#include "core/reward.h"
#include "explorer/format.h"
#include "httpx/json_reply.h"
#include "wallet/keys.h"

namespace zelk::explorer {

namespace {

// Digits only (leading zeros allowed) and within 64 bits.
std::optional<uint64_t> parseHeight(std::string_view s) {
  // An empty id is not a height, so resolveBlock falls through to a hash lookup.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Guards against overflow before multiplying: v * 10 + digit fits in 64 bits exactly when v <=
    // (UINT64_MAX - digit) / 10. For "18446744073709551615", v is 1844674407370955161 at the last
    // digit and (UINT64_MAX - 5) / 10 is the same number, so the text passes. A last digit of 6,
    // or one more digit, fails, and the text is then tried as a hash.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

// Token is private to Server, so outside Server's own members this friend is the way to build one.
// The result is always owned by a shared_ptr, which shared_from_this in Handler requires.
std::shared_ptr<Server> NewServer(core::Blockchain& chain, std::shared_ptr<Indexer> ix,
                                  Server::Counter peer_count, Server::Counter mempool_size) {
  return std::make_shared<Server>(Server::Token{}, chain, std::move(ix), std::move(peer_count),
                                  std::move(mempool_size));
}

Server::Server(Token, core::Blockchain& chain, std::shared_ptr<Indexer> ix, Counter peer_count,
               Counter mempool_size)
    : chain_(chain),
      ix_(std::move(ix)),
      peerCount_(peer_count ? std::move(peer_count) : [] { return int64_t{0}; }),
      mempoolSize_(mempool_size ? std::move(mempool_size) : [] { return int64_t{0}; }) {}

httpx::Router Server::Handler() const {
  // Every route captures this pointer, so the Server stays alive as long as any copy of the
  // router's handlers does.
  std::shared_ptr<const Server> self = shared_from_this();
  httpx::Router router;
  using Method = void (Server::*)(httpx::ResponseWriter&, httpx::Request&) const;
  // Wraps a pointer to a const member handler in a closure that holds self. The lambda captures
  // router by reference, so it is used only inside this function.
  auto route = [&](std::string_view pattern, Method fn) {
    router.Handle(pattern, [self, fn](httpx::ResponseWriter& w, httpx::Request& r) {
      (self.get()->*fn)(w, r);
    });
  };
  route("GET /{$}", &Server::pageOverview);
  route("GET /block/{id}", &Server::pageBlock);
  route("GET /tx/{id}", &Server::pageTx);
  route("GET /address/{addr}", &Server::pageAddress);
  route("GET /richlist", &Server::pageRichlist);
  route("GET /search", &Server::search);
  route("GET /api/stats", &Server::apiStats);
  route("GET /api/blocks", &Server::apiBlocks);
  route("GET /api/block/{id}", &Server::apiBlock);
  route("GET /api/tx/{id}", &Server::apiTx);
  route("GET /api/address/{addr}", &Server::apiAddress);
  route("GET /api/richlist", &Server::apiRichlist);
  route("GET /api/supply", &Server::apiSupply);
  router.Handle("GET /api/supply/max", plain([] { return core::MaxSupply(); }));
  // These two lambdas capture self, which keeps chain_'s owner alive. The max figure is a constant
  // and needs no capture.
  router.Handle("GET /api/supply/total", plain([self] { return self->chain_.IssuedSupply(); }));
  router.Handle("GET /api/supply/circulating",
                plain([self] { return self->chain_.CirculatingSupply(); }));
  route("GET /healthz", &Server::healthz);
  return router;
}

// Reads the tip once and derives height, hash and next reward from it, so those three agree even
// if the tip moves during the call. Difficulty, supplies and the counters are separate reads and
// may reflect a later tip.
Stats Server::stats() const {
  core::BlockPtr tip = chain_.Tip();
  Stats s;
  s.height = tip->header.height;
  s.tip_hash = tip->Hash();
  // The reward is for the block after the tip: a tip at height 100 gives BlockReward(101).
  s.next_block_reward = core::BlockReward(s.height + 1);
  s.difficulty_bits = chain_.NextBitsForTip();
  s.max_supply = zelkStr(core::MaxSupply());
  s.total_supply = zelkStr(chain_.IssuedSupply());
  s.circulating_supply = zelkStr(chain_.CirculatingSupply());
  s.mempool = mempoolSize_();
  s.peers = peerCount_();
  s.total_transactions = ix_->TotalTxs();
  return s;
}

std::vector<richRow> Server::richlist(int64_t limit) const {
  std::vector<kv> holders;
  // Accounts with zero balance are dropped, so ranks cover holders only.
  for (auto& [addr, account] : chain_.Snapshot()) {
    if (account.balance > 0) holders.push_back({addr, account.balance});
  }
  // Sorts the largest balance first. std::sort is not stable, so equal balances may come out in
  // either order.
  std::sort(holders.begin(), holders.end(), [](const kv& a, const kv& b) { return a.bal > b.bal; });
  std::unordered_map<std::string_view, std::string_view> labels;
  for (const core::GenesisAllocation& row : core::GenesisAllocations) labels[row.address] = row.label;
  uint64_t issued = chain_.IssuedSupply();

  std::vector<richRow> rows;
  // A limit <= 0 yields no rows. Otherwise at most limit rows are built: limit 100 with 40 holders
  // gives 40.
  size_t n = limit <= 0 ? 0 : std::min(holders.size(), static_cast<size_t>(limit));
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    kv& h = holders[i];
    richRow row;
    row.rank = static_cast<int64_t>(i) + 1;
    row.balance_flux = h.bal;
    // Gives the percent of issued supply: 250 held out of 1000 issued gives 25.0. Zero issued
    // gives 0 instead of dividing by zero.
    row.pct = issued == 0 ? 0 : static_cast<double>(h.bal) / static_cast<double>(issued) * 100;
    if (auto it = labels.find(h.addr); it != labels.end()) row.label = it->second;
    row.address = std::move(h.addr);
    rows.push_back(std::move(row));
  }
  return rows;
}

// An all-digit id is only ever looked up as a height. If no block exists there the result is null,
// with no fallback to a hash lookup.
core::BlockPtr Server::resolveBlock(std::string_view id) const {
  if (std::optional<uint64_t> height = parseHeight(id)) return chain_.BlockAtHeight(*height);
  return chain_.GetBlock(id);
}

// A block counts only if the best chain's block at its height has the same hash. With the tip at
// 120, a best-chain block at 100 gives 21, and a side-branch block at 100 gives 0.
uint64_t Server::confirmations(uint64_t height, std::string_view hash) const {
  core::BlockPtr tip = chain_.Tip();
  // Checked first so that the subtraction on the last line cannot wrap.
  if (height > tip->header.height) return 0;
  core::BlockPtr at = chain_.BlockAtHeight(height);
  if (!at || at->Hash() != hash) return 0;
  return tip->header.height - height + 1;
}

std::vector<core::BlockPtr> Server::recentBlocks(int64_t limit) const {
  return recentBlocks(chain_.Tip(), limit);
}

// Follows prev_hash from b, so each entry is the parent of the one before it. A limit <= 0 returns
// an empty list.
std::vector<core::BlockPtr> Server::recentBlocks(core::BlockPtr b, int64_t limit) const {
  std::vector<core::BlockPtr> out;
  // The parent links keep the list on one branch even when the chain switches meanwhile.
  while (b && static_cast<int64_t>(out.size()) < limit) {
    out.push_back(b);
    // Stops at height 0 rather than looking up a parent of the genesis.
    if (b->header.height == 0) break;
    // A parent that cannot be found yields null, which ends the walk early.
    b = chain_.GetBlock(b->header.prev_hash);
  }
  return out;
}

void Server::apiStats(httpx::ResponseWriter& w, httpx::Request&) const {
  Stats s = stats();
  base::JsonWriter j;
  j.BeginObject();
  j.Key("circulating_supply").String(s.circulating_supply);
  j.Key("coin").String("ZelkMint");
  j.Key("difficulty_bits").Uint(s.difficulty_bits);
  j.Key("height").Uint(s.height);
  j.Key("max_supply").String(s.max_supply);
  j.Key("mempool").Int(s.mempool);
  j.Key("next_block_reward").Uint(s.next_block_reward);
  j.Key("peers").Int(s.peers);
  j.Key("ticker").String("ZELK");
  j.Key("tip_hash").String(s.tip_hash);
  j.Key("total_supply").String(s.total_supply);
  j.Key("total_transactions").Int(s.total_transactions);
  j.EndObject();
  httpx::WriteJSON(w, 200, j);
}

void Server::apiBlocks(httpx::ResponseWriter& w, httpx::Request& r) const {
  int64_t limit = queryInt(r, "limit", 20, 200);
  // Up to 200 large blocks: the blocks are taken once, and their sizes tell the reply's
  // before any of it is built.
  BlockList list;
  // The tip is read once, so the blocks, hashes, layouts and cache key all describe the same list.
  list.blocks = recentBlocks(chain_.Tip(), limit);
  for (const core::BlockPtr& b : list.blocks) {
    list.hashes.push_back(b->Hash());
    // hashes.back() is the hash just pushed, so each hash is computed once and reused for the
    // layout.
    list.layouts.push_back(blocks_.Layout(*b, list.hashes.back()));
  }
  const uint64_t size = list.reply_size();
  // Above stream_above_ (8 MiB unless setStreamAbove changes it), the list is streamed from the
  // layouts instead of being built whole and cached.
  if (size > stream_above_) {
    return httpx::WriteStreamedJSON(w, std::make_shared<BlockListBody>(std::move(list), blocks_));
  }
  httpx::WriteSharedJSON(w, replies_, list.key(), size, [&](base::JsonWriter& j) {
    j.BeginArray();
    for (const core::BlockPtr& b : list.blocks) core::WriteJson(j, *b);
    j.EndArray();
  });
}

void Server::apiBlock(httpx::ResponseWriter& w, httpx::Request& r) const {
  core::BlockPtr b = resolveBlock(r.PathValue("id"));
  // A height past the tip and an unknown hash both end here as a 404.
  if (!b) return httpx::WriteError(w, 404, "block not found");
  blocks_.Write(w, b);
}

void Server::apiTx(httpx::ResponseWriter& w, httpx::Request& r) const {
  auto [tx, ref, found] = ix_->Tx(r.PathValue("id"));
  if (!found) return httpx::WriteError(w, 404, "transaction not found");
  // Confirmations are part of the cache key, so each new block on top makes a fresh entry, and a
  // transaction whose block left the best chain is keyed with 0.
  const uint64_t confs = confirmations(ref.height, ref.block_hash);
  // A transaction may carry megabytes of contract: once per place in the chain.
  std::string key = "tx " + ref.txid + " " + ref.block_hash + " " + std::to_string(confs);
  httpx::WriteSharedJSON(w, replies_, key, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("confirmations").Uint(confs);
    j.Key("location");
    WriteJson(j, ref);
    j.Key("transaction");
    core::WriteJson(j, *tx);
    j.EndObject();
  });
}

void Server::apiAddress(httpx::ResponseWriter& w, httpx::Request& r) const {
  std::string addr = r.PathValue("addr");
  // An invalid address is refused before the chain or the index is read.
  if (!wallet::ValidateAddress(addr)) return httpx::WriteError(w, 400, "invalid address");
  core::Account account = chain_.Account(addr);
  // Lists at most the 100 newest references. tx_count is the address's full count, so it can
  // exceed the array's length.
  auto [refs, total] = ix_->AddressTxs(addr, 100);
  base::JsonWriter j;
  j.BeginObject();
  j.Key("address").String(addr);
  j.Key("balance").Uint(account.balance);
  j.Key("balance_zelk").String(zelkStr(account.balance));
  j.Key("nonce").Uint(account.nonce);
  j.Key("transactions").BeginArray();
  for (const TxRef& ref : refs) WriteJson(j, ref);
  j.EndArray();
  j.Key("tx_count").Int(total);
  j.EndObject();
  httpx::WriteJSON(w, 200, j);
}

void Server::apiRichlist(httpx::ResponseWriter& w, httpx::Request& r) const {
  base::JsonWriter j;
  j.BeginArray();
  for (const richRow& row : richlist(queryInt(r, "limit", 100, 1000))) {
    j.BeginObject();
    // These keys are capitalised, unlike the keys of the other JSON routes; renaming them renames
    // the fields this route returns.
    j.Key("Rank").Int(row.rank);
    j.Key("Address").String(row.address);
    j.Key("BalanceFlux").Uint(row.balance_flux);
    j.Key("Pct").Double(row.pct);
    j.Key("Label").String(row.label);
    j.EndObject();
  }
  j.EndArray();
  httpx::WriteJSON(w, 200, j);
}

void Server::apiSupply(httpx::ResponseWriter& w, httpx::Request&) const {
  uint64_t max = core::MaxSupply();
  uint64_t total = chain_.IssuedSupply();
  uint64_t circulating = chain_.CirculatingSupply();
  base::JsonWriter j;
  j.BeginObject();
  j.Key("circulating_flux").Uint(circulating);
  j.Key("circulating_supply").String(zelkStr(circulating));
  // The *_flux fields are integer units, and the *_supply strings are the same figures formatted
  // by zelkStr.
  j.Key("decimals").Int(8);
  j.Key("max_flux").Uint(max);
  j.Key("max_supply").String(zelkStr(max));
  j.Key("ticker").String("ZELK");
  j.Key("total_flux").Uint(total);
  j.Key("total_supply").String(zelkStr(total));
  j.EndObject();
  httpx::WriteJSON(w, 200, j);
}

void Server::healthz(httpx::ResponseWriter& w, httpx::Request&) const {
  base::JsonWriter j;
  // Answers "ok" whenever the handler runs at all; the height comes straight from the chain.
  j.BeginObject().Key("height").Uint(chain_.Height()).Key("status").String("ok").EndObject();
  httpx::WriteJSON(w, 200, j);
}

httpx::Handler Server::plain(std::function<uint64_t()> figure) const {
  // The figure function is moved into the handler and called on each request, so every reply shows
  // the current value.
  return [figure = std::move(figure)](httpx::ResponseWriter& w, httpx::Request&) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    w.Write(zelkStr(figure()));
  };
}

void Server::search(httpx::ResponseWriter& w, httpx::Request& r) const {
  std::string q = r.Query("q");
  // Every text redirected to is a transaction ID, a height, a block hash or an address, so
  // none holds a character a path would need escaped.
  std::string to;
  // Order matters. A transaction ID is tried before a block, so a text matching both leads to the
  // transaction. An all-digit query is tried as a height only, and an address is tried last.
  if (q.empty()) {
    to = "/";
  } else if (std::get<2>(ix_->Tx(q))) {
    to = "/tx/" + q;
  } else if (resolveBlock(q)) {
    to = "/block/" + q;
  } else if (wallet::ValidateAddress(q)) {
    to = "/address/" + q;
  } else {
    return renderError(w, 404, "No block, transaction, or address matches " + q);
  }
  // With 303, the client follows the redirect with a GET.
  httpx::Redirect(w, r, to, 303);
}

// Always sends status 200; error pages go through renderError to set a different status.
void render(httpx::ResponseWriter& w, std::string_view html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(html);
}

void Server::renderShared(httpx::ResponseWriter& w, const std::string& key,
                          const std::function<std::string()>& page) const {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  // The 200 and the headers are committed before the cached body is fetched, so on a cache miss
  // the page is built after the headers are sent.
  w.WriteShared(replies_.Get(key, page));
}

void renderError(httpx::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(errorPage(message));
}

}  // namespace zelk::explorer
