// Transaction verification, the hot path of block application and mempool admission.
//
// Compared in one run against the bare signature check (wallet::Verify over the same key,
// digest and signature): the difference is what the transaction's own checks cost (lengths,
// amounts, two address validations, hex decoding, the key's address and the signing hash).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/hex.h"
#include "core/transaction.h"
#include "wallet/keys.h"

namespace {

using namespace zelk;

core::Transaction SignedTransfer(const wallet::Wallet& from, const std::string& to, uint64_t nonce) {
  core::Transaction tx;
  tx.from = from.Address();
  tx.to = to;
  tx.amount = 1'000'000;
  tx.fee = 1'000;
  tx.nonce = nonce;
  tx.timestamp = 1'700'000'000;
  if (!tx.Sign(from)) std::abort();
  return tx;
}

wallet::Wallet Key(int i) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", 0x1000 + i);
  return *wallet::FromPrivateKeyHex(hex);
}

// One sender's transactions, verified over and over.
void BM_TransactionVerify(benchmark::State& state) {
  core::Transaction tx = SignedTransfer(Key(0), Key(1).Address(), 0);
  for (auto _ : state) {
    auto st = tx.Verify();
    if (!st) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionVerify);
BENCHMARK(BM_TransactionVerify)->Threads(4)->UseRealTime();

// A block's worth of different senders, as block application meets them.
void BM_TransactionVerifyManyKeys(benchmark::State& state) {
  std::vector<core::Transaction> txs;
  for (int i = 0; i < 64; ++i) txs.push_back(SignedTransfer(Key(i), Key(i + 1).Address(), i));
  size_t i = 0;
  for (auto _ : state) {
    auto st = txs[i++ % txs.size()].Verify();
    if (!st) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionVerifyManyKeys);

// The signature check alone, on decoded inputs.
void BM_SignatureOnlyBaseline(benchmark::State& state) {
  wallet::Wallet w = Key(0);
  core::Transaction tx = SignedTransfer(w, Key(1).Address(), 0);
  base::Bytes pub = w.PublicKey();
  base::Hash32 digest = tx.SigningHash();
  base::Bytes sig = *base::HexDecode(tx.signature);
  for (auto _ : state) {
    bool ok = wallet::Verify(pub, digest, sig);
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignatureOnlyBaseline);

// Remembers items per second by run name so ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  // With --benchmark_repetitions the medians are compared.
  void PrintRatio(const std::string& name, const std::string& base) const {
    auto a = Find(name);
    auto b = Find(base);
    if (a == rates_.end() || b == rates_.end() || b->second == 0) return;
    std::printf("%-45s %8.0f/s = %.2f x %s\n", name.c_str(), a->second, a->second / b->second,
                base.c_str());
  }

 private:
  std::map<std::string, double>::const_iterator Find(const std::string& name) const {
    auto median = rates_.find(name + "_median");
    return median != rates_.end() ? median : rates_.find(name);
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("BM_TransactionVerify", "BM_SignatureOnlyBaseline");
  reporter.PrintRatio("BM_TransactionVerifyManyKeys", "BM_SignatureOnlyBaseline");
  reporter.PrintRatio("BM_TransactionVerify/real_time/threads:4", "BM_TransactionVerify");
  benchmark::Shutdown();
  return 0;
}
