// Chain core speed on real mined blocks:
// - BM_Replay: a block log of 1,000 blocks with 100 signed transfers each is opened again;
//   every block goes through acceptance and application (signatures included).
// - BM_SelectExecutable: the block builder's dry run of 4,999 candidates against a ledger of
//   100,000+ accounts. The baseline BM_FullLedgerCopy is one deep copy of that ledger, the
//   price a copy per candidate would pay; "x_copy_per_candidate" is 4,999 such copies over
//   one selection, same run.
// - BM_CanApply: the mempool's dry run of one transaction against the same ledger.
// Setting up mines about 1,020 blocks and signs about 210,000 transactions (tens of seconds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/header_hasher.h"
#include "core/blockchain.h"
#include "core/pow.h"
#include "core/reward.h"
#include "wallet/keys.h"

namespace zelk::core {
namespace {

constexpr int64_t kNow = 1'800'000'000;

void Die(const char* what) {
  std::fprintf(stderr, "chain_bench: %s\n", what);
  std::exit(1);
}

wallet::Wallet KeyOf(int index) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", index + 1);
  auto w = wallet::FromPrivateKeyHex(hex);
  if (!w) Die("key");
  return *w;
}

Transaction Transfer(const wallet::Wallet& from, const std::string& to, uint64_t amount,
                     uint64_t nonce) {
  Transaction tx;
  tx.from = from.Address();
  tx.to = to;
  tx.amount = amount;
  tx.nonce = nonce;
  tx.timestamp = 1'700'000'100;
  if (!tx.Sign(from)) Die("sign");
  return tx;
}

// A mined child of the chain's tip; 31 s apart keeps the easiest bits at every retarget.
Block Mine(const Blockchain& chain, const std::string& miner, std::vector<Transaction> txs) {
  BlockPtr parent = chain.Tip();
  Block b;
  b.header.version = 1;
  b.header.prev_hash = parent->Hash();
  b.header.timestamp = parent->header.timestamp + 31;
  b.header.height = parent->header.height + 1;
  b.header.bits = chain.NextBitsForTip();
  b.transactions.push_back(NewCoinbase(miner, b.header.height, 0));
  for (Transaction& tx : txs) b.transactions.push_back(std::move(tx));
  b.SetMerkleRoot();
  auto header = b.header.serialize();
  base::HeaderHasher hasher(header);
  auto target = base::BigToHash32(TargetFromBits(b.header.bits));
  auto hit = hasher.Search(0, UINT64_MAX, 1, *target);
  if (!hit) Die("mine");
  b.header.nonce = hit->nonce;
  return b;
}

void MustAdd(Blockchain& chain, Block b) {
  auto r = chain.AddBlock(std::move(b));
  if (!r) {
    std::fprintf(stderr, "chain_bench: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

// --- replay ---------------------------------------------------------------------------

constexpr int kReplayBlocks = 1000;
constexpr int kTransfersPerBlock = 100;

struct LogChain {
  std::string dir;
  uint64_t height = 0;
  uint64_t txs = 0;

  ~LogChain() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Built once, in place: the folder goes with the object at exit.
const LogChain& ReplayFixture() {
  static LogChain c;
  if (c.height == 0) {
    std::random_device rd;
    c.dir = (std::filesystem::temp_directory_path() / ("zelk-chain-bench-" + std::to_string(rd())))
                .string();
    std::filesystem::remove_all(c.dir);
    auto chain = NewBlockchain(c.dir, [] { return kNow; });
    if (!chain) Die("open");
    std::vector<wallet::Wallet> ring;
    for (int i = 0; i < kTransfersPerBlock; ++i) ring.push_back(KeyOf(i));
    std::vector<uint64_t> nonces(ring.size());
    // Block 1 pays ring[0]; block 2 spreads it over the ring.
    MustAdd(**chain, Mine(**chain, ring[0].Address(), {}));
    std::vector<Transaction> spread;
    for (size_t i = 1; i < ring.size(); ++i) {
      spread.push_back(Transfer(ring[0], ring[i].Address(), 10'000'000, nonces[0]++));
    }
    c.txs += spread.size();
    MustAdd(**chain, Mine(**chain, ring[0].Address(), std::move(spread)));
    while ((*chain)->Height() < kReplayBlocks) {
      std::vector<Transaction> txs;
      for (size_t i = 0; i < ring.size(); ++i) {
        txs.push_back(Transfer(ring[i], ring[(i + 1) % ring.size()].Address(), 1, nonces[i]++));
      }
      c.txs += txs.size();
      MustAdd(**chain, Mine(**chain, ring[0].Address(), std::move(txs)));
    }
    c.height = (*chain)->Height();
  }
  return c;
}

void BM_Replay(benchmark::State& state) {
  const LogChain& c = ReplayFixture();
  for (auto _ : state) {
    auto chain = NewBlockchain(c.dir, [] { return kNow; });
    if (!chain || (*chain)->Height() != c.height) state.SkipWithError("replay failed");
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(c.height * state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["txs_per_s"] = benchmark::Counter(
      static_cast<double>(c.txs * state.iterations()), benchmark::Counter::kIsRate);
}

// --- dry runs against a wide ledger -------------------------------------------------------

constexpr size_t kPerBlock = kMaxBlockTransactions - 1;
constexpr size_t kWideAccounts = 100'000;
constexpr size_t kCandidates = 4999;

struct WideLedger {
  std::unique_ptr<Blockchain> chain;
  std::vector<TxPtr> candidates;
};

std::string FreshAddress(uint64_t n) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  return wallet::AddressFromPubKey(base::ByteView(bytes, sizeof bytes));
}

WideLedger& WideFixture() {
  static WideLedger fixture = [] {
    WideLedger w;
    auto chain = NewBlockchain("", [] { return kNow; });
    if (!chain) Die("open");
    w.chain = std::move(*chain);
    wallet::Wallet payer = KeyOf(0);
    MustAdd(*w.chain, Mine(*w.chain, payer.Address(), {}));
    uint64_t nonce = 0, made = 0;
    while (w.chain->Snapshot().size() < kWideAccounts) {
      std::vector<Transaction> txs;
      for (size_t i = 0; i < kPerBlock; ++i) {
        txs.push_back(Transfer(payer, FreshAddress(made++), 1, nonce++));
      }
      MustAdd(*w.chain, Mine(*w.chain, payer.Address(), std::move(txs)));
    }
    for (size_t i = 0; i < kCandidates; ++i) {
      w.candidates.push_back(
          std::make_shared<const Transaction>(Transfer(payer, FreshAddress(i * 7), 1, nonce++)));
    }
    return w;
  }();
  return fixture;
}

double g_copy_seconds = 0;  // one deep copy of the wide ledger, from BM_FullLedgerCopy

void BM_FullLedgerCopy(benchmark::State& state) {
  WideLedger& w = WideFixture();
  auto live = w.chain->Snapshot();
  size_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto copy = live;
    benchmark::DoNotOptimize(copy);
    n += copy.size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_copy_seconds = secs / static_cast<double>(state.iterations());
  state.counters["accounts"] = static_cast<double>(live.size());
}

void BM_SelectExecutable(benchmark::State& state) {
  WideLedger& w = WideFixture();
  size_t kept = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) kept = w.chain->SelectExecutable(w.candidates, kNow).size();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(state.iterations());
  if (kept != kCandidates) state.SkipWithError("not every candidate was kept");
  state.counters["candidates"] = static_cast<double>(kCandidates);
  state.counters["accounts"] = static_cast<double>(w.chain->Snapshot().size());
  if (g_copy_seconds > 0) {
    state.counters["x_copy_per_candidate"] =
        g_copy_seconds * static_cast<double>(kCandidates) / secs;
  }
}

void BM_CanApply(benchmark::State& state) {
  WideLedger& w = WideFixture();
  for (auto _ : state) {
    if (!w.chain->CanApply(*w.candidates[0], kNow)) state.SkipWithError("refused");
  }
}

BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FullLedgerCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SelectExecutable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CanApply)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelk::core

BENCHMARK_MAIN();
