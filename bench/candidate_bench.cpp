// What "/getwork" costs the node: building a candidate (tip, bits, the mempool's selection, the
// walk over the ledger, the coinbase, the Merkle root) and encoding it as the reply's block,
// with a flooded pool against an empty pool in the same run. Each iteration builds one
// candidate from the flooded pool and one from an empty pool over the same chain. Pools:
// - waiting: 800 funded senders each offer 63 transfers at nonces 1 to 63 ahead (none
//   executable, fees 1,000 flux to 0.01 ZELK): the pool keeps its waiting share of them;
// - mixed: 5,000 fee-1 transfers of 100 senders that apply, the same waiting flood, then
//   fee-1 transfers of 900 more senders until the pool is full (50,000);
// - block: only the 5,000 fee-1 transfers, what a full candidate costs with no flood at all;
// - reversed: the 5,000 fee-1 transfers and 700 senders' runs of 64 executable transfers whose
//   first nonce pays 0 and the others 10,000 flux each: only the first of each run can apply.
// Counters: full_ms and empty_ms per candidate, x_empty their ratio, kept the transactions
// the full candidate holds besides the coinbase, pooled the flooded pool's size.
// Setting up mines 3 blocks and signs and offers about 135,000 transactions (seconds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "core/blockchain.h"
#include "core/mempool.h"
#include "node/candidate.h"

namespace zelk::node {
namespace {

using bench::Die;
using bench::KeyOf;
using bench::MineOnTip;
using bench::Transfer;

using Clock = std::chrono::steady_clock;

constexpr int64_t kNow = 1'800'000'000;
constexpr size_t kPoolSize = 50'000;
constexpr int kSenders = 100;
constexpr uint64_t kNoncesPerSender = 50;
constexpr int kFillers = 900;
constexpr int kWaitingSenders = 800;
constexpr uint64_t kWaitingNonces = 63;
constexpr int kReversedSenders = 700;
constexpr uint64_t kReversedNonces = 64;
constexpr uint64_t kReversedFee = 10'000;

struct World {
  std::unique_ptr<core::Blockchain> chain;
  core::Mempool waiting{[] { return kNow; }};
  core::Mempool mixed{[] { return kNow; }};
  core::Mempool block{[] { return kNow; }};
  core::Mempool reversed{[] { return kNow; }};
  core::Mempool empty{[] { return kNow; }};
  std::string payee = KeyOf(9999).Address();
};

void Admit(core::Mempool& pool, const core::Blockchain& chain, core::TxPtr tx) {
  if (auto st = pool.Add(std::move(tx), chain); !st) Die("admit: " + st.error().message());
}

// Each sender's transfers at nonces 1 to 63 past its account nonce, fees 1,000 flux to 0.01
// ZELK; offered to every pool given, which keeps what it will.
void OfferWaiting(const core::Blockchain& chain, const std::vector<wallet::Wallet>& senders,
                  std::initializer_list<core::Mempool*> pools) {
  const std::string to = KeyOf(9998).Address();
  uint64_t k = 0;
  for (const wallet::Wallet& w : senders) {
    for (uint64_t n = 1; n <= kWaitingNonces; ++n, ++k) {
      const uint64_t fee = 1'000 + (k * 12'345) % 999'001;
      auto tx = std::make_shared<const core::Transaction>(Transfer(w, to, 1, fee, n));
      for (core::Mempool* pool : pools) (void)pool->Add(tx, chain);
    }
  }
}

const World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    auto chain = core::NewBlockchain("", [] { return kNow; });
    if (!chain) Die("open");
    world->chain = std::move(*chain);
    core::Blockchain& c = *world->chain;
    wallet::Wallet funder = KeyOf(0);
    std::vector<wallet::Wallet> senders, fillers, waiting;
    for (int i = 1; i <= kSenders; ++i) senders.push_back(KeyOf(i));
    for (int i = 0; i < kFillers; ++i) fillers.push_back(KeyOf(1'000 + i));
    for (int i = 0; i < kWaitingSenders; ++i) waiting.push_back(KeyOf(2'000 + i));
    MineOnTip(c, funder.Address(), kNow, {});
    std::vector<core::Transaction> spread;
    for (const auto* group : {&senders, &fillers, &waiting}) {
      for (const wallet::Wallet& to : *group) {
        spread.push_back(Transfer(funder, to.Address(), 2'000'000, 0, spread.size()));
      }
    }
    MineOnTip(c, world->payee, kNow, std::move(spread));

    const std::string to = KeyOf(9998).Address();
    for (const wallet::Wallet& s : senders) {
      for (uint64_t n = 0; n < kNoncesPerSender; ++n) {
        auto tx = std::make_shared<const core::Transaction>(Transfer(s, to, 1, 1, n));
        Admit(world->mixed, c, tx);
        Admit(world->block, c, tx);
        Admit(world->reversed, c, tx);
      }
    }
    for (int i = 0; i < kReversedSenders; ++i) {
      for (uint64_t n = 0; n < kReversedNonces; ++n) {
        Admit(world->reversed, c, std::make_shared<const core::Transaction>(
                                      Transfer(waiting[i], to, 1, n == 0 ? 0 : kReversedFee, n)));
      }
    }
    OfferWaiting(c, waiting, {&world->waiting, &world->mixed});
    for (uint64_t n = 0; world->mixed.Size() < kPoolSize; ++n) {
      for (size_t i = 0; i < fillers.size() && world->mixed.Size() < kPoolSize; ++i) {
        Admit(world->mixed, c, std::make_shared<const core::Transaction>(Transfer(fillers[i], to, 1, 1, n)));
      }
    }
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
  // The first candidates touch the ledger's pages for the first time: not timed.
  GetWork(w, pool, state);
  GetWork(w, w.empty, state);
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
  state.counters["pooled"] = static_cast<double>(pool.Size());
}

void BM_GetWorkWaitingPool(benchmark::State& state) { Run(state, TheWorld().waiting); }
void BM_GetWorkMixedPool(benchmark::State& state) { Run(state, TheWorld().mixed); }
void BM_GetWorkBlockPool(benchmark::State& state) { Run(state, TheWorld().block); }
void BM_GetWorkReversedPool(benchmark::State& state) { Run(state, TheWorld().reversed); }

BENCHMARK(BM_GetWorkWaitingPool)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetWorkMixedPool)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetWorkBlockPool)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetWorkReversedPool)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::node

BENCHMARK_MAIN();
