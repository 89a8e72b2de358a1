// The contract VM's worst calls per unit of gas, under the chain's limits: clauses that name one
// parameter many times (party lists, amounts, deadlines, split totals and parties). Each shape
// runs over a 16-byte and a 200,000-byte parameter value; with the value worked on once per
// call the two cost about the same per gas unit, so the closing table prints their ratio and
// the peak resident memory (VmHWM, reset before each benchmark) next to it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "stress_util.h"
#include "zelkscript/compile.h"
#include "zelkvm/vm.h"

namespace {

using namespace zelk;
using zelkscript::Action;
using zelkscript::Clause;
using zelkscript::Condition;

constexpr zelkvm::Limits kChainLimits{2'000'000, 128, 22'999'999'976'900'000};
constexpr int64_t kSmallValue = 16;
constexpr int64_t kLargeValue = 200'000;

const std::string kAlice = "WfvNZTpw35WimuMSbEyfFNYtTKt1nkVSrk";
const std::string kBob = "WWeZm3wRujWsmje6FtjopvYxcUaoqYQjYg";

struct Setup {
  zelkscript::CompiledContract contract;
  zelkvm::State state;
  zelkvm::Call call{"invoke", kAlice, 0};
  zelkvm::Context ctx;
};

// "big" holds `bytes` bytes: zeros in front of `tail`, so the whole value reads as the amount or
// the deadline in the tail (or, with "x", as neither).
Setup Contract(std::vector<Clause> clauses, size_t bytes, const std::string& tail,
               uint64_t balance) {
  Setup s;
  s.contract.contract_id = std::string(64, 'a');
  s.contract.contract_address = kBob;
  s.contract.bytecode.clauses = std::move(clauses);
  std::string big(bytes > tail.size() ? bytes - tail.size() : 0, '0');
  big += tail;
  s.contract.spec.params = std::vector<zelkscript::Param>{
      {"big", "big", "text", std::move(big), false},
      {"a", "a", "address", kAlice, false},
      {"b", "b", "address", kBob, false}};
  s.state = zelkvm::NewState(s.contract);
  s.state.status = std::string(zelkvm::kStatusFunded);
  s.state.balance = balance;
  s.state.approvals[kAlice] = 1;
  return s;
}

Clause Manual(std::vector<Condition> conds, std::vector<Action> acts = {}) {
  return Clause{"k", "", {"manual", ""}, std::move(conds), std::move(acts)};
}

// Conditions that each list "big" 1,000 times before an approved party, so every part is read.
Setup PartyConditions(size_t bytes) {
  std::string ref;
  for (int i = 0; i < 1'000; ++i) ref += "big,";
  ref += "a";
  return Contract({Manual(std::vector<Condition>(40, Condition{"any_approved", ref, ""}))}, bytes,
                  "x", 0);
}

Setup AmountConditions(size_t bytes) {
  return Contract({Manual(std::vector<Condition>(2001, Condition{"amount_at_least", "", "big"}))},
                  bytes, "1", 1);
}

Setup DeadlineConditions(size_t bytes) {
  Setup s = Contract({Manual(std::vector<Condition>(2001, Condition{"after", "big", ""}))}, bytes,
                     "100", 0);
  s.ctx.now = 100;
  return s;
}

// As many clause visits as the gas allows, each asking whether the deadline has come.
Setup DeadlineTriggers(size_t bytes) {
  std::vector<Clause> clauses;
  for (int i = 0; i < 9'999; ++i) {
    std::string id = "c";
    id += std::to_string(i);
    clauses.push_back(Clause{std::move(id), "", {"on_deadline", "big"}, {}, {}});
  }
  Setup s = Contract(std::move(clauses), bytes, "100", 0);
  s.ctx.now = 99;
  return s;
}

Setup Transfers(size_t bytes) {
  return Contract({Manual({}, std::vector<Action>(6'600, Action{"transfer", "a", "big", "", ""}))},
                  bytes, "1", 6'600);
}

// As many full-width splits as the gas allows; totals and parties come from parameters.
Setup Splits(size_t bytes) {
  std::string entries;
  for (int i = 0; i < 128; ++i) {
    if (i > 0) entries += ',';
    entries += i % 2 ? "b:1" : "a:1";
  }
  return Contract({Manual({}, std::vector<Action>(51, Action{"split", "", "big", entries, ""}))},
                  bytes, "128", 51 * 128);
}

// Writing 5 here resets VmHWM to the current resident size (Linux 4.0 and later).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  double ns_per_gas = 0;
  int64_t peak_kib = 0;
};
std::map<std::pair<std::string, int64_t>, Figures> g_figures;

void RunShape(benchmark::State& state, const char* name, Setup (*build)(size_t)) {
  const Setup s = build(static_cast<size_t>(state.range(0)));
  ResetPeak();
  uint64_t gas = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = zelkvm::Apply(s.contract, s.state, s.call, s.ctx, kChainLimits);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    gas = r->gas_used;
    benchmark::DoNotOptimize(r);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                             start).count();
  const double per_gas = ns / static_cast<double>(state.iterations()) / static_cast<double>(gas);
  const int64_t peak = stress::StatusKiB(getpid(), "VmHWM:");
  state.counters["gas"] = static_cast<double>(gas);
  state.counters["ns_per_gas"] = per_gas;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  g_figures[{name, state.range(0)}] = Figures{per_gas, peak};
}

#define ZELKVM_SHAPE(Shape)                                                        \
  void BM_##Shape(benchmark::State& state) { RunShape(state, #Shape, Shape); }     \
  BENCHMARK(BM_##Shape)->Arg(kSmallValue)->Arg(kLargeValue)->Unit(benchmark::kMillisecond)

ZELKVM_SHAPE(PartyConditions);
ZELKVM_SHAPE(AmountConditions);
ZELKVM_SHAPE(DeadlineConditions);
ZELKVM_SHAPE(DeadlineTriggers);
ZELKVM_SHAPE(Transfers);
ZELKVM_SHAPE(Splits);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-20s %14s %14s %8s %14s\n", "shape", "ns/gas 16 B", "ns/gas 200 kB", "ratio",
              "peak MiB 200kB");
  for (const auto& [key, large] : g_figures) {
    if (key.second != kLargeValue) continue;
    auto small = g_figures.find({key.first, kSmallValue});
    const double base = small == g_figures.end() ? 0 : small->second.ns_per_gas;
    std::printf("%-20s %14.2f %14.2f %8.2f %14.1f\n", key.first.c_str(), base, large.ns_per_gas,
                base > 0 ? large.ns_per_gas / base : 0.0,
                static_cast<double>(large.peak_kib) / 1024);
  }
  int64_t highest = 0;
  for (const auto& [key, f] : g_figures) highest = std::max(highest, f.peak_kib);
  std::printf("highest VmHWM of one benchmark: %.1f MiB\n", static_cast<double>(highest) / 1024);
  return 0;
}
