// The built-in miner's nonce search against plain hashing loops in the same run. Baselines,
// one thread each: HeaderHasher::Search with the portable and the SHA-NI compression, and a
// plain loop over HeaderHasher::Hash (midstate double SHA-256, one nonce at a time). The
// miner's search runs on 1, 2, 4, ... workers up to every logical processor against a target
// no hash meets. Its counters:
//   hashes/s/core  the miner's counter over wall time, per worker
//   x_baseline     that rate over the plain Hash loop's rate
//   x_search       that rate over the single-thread Search rate (SHA-NI when the CPU has it)
//   x_linear       that rate over the one-worker rate (1.0 is linear scaling)
//   cpu_x_linear   the same over CPU time instead of wall time: unlike x_linear it does not
//                  drop when other programs take cores away from the run
//   x_parallel     the miner's total rate over that of BM_ParallelSearch with as many threads,
//                  run just before it: independent Search loops that share nothing, which is
//                  what the machine gives at that thread count
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <time.h>

#include "base/header_hasher.h"
#include "core/block.h"
#include "core/pow.h"
#include "core/reward.h"
#include "node/miner.h"

namespace zelk::node {
namespace {

using Clock = std::chrono::steady_clock;

double g_plain_rate = 0;   // hashes/s of the plain Hash loop
double g_search_rate = 0;  // hashes/s of the single-thread Search, SHA-NI when available
double g_single_rate = 0;  // hashes/s of the miner with one worker, wall time
double g_single_cpu_rate = 0;  // the same over CPU time
double g_parallel_rate = 0;  // total hashes/s of the last BM_ParallelSearch

core::Block Candidate() {
  core::Block b;
  b.header.version = 1;
  b.header.prev_hash = std::string(64, 'a');
  b.header.timestamp = 1'800'000'000;
  b.header.height = 42;
  b.header.bits = 0x03000001;  // target 1
  b.transactions.push_back(core::NewCoinbase("WbenchPayee", 42, 0));
  b.SetMerkleRoot();
  return b;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs fn(nonce) for batches of `per_call` nonces, timed by the wall clock.
template <class Fn>
double Measure(benchmark::State& state, uint64_t per_call, Fn&& fn) {
  uint64_t nonce = 0;
  const auto begin = Clock::now();
  for (auto _ : state) {
    fn(nonce);
    nonce += per_call;
  }
  const double rate = static_cast<double>(nonce) / Seconds(Clock::now() - begin);
  state.counters["hashes/s"] = rate;
  return rate;
}

void BM_PlainHashLoop(benchmark::State& state) {
  const auto header = Candidate().header.serialize();
  base::HeaderHasher hasher(header);
  g_plain_rate = Measure(state, 1, [&](uint64_t nonce) {
    benchmark::DoNotOptimize(hasher.Hash(nonce));
  });
  state.SetLabel(hasher.impl() == base::Sha256Impl::kShaNi ? "sha-ni" : "portable");
}

void BM_Search(benchmark::State& state, base::Sha256Impl impl) {
  const auto header = Candidate().header.serialize();
  base::HeaderHasher hasher(header, impl);
  if (impl == base::Sha256Impl::kShaNi && hasher.impl() != impl) {
    state.SkipWithError("CPU has no SHA extensions");
    return;
  }
  const base::Hash32 target{};
  constexpr uint64_t kBatch = 4096;
  double rate = Measure(state, kBatch, [&](uint64_t nonce) {
    benchmark::DoNotOptimize(hasher.Search(nonce, kBatch, 1, target));
  });
  if (g_plain_rate > 0) state.counters["x_baseline"] = rate / g_plain_rate;
  // The last (longest) run of the best path available is the reference.
  if (impl == base::Sha256Impl::kShaNi || !base::Sha256HasShaNi()) g_search_rate = rate;
}

// Independent threads, each running Search on its own hasher for a fixed wall time.
void BM_ParallelSearch(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto header = Candidate().header.serialize();
  const base::Hash32 target{};
  constexpr uint64_t kBatch = 4096;
  std::atomic<uint64_t> total{0};
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    const auto begin = Clock::now();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        base::HeaderHasher hasher(header);
        uint64_t done = 0;
        for (uint64_t nonce = static_cast<uint64_t>(t) << 40; !stop.load(std::memory_order_relaxed);
             nonce += kBatch, done += kBatch) {
          benchmark::DoNotOptimize(hasher.Search(nonce, kBatch, 1, target));
        }
        total.fetch_add(done);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop.store(true);
    for (std::thread& t : pool) t.join();
    const double elapsed = Seconds(Clock::now() - begin);
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  g_parallel_rate = static_cast<double>(total.load()) / seconds;
  state.counters["hashes/s/core"] = g_parallel_rate / threads;
}

// One iteration searches for a fixed wall time, then stops the workers.
void BM_MinerSearch(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const core::Block candidate = Candidate();
  std::atomic<uint64_t> hashes{0};
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    NonceSearch search(candidate, workers, hashes);
    const auto begin = Clock::now();
    const double cpu_begin = ProcessCpuSeconds();
    if (!search.Start()) {
      state.SkipWithError("threads refused");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    search.StopAll();
    search.Wait();
    const double elapsed = Seconds(Clock::now() - begin);
    cpu_seconds += ProcessCpuSeconds() - cpu_begin;
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  // The counter runs ahead by at most one step per worker: under 0.5% of a second's hashes.
  const double total = static_cast<double>(hashes.load());
  const double per_core = total / seconds / workers;
  const double per_cpu = total / cpu_seconds;
  if (workers == 1) {
    g_single_rate = per_core;
    g_single_cpu_rate = per_cpu;
  }
  state.counters["hashes/s/core"] = per_core;
  if (g_plain_rate > 0) state.counters["x_baseline"] = per_core / g_plain_rate;
  if (g_search_rate > 0) state.counters["x_search"] = per_core / g_search_rate;
  if (g_single_rate > 0) state.counters["x_linear"] = per_core / g_single_rate;
  if (g_single_cpu_rate > 0) state.counters["cpu_x_linear"] = per_cpu / g_single_cpu_rate;
  if (g_parallel_rate > 0) state.counters["x_parallel"] = per_core * workers / g_parallel_rate;
}


// The plain loop runs first so every later line can be compared with it.
BENCHMARK(BM_PlainHashLoop)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Search, Portable, base::Sha256Impl::kPortable)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Search, ShaNi, base::Sha256Impl::kShaNi)->MinTime(1.0);
// Each thread count: the independent loops, then the miner.
void ParallelThenMiner(int workers) {
  benchmark::RegisterBenchmark("BM_ParallelSearch", BM_ParallelSearch)
      ->Arg(workers)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_MinerSearch", BM_MinerSearch)
      ->Arg(workers)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace zelk::node

int main(int argc, char** argv) {
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int w = 1; w < all; w *= 2) zelk::node::ParallelThenMiner(w);
  zelk::node::ParallelThenMiner(all);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
