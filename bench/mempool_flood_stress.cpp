// Floods a node's mempool as an attacker would, then sends one honest executable transfer
// and mines the node's own candidates ("/getwork" and "/submitwork" as a miner calls them)
// at the easiest target until it is in a block:
// - copies: one account offers 50,000 copies of a transfer at its nonce + 1 (never
//   executable while its nonce is unused), fee 50 ZELK, differing only in amount;
// - waiting: 800 funded senders each offer 63 transfers at nonces 1 to 63 ahead, fees 1,000
//   flux to 0.01 ZELK.
// Prints per flood what the pool took and why it refused the rest, the blocks the honest
// transfer (0.001 ZELK, fee 0) waited, each candidate's build time, and the peak resident
// memory (VmHWM).
// Run: build-rel/bench_mempool_flood_stress
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "node/node.h"
#include "stress_util.h"

namespace zelk {
namespace {

using bench::Die;
using bench::KeyOf;
using bench::Transfer;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kZelk = 100'000'000;
constexpr int kMostBlocks = 3;

class Node {
 public:
  Node() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-flood-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir_ = tmpl;
    auto built = node::New(node::Config{.DataDir = dir_, .P2PAddr = "127.0.0.1:0"});
    if (!built) Die(built.error().message());
    node_ = std::move(*built);
  }
  ~Node() {
    node_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A candidate from "/getwork" with `extra` appended, solved and submitted; whether it held
  // `watch`, and how long the candidate took to build.
  bool Mine(const std::string& payee, std::vector<core::Transaction> extra = {},
            const core::Transaction* watch = nullptr, double* build_ms = nullptr) {
    const auto begin = Clock::now();
    auto work = node_->GetWork(payee);
    if (build_ms) *build_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!work) Die(work.error().message());
    core::Block b = std::move(work->Block);
    for (core::Transaction& tx : extra) b.transactions.push_back(std::move(tx));
    b.SetMerkleRoot();
    bench::Solve(b);
    bool held = false;
    for (const core::Transaction& tx : b.transactions) held = held || (watch && tx == *watch);
    if (auto st = node_->SubmitWork(std::move(b)); !st) Die("submitwork: " + st.error().message());
    return held;
  }

  node::Node& operator*() { return *node_; }
  node::Node* operator->() { return node_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<node::Node> node_;
};

void Offer(Node& n, const std::vector<core::Transaction>& flood) {
  std::map<std::string, size_t> refused;
  size_t admitted = 0;
  for (const core::Transaction& tx : flood) {
    auto st = n->SubmitTransaction(tx);
    if (st) {
      ++admitted;
    } else {
      // Grouped by wording: numbers shown as N.
      ++refused[std::regex_replace(st.error().message(), std::regex("[0-9]+"), "N")];
    }
  }
  std::printf("  offered %zu, admitted %zu, pool size %zu\n", flood.size(), admitted, n->Mempool->Size());
  for (const auto& [why, count] : refused) std::printf("  refused %zu: %s\n", count, why.c_str());
}

void Honest(Node& n, const wallet::Wallet& from) {
  const std::string payee = KeyOf(9999).Address();
  core::Transaction honest = Transfer(from, KeyOf(9997).Address(), kZelk / 1000, 0, 0);
  auto st = n->SubmitTransaction(honest);
  std::printf("  honest transfer (fee 0): %s\n", st ? "admitted" : st.error().message().c_str());
  if (!st) return;
  for (int i = 1; i <= kMostBlocks; ++i) {
    double ms = 0;
    const bool held = n.Mine(payee, {}, &honest, &ms);
    std::printf("  block %d: candidate built in %.2f ms, %s\n", i, ms,
                held ? "holds the honest transfer" : "without it");
    if (held) return;
  }
  std::printf("  NOT MINED within %d blocks\n", kMostBlocks);
}

void Copies() {
  std::printf("copies: 50,000 at nonce + 1 from one account, fee 50 ZELK\n");
  Node n;
  wallet::Wallet attacker = KeyOf(1), honest = KeyOf(2);
  n.Mine(attacker.Address());
  n.Mine(attacker.Address());
  n.Mine(honest.Address());
  std::vector<core::Transaction> flood;
  const std::string to = KeyOf(9998).Address();
  for (uint64_t i = 0; i < 50'000; ++i) flood.push_back(Transfer(attacker, to, 1 + i, 50 * kZelk, 1));
  Offer(n, flood);
  Honest(n, honest);
}

void Waiting() {
  std::printf("waiting: 800 senders x 63 transfers at nonces 1 to 63 ahead\n");
  Node n;
  wallet::Wallet funder = KeyOf(1), honest = KeyOf(2);
  n.Mine(funder.Address());
  n.Mine(honest.Address());
  std::vector<wallet::Wallet> senders;
  std::vector<core::Transaction> spread;
  for (int i = 0; i < 800; ++i) {
    senders.push_back(KeyOf(1'000 + i));
    spread.push_back(Transfer(funder, senders.back().Address(), kZelk / 20, 0, i));
  }
  n.Mine(KeyOf(9999).Address(), std::move(spread));
  std::vector<core::Transaction> flood;
  const std::string to = KeyOf(9998).Address();
  uint64_t k = 0;
  for (const wallet::Wallet& w : senders) {
    for (uint64_t nonce = 1; nonce <= 63; ++nonce, ++k) {
      flood.push_back(Transfer(w, to, 1, 1'000 + (k * 12'345) % 999'001, nonce));
    }
  }
  Offer(n, flood);
  Honest(n, honest);
}

}  // namespace
}  // namespace zelk

int main() {
  zelk::Copies();
  zelk::Waiting();
  std::printf("VmHWM %.1f MiB\n", zelk::stress::StatusKiB(getpid(), "VmHWM:") / 1024.0);
}
