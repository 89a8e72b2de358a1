// Mempool admission, pruning and memory: 50,000 valid transfers from 1,000 senders (50 each,
// nonces 0 to 49, fees spread), signed once up front. Uses only the pool's admission and
// pruning API, so the same file builds against an older pool and its figures can be printed
// beside these.
// Prints first, from one fill of a pool:
//   pool_kib_per_tx   resident memory the pool adds per transaction, the transaction
//                     records excluded (they exist before the pool sees them)
//   total_kib_per_tx  the same with the signed transaction records
//   VmHWM             peak resident memory of the process
// then the benchmarks: transactions admitted per second (items_per_second), and the time a
// new tip's pruning of the full pool takes.
// Run: build-rel/bench_mempool_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "core/blockchain.h"
#include "core/mempool.h"
#include "node/candidate.h"
#include "stress_util.h"

namespace zelk {
namespace {

using bench::Die;
using bench::KeyOf;
using bench::MineOnTip;
using bench::Transfer;

constexpr int64_t kNow = 1'800'000'000;
constexpr int kSenders = 1'000;
constexpr uint64_t kPerSender = 50;

struct World {
  std::unique_ptr<core::Blockchain> chain;
  std::vector<core::TxPtr> txs;
};

// Sender 0 mines two blocks and pays every other sender from them, enough for all of that
// sender's transactions below.
std::unique_ptr<core::Blockchain> FundedChain(const std::vector<wallet::Wallet>& senders) {
  auto chain = core::NewBlockchain("", [] { return kNow; });
  if (!chain) Die("open");
  MineOnTip(**chain, senders[0].Address(), kNow, {});
  MineOnTip(**chain, senders[0].Address(), kNow, {});
  std::vector<core::Transaction> spread;
  for (int i = 1; i < kSenders; ++i) {
    spread.push_back(Transfer(senders[0], senders[i].Address(), 6'000'000, 0, i - 1));
  }
  MineOnTip(**chain, KeyOf(9999).Address(), kNow, std::move(spread));
  return std::move(*chain);
}

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    std::vector<wallet::Wallet> senders;
    for (int i = 0; i < kSenders; ++i) senders.push_back(KeyOf(i));
    world->chain = FundedChain(senders);
    const std::string to = KeyOf(9998).Address();
    const long before_kib = stress::StatusKiB(getpid(), "VmRSS:");
    for (uint64_t n = 0; n < kPerSender; ++n) {
      for (int i = 0; i < kSenders; ++i) {
        const uint64_t first = i == 0 ? kSenders - 1 : 0;
        const uint64_t fee = 1'000 + (static_cast<uint64_t>(i) * 7'919 + n * 104'729) % 100'000;
        world->txs.push_back(std::make_shared<const core::Transaction>(
            Transfer(senders[i], to, 1, fee, first + n)));
      }
    }
    const long signed_kib = stress::StatusKiB(getpid(), "VmRSS:");
    auto pool = std::make_unique<core::Mempool>([] { return kNow; });
    for (const core::TxPtr& tx : world->txs) {
      if (auto st = pool->Add(tx, *world->chain); !st) Die("admit: " + st.error().message());
    }
    const long pooled_kib = stress::StatusKiB(getpid(), "VmRSS:");
    const double n = static_cast<double>(world->txs.size());
    std::printf("pool of %zu: pool_kib_per_tx %.3f total_kib_per_tx %.3f VmHWM %.1f MiB\n",
                pool->Size(), (pooled_kib - signed_kib) / n, (pooled_kib - before_kib) / n,
                stress::StatusKiB(getpid(), "VmHWM:") / 1024.0);
    std::fflush(stdout);
    return world;
  }();
  return *w;
}

void BM_AdmitFiftyThousandFromAThousandSenders(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto pool = std::make_unique<core::Mempool>([] { return kNow; });
    for (const core::TxPtr& tx : w.txs) {
      if (auto st = pool->Add(tx, *w.chain); !st) return state.SkipWithError(st.error().message().c_str());
    }
    state.PauseTiming();
    pool.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.txs.size()));
}

BENCHMARK(BM_AdmitFiftyThousandFromAThousandSenders)->Iterations(3)->Unit(benchmark::kMillisecond);

// A new tip that took none of the full pool: every sender's account is read and their
// nonces walked, and nothing leaves.
void BM_PruneFullPoolAtANewTip(benchmark::State& state) {
  World& w = TheWorld();
  core::Mempool pool([] { return kNow; });
  for (const core::TxPtr& tx : w.txs) {
    if (auto st = pool.Add(tx, *w.chain); !st) return state.SkipWithError(st.error().message().c_str());
  }
  const core::BlockPtr tip = w.chain->Tip();
  for (auto _ : state) pool.Prune(*tip, *w.chain);
  if (pool.Size() != w.txs.size()) state.SkipWithError("the pool lost transactions");
}

BENCHMARK(BM_PruneFullPoolAtANewTip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk

int main(int argc, char** argv) {
  zelk::TheWorld();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
