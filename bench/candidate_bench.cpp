// What "/getwork" costs the node: building a candidate (tip, bits, the mempool's selection, the
// walk over the ledger, the coinbase, the Merkle root) and encoding it as the reply's block,
// with a full pool against an empty pool in the same run. Each iteration builds one candidate
// from the full pool and one from an empty pool over the same chain. Pools:
// - junk: 50,000 fee-0 transfers of one funded sender, all behind a nonce gap, so that none
//   applies (the walk passes over every one of them);
// - mixed: 5,000 fee-1 transfers of 100 senders that apply, then 45,000 junk transfers.
// Counters: full_ms and empty_ms per candidate, x_empty their ratio, kept the transactions
// the full candidate holds besides the coinbase.
// Setting up mines 3 blocks and signs and admits about 100,000 transactions (seconds).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/header_hasher.h"
#include "core/blockchain.h"
#include "core/mempool.h"
#include "core/pow.h"
#include "core/reward.h"
#include "node/candidate.h"
#include "wallet/keys.h"

namespace zelk::node {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kNow = 1'800'000'000;
constexpr size_t kPoolSize = 50'000;
constexpr int kSenders = 100;
constexpr uint64_t kNoncesPerSender = 50;
// Junk runs this far past the sender's nonce at most, and never from the nonce itself.
constexpr uint64_t kJunkNonces = 60;

void Die(const std::string& what) {
  std::fprintf(stderr, "candidate_bench: %s\n", what.c_str());
  std::exit(1);
}

wallet::Wallet KeyOf(int index) {
  auto w = wallet::FromPrivateKeyHex(fmt::format("{:064x}", index + 1));
  if (!w) Die("key");
  return *w;
}

core::Transaction Transfer(const wallet::Wallet& from, const std::string& to, uint64_t amount,
                           uint64_t fee, uint64_t nonce) {
  core::Transaction tx{.from = from.Address(), .to = to, .amount = amount, .fee = fee,
                       .nonce = nonce, .timestamp = 1'700'000'100};
  if (!tx.Sign(from)) Die("sign");
  return tx;
}

// The node's own empty candidate with fee-0 transactions added, mined and accepted.
void MineOnTip(core::Blockchain& chain, const std::string& miner,
               std::vector<core::Transaction> txs) {
  static const core::Mempool no_pool;
  core::Block b = BuildCandidate(chain, no_pool, miner, kNow);
  for (core::Transaction& tx : txs) b.transactions.push_back(std::move(tx));
  b.SetMerkleRoot();
  base::HeaderHasher hasher(b.header.serialize());
  auto target = base::BigToHash32(core::TargetFromBits(b.header.bits));
  auto hit = hasher.Search(0, UINT64_MAX, 1, *target);
  if (!hit) Die("mine");
  b.header.nonce = hit->nonce;
  if (auto r = chain.AddBlock(std::move(b)); !r) Die(r.error().message());
}

struct World {
  std::unique_ptr<core::Blockchain> chain;
  core::Mempool junk{[] { return kNow; }};
  core::Mempool mixed{[] { return kNow; }};
  core::Mempool empty{[] { return kNow; }};
  std::string payee = KeyOf(9999).Address();
};

void Admit(core::Mempool& pool, const core::Blockchain& chain, core::Transaction tx) {
  if (auto st = pool.Add(std::move(tx), chain); !st) Die("admit: " + st.error().message());
}

// Distinct fee-0 transfers of `from` whose nonces all lie past a gap.
void AddJunk(core::Mempool& pool, const core::Blockchain& chain, const wallet::Wallet& from,
             size_t count) {
  const std::string to = KeyOf(9998).Address();
  for (size_t i = 0; i < count; ++i) {
    Admit(pool, chain, Transfer(from, to, 1 + i / kJunkNonces, 0, 1 + i % kJunkNonces));
  }
}

const World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    auto chain = core::NewBlockchain("", [] { return kNow; });
    if (!chain) Die("open");
    world->chain = std::move(*chain);
    core::Blockchain& c = *world->chain;
    wallet::Wallet spammer = KeyOf(0);
    std::vector<wallet::Wallet> senders;
    for (int i = 1; i <= kSenders; ++i) senders.push_back(KeyOf(i));
    MineOnTip(c, spammer.Address(), {});
    MineOnTip(c, senders[0].Address(), {});
    // Senders 1..99 get their funds from sender 0.
    std::vector<core::Transaction> spread;
    for (int i = 1; i < kSenders; ++i) {
      spread.push_back(Transfer(senders[0], senders[i].Address(), 10'000'000, 0, i - 1));
    }
    MineOnTip(c, world->payee, std::move(spread));

    AddJunk(world->junk, c, spammer, kPoolSize);
    const std::string to = KeyOf(9998).Address();
    for (int i = 0; i < kSenders; ++i) {
      uint64_t first = c.Account(senders[i].Address()).nonce;
      for (uint64_t n = 0; n < kNoncesPerSender; ++n) {
        Admit(world->mixed, c, Transfer(senders[i], to, 1, 1, first + n));
      }
    }
    AddJunk(world->mixed, c, spammer, kPoolSize - world->mixed.Size());
    return world;
  }();
  return *w;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One "/getwork" reply's worth of work; returns the transactions besides the coinbase.
size_t GetWork(const World& w, const core::Mempool& pool, benchmark::State& state) {
  core::Block block = BuildCandidate(*w.chain, pool, w.payee, kNow);
  std::string reply = core::ToJson(block);
  benchmark::DoNotOptimize(reply);
  if (block.transactions.empty()) state.SkipWithError("no coinbase");
  return block.transactions.size() - 1;
}

void Run(benchmark::State& state, const core::Mempool& pool) {
  const World& w = TheWorld();
  if (pool.Size() != kPoolSize) return state.SkipWithError("pool not full");
  double full_ms = 0, empty_ms = 0;
  size_t kept = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    kept = GetWork(w, pool, state);
    const double full = Millis(Clock::now() - begin);
    full_ms += full;
    begin = Clock::now();
    GetWork(w, w.empty, state);
    empty_ms += Millis(Clock::now() - begin);
    state.SetIterationTime(full / 1000);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["full_ms"] = full_ms / n;
  state.counters["empty_ms"] = empty_ms / n;
  state.counters["x_empty"] = full_ms / empty_ms;
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_GetWorkJunkPool(benchmark::State& state) { Run(state, TheWorld().junk); }
void BM_GetWorkMixedPool(benchmark::State& state) { Run(state, TheWorld().mixed); }

BENCHMARK(BM_GetWorkJunkPool)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetWorkMixedPool)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::node

BENCHMARK_MAIN();
