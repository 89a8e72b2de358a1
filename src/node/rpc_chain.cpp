// The RPC routes that read the chain, the mempool and the peer server.
#include <optional>
#include <string>

#include "core/block.h"
#include "core/reward.h"
#include "core/state.h"
#include "httpx/json_reply.h"
#include "node/miner.h"
#include "node/node.h"
#include "node/rpc.h"

namespace zelk::node {

namespace {

// Converts flux to coins as a double for display: 250'000'000 flux gives 2.5. The exact amount
// still goes out as an integer field beside it, because a double holds whole numbers exactly only
// up to 2^53.
double Coins(uint64_t flux) { return static_cast<double>(flux) / static_cast<double>(kFluxPerCoin); }

// Writes the strings in the order given. An empty vector gives [] rather than null.
void WriteStrings(base::JsonWriter& j, const std::vector<std::string>& items) {
  j.BeginArray();
  for (const std::string& s : items) j.String(s);
  j.EndArray();
}

}  // namespace

// Always writes the same ten keys in a fixed order. The miner address is added as an eleventh key
// only when it is set, so a node that is not mining never shows it.
void WriteJson(base::JsonWriter& w, const StatusResponse& s) {
  w.BeginObject()
      .Key("coin").String(s.Coin)
      .Key("ticker").String(s.Ticker)
      .Key("height").Uint(s.Height)
      .Key("tip_hash").String(s.TipHash)
      .Key("difficulty_bits").Uint(s.Difficulty)
      .Key("peers").Int(s.Peers)
      .Key("mempool_size").Int(s.MempoolSize)
      .Key("next_block_reward").Uint(s.NextReward)
      .Key("mining").Bool(s.Mining)
      .Key("hashes").Uint(s.Hashes);
  if (!s.MinerAddr.empty()) w.Key("miner_address").String(s.MinerAddr);
  w.EndObject();
}

// Only space, tab and CR are skipped before the digits; a newline is not. Parsing stops at the
// first character that is not a digit, so " 42x" gives 42, "007" gives 7, and "1e5" gives 1.
// Inputs "-5", "+5" and "" have no digit and give none.
std::optional<uint64_t> parseHeight(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    // Multiplies and then adds, checking each step for overflow. "18446744073709551615" fits;
    // "18446744073709551616" fails on its last digit, because 1844674407370955161 × 10 fits but
    // adding 6 does not.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(text[i] - '0'), &value)) {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  return value;
}

void Node::handleStatus(httpx::ResponseWriter& w, httpx::Request&) {
  StatusResponse s;
  // Height, hash and next reward all come from this one tip pointer, so they agree with each
  // other. Difficulty, peers and mempool size are read by separate calls.
  const core::BlockPtr tip = Chain->Tip();
  s.Coin = kCoinName;
  s.Ticker = kTicker;
  s.Height = tip->header.height;
  s.TipHash = tip->Hash();
  // This is the reward for the block after the tip: at height 10 it is BlockReward(11).
  s.NextReward = core::BlockReward(s.Height + 1);
  s.Difficulty = Chain->NextBitsForTip();
  s.Peers = P2P->PeerCount();
  s.MempoolSize = static_cast<int64_t>(Mempool->Size());
  // Miner is null unless mining is on. In that case Mining stays false, Hashes stays 0, and
  // MinerAddr stays empty, so the key is left out.
  if (Miner) {
    s.Mining = true;
    s.Hashes = Miner->HashesTried();
    s.MinerAddr = cfg_.MinerAddr;
  }
  base::JsonWriter j;
  WriteJson(j, s);
  writeJSON(w, 200, j);
}

void Node::handleBalance(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string address = r.Query("address");
  // A missing or empty address answers 400 before the chain is consulted.
  if (address.empty()) return writeErr(w, 400, "missing address parameter");
  const core::Account account = Chain->Account(address);
  base::JsonWriter j;
  j.BeginObject()
      .Key("address").String(address)
      .Key("balance").Uint(account.balance)
      .Key("balance_zelk").Double(Coins(account.balance))
      .Key("nonce").Uint(account.nonce)
      .EndObject();
  writeJSON(w, 200, j);
}

void Node::handleAccount(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string address = r.Query("address");
  if (address.empty()) return writeErr(w, 400, "missing address parameter");
  base::JsonWriter j;
  core::WriteJson(j, Chain->Account(address));
  writeJSON(w, 200, j);
}

void Node::handleBlock(httpx::ResponseWriter& w, httpx::Request& r) {
  core::BlockPtr block;
  // The hash takes precedence over the height. A hash that is given but not found answers 404
  // without looking at the height. With neither query present, the tip is returned.
  if (const std::string hash = r.Query("hash"); !hash.empty()) {
    block = Chain->GetBlock(hash);
  } else if (const std::string height = r.Query("height"); !height.empty()) {
    std::optional<uint64_t> h = parseHeight(height);
    // A height with no leading digit, or one above 2^64 - 1, answers 400. A height that parses but
    // names no block reaches the 404 check below.
    if (!h) return writeErr(w, 400, "invalid height");
    block = Chain->BlockAtHeight(*h);
  } else {
    block = Chain->Tip();
  }
  if (!block) return writeErr(w, 404, "block not found");
  // Sized and charged before it is built, and past the bound written run by run, as the
  // explorer writes it.
  blocks_.Write(w, block);
}

void Node::handleMempool(httpx::ResponseWriter& w, httpx::Request&) {
  // A full pool's reply runs to tens of MiB: one copy serves every reader until the pool
  // changes, and past the bound it goes out transaction by transaction.
  WriteMempool(w, *lists_, *Mempool);
}

void Node::handlePeers(httpx::ResponseWriter& w, httpx::Request&) {
  // The count is the peer server's own figure, read by a separate call from the two address lists.
  const int64_t count = P2P->PeerCount();
  const std::vector<std::string> connected = P2P->PeerListenAddrs();
  const std::vector<std::string> known = P2P->KnownAddrs();
  base::JsonWriter j;
  j.BeginObject().Key("connected");
  WriteStrings(j, connected);
  j.Key("count").Int(count).Key("known");
  WriteStrings(j, known);
  j.EndObject();
  writeJSON(w, 200, j);
}

void Node::handleHealth(httpx::ResponseWriter& w, httpx::Request&) {
  // Status is always "ok". This route is the one startRPC exempts from the bearer token.
  const uint64_t height = Chain->Height();
  const int64_t peers = P2P->PeerCount();
  base::JsonWriter j;
  j.BeginObject().Key("height").Uint(height).Key("peers").Int(peers).Key("status").String("ok").EndObject();
  writeJSON(w, 200, j);
}

void Node::handleSupply(httpx::ResponseWriter& w, httpx::Request&) {
  const uint64_t max = core::MaxSupply();
  const uint64_t total = Chain->IssuedSupply();
  const uint64_t circulating = Chain->CirculatingSupply();
  const uint64_t locked = Chain->LockedSupply();
  base::JsonWriter j;
  // Keys are in alphabetical order. Each figure appears twice: exactly in flux and in coins as a
  // double. The value 8 for decimals matches the 100'000'000 flux in a coin.
  j.BeginObject()
      .Key("circulating_flux").Uint(circulating)
      .Key("circulating_supply").Double(Coins(circulating))
      .Key("decimals").Int(8)
      .Key("locked_flux").Uint(locked)
      .Key("max_flux").Uint(max)
      .Key("max_supply").Double(Coins(max))
      .Key("ticker").String(kTicker)
      .Key("total_flux").Uint(total)
      .Key("total_supply").Double(Coins(total))
      .EndObject();
  writeJSON(w, 200, j);
}

void Node::handleChainContract(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.Query("id");
  // A contract's text may run to megabytes; its record changes only with the tip. Read before
  // the record, so a kept reply is never older than its key.
  core::BlockPtr tip = Chain->Tip();
  std::optional<core::ContractRecord> record;
  // An empty id skips the lookup and answers 404 directly. With no tip, the cache key ends in an
  // empty hash.
  if (!id.empty()) record = Chain->Contract(id);
  if (!record) return writeErr(w, 404, "contract not deployed on-chain");
  httpx::WriteSharedJSON(w, replies_, "contract " + id + " " + (tip ? tip->Hash() : ""),
                         [&](base::JsonWriter& j) { core::WriteJson(j, *record); });
}

}  // namespace zelk::node
