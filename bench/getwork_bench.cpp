// The getwork miner's search against the node's built-in miner in the same run, on 1 worker
// and on every logical processor, against a target no hash meets. Each iteration runs both for
// about one second: the built-in search stopped by the clock, the getwork search by its own
// stale-work watcher once the (simulated) tip moves. Counters, from the hash counters over
// wall time, per worker:
//   builtin_h/s/core, getwork_h/s/core  the two rates
//   x_builtin                            getwork over built-in (want >= 0.9)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cli/miner_cmd.h"
#include "core/block.h"
#include "core/pow.h"
#include "core/reward.h"
#include "node/miner.h"
#include "node/node.h"

namespace zelk::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRun = std::chrono::milliseconds(1000);

rpcclient::GetWorkResult Work() {
  rpcclient::GetWorkResult work;
  core::Block& b = work.block;
  b.header.version = 1;
  b.header.prev_hash = std::string(64, 'a');
  b.header.timestamp = 1'800'000'000;
  b.header.height = 42;
  b.header.bits = 0x03000001;  // target 1
  b.transactions.push_back(core::NewCoinbase("WbenchPayee", 42, 0));
  b.SetMerkleRoot();
  work.bits = b.header.bits;
  work.height = 42;
  return work;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One run of the built-in miner's search, stopped by the clock; false when threads are refused.
bool BuiltInRun(const core::Block& candidate, int workers, std::atomic<uint64_t>& hashes) {
  node::NonceSearch search(candidate, workers, hashes);
  if (!search.Start()) return false;
  std::this_thread::sleep_for(kRun);
  search.StopAll();
  search.Wait();
  return true;
}

// One run of the getwork search, ended by its watcher: the node's tip is current until just
// before the watcher's first look, then moves on. False when it fails or solves.
bool GetworkRun(const rpcclient::GetWorkResult& work, int workers, std::atomic<uint64_t>& hashes) {
  const auto moved_at = Clock::now() + kRun - std::chrono::milliseconds(100);
  TipSource tip = [moved_at, current = work.height - 1]() -> std::optional<uint64_t> {
    return Clock::now() < moved_at ? current : current + 1;
  };
  auto solved = solve(work, workers, hashes, tip, kRun);
  return solved && !*solved;
}

// Each iteration runs the two searches back to back, so both see the same load on the machine.
void BM_GetworkAgainstBuiltIn(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const rpcclient::GetWorkResult work = Work();
  std::atomic<uint64_t> builtin_hashes{0}, getwork_hashes{0};
  double builtin_seconds = 0, getwork_seconds = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    if (!BuiltInRun(work.block, workers, builtin_hashes)) return state.SkipWithError("threads refused");
    builtin_seconds += Seconds(Clock::now() - begin);
    begin = Clock::now();
    if (!GetworkRun(work, workers, getwork_hashes)) return state.SkipWithError("getwork search failed");
    const double elapsed = Seconds(Clock::now() - begin);
    getwork_seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  const double builtin = static_cast<double>(builtin_hashes.load()) / builtin_seconds / workers;
  const double getwork = static_cast<double>(getwork_hashes.load()) / getwork_seconds / workers;
  state.counters["workers"] = workers;
  state.counters["builtin_h/s/core"] = builtin;
  state.counters["getwork_h/s/core"] = getwork;
  state.counters["x_builtin"] = getwork / builtin;
}

void WorkerCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  const int all = node::LogicalProcessors();
  if (all > 1) b->Arg(all);
}

BENCHMARK(BM_GetworkAgainstBuiltIn)->Apply(WorkerCounts)->Iterations(4)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::cli

BENCHMARK_MAIN();
