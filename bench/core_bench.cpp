// Transaction verification, the hot path of block application and mempool admission.
//
// Compared in one run against the bare signature check (wallet::Verify over the same key,
// digest and signature): the difference is what the transaction's own checks cost (lengths,
// amounts, two address validations, hex decoding, the key's address and the signing hash).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/hex.h"
#include "bench_util.h"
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zelk::bench::RatioReporter reporter(45);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("BM_TransactionVerify", "BM_SignatureOnlyBaseline");
  reporter.PrintRatio("BM_TransactionVerifyManyKeys", "BM_SignatureOnlyBaseline");
  reporter.PrintRatio("BM_TransactionVerify/real_time/threads:4", "BM_TransactionVerify");
  benchmark::Shutdown();
  return 0;
}
