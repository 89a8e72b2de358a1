// Shared by the benchmark programs that need a chain of their own: fixed keys, signed transfers
// and blocks mined at the easiest target, on a given parent or on the tip, and the largest
// block a chain accepts; for those that only decode, unsigned transfers of a signed one's size.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/header_hasher.h"
#include "core/block.h"
#include "core/blockchain.h"
#include "core/mempool.h"
#include "core/pow.h"
#include "core/reward.h"
#include "node/candidate.h"
#include "wallet/keys.h"
#include "zelkscript/spec.h"

namespace zelk::bench {

// Transfer i, unsigned but with a key and signature of their real lengths; addresses start
// with `prefix`.
inline core::Transaction FillerTransfer(uint64_t i, char prefix, uint64_t fee) {
  core::Transaction tx;
  tx.from = prefix + std::string(33, static_cast<char>('a' + i % 26));
  tx.to = prefix + std::string(33, static_cast<char>('b' + i % 20));
  tx.amount = 123'456'789 + i;
  tx.fee = fee;
  tx.nonce = i;
  tx.timestamp = 1'700'000'000 + static_cast<int64_t>(i);
  tx.pub_key = "02" + std::string(64, 'c');
  tx.signature = std::string(128, 'd');
  return tx;
}

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// A deterministic key per index.
inline wallet::Wallet KeyOf(int index) {
  auto w = wallet::FromPrivateKeyHex(fmt::format("{:064x}", index + 1));
  if (!w) Die("key");
  return *w;
}

inline core::Transaction Transfer(const wallet::Wallet& from, const std::string& to,
                                  uint64_t amount, uint64_t fee, uint64_t nonce) {
  core::Transaction tx{.from = from.Address(), .to = to, .amount = amount, .fee = fee,
                       .nonce = nonce, .timestamp = 1'700'000'100};
  if (!tx.Sign(from)) Die("sign");
  return tx;
}

// Sets a nonce that meets the block's bits.
inline void Solve(core::Block& b) {
  base::HeaderHasher hasher(b.header.serialize());
  auto target = base::BigToHash32(core::TargetFromBits(b.header.bits));
  auto hit = target ? hasher.Search(0, UINT64_MAX, 1, *target) : std::nullopt;
  if (!hit) Die("mine");
  b.header.nonce = hit->nonce;
}

// A child of parent, 30 s later, whose coinbase pays miner, mined at bits.
inline core::Block Next(const core::Block& parent, const std::string& miner,
                        std::vector<core::Transaction> txs = {}, uint32_t bits = core::kPowLimitBits) {
  core::Block b;
  b.header.version = 1;
  b.header.prev_hash = parent.Hash();
  b.header.timestamp = parent.header.timestamp + 30;
  b.header.height = parent.header.height + 1;
  b.header.bits = bits;
  uint64_t fees = 0;
  for (const auto& tx : txs) fees += tx.fee;
  b.transactions.push_back(core::NewCoinbase(miner, b.header.height, fees));
  for (auto& tx : txs) b.transactions.push_back(std::move(tx));
  b.SetMerkleRoot();
  Solve(b);
  return b;
}

// The node's own empty candidate at time `now` with fee-0 transactions added, mined and accepted.
inline void MineOnTip(core::Blockchain& chain, const std::string& miner, int64_t now,
                      std::vector<core::Transaction> txs) {
  static const core::Mempool no_pool;
  core::Block b = node::BuildCandidate(chain, no_pool, miner, now);
  for (core::Transaction& tx : txs) b.transactions.push_back(std::move(tx));
  b.SetMerkleRoot();
  Solve(b);
  if (auto r = chain.AddBlock(std::move(b)); !r) Die(r.error().message());
}

// A deployment whose contract ID its nonce makes unique; the description sets its size.
inline core::Transaction Deploy(const wallet::Wallet& from, uint64_t nonce, size_t description_bytes) {
  zelkscript::ContractSpec spec;
  spec.schema = "zelkscript/v1";
  spec.name = "filler " + std::to_string(nonce);
  spec.description = std::string(description_bytes, 'd');
  spec.clauses = std::vector<zelkscript::Clause>{{"c1", "release", {"manual", ""}, std::nullopt, std::nullopt}};
  core::Transaction tx;
  tx.from = from.Address();
  tx.fee = 1;
  tx.nonce = nonce;
  tx.timestamp = 1'700'000'100;
  tx.op = core::ContractOp{"deploy", "", std::move(spec), ""};
  if (!tx.Sign(from)) Die("sign");
  return tx;
}

// A child of parent with the most transactions a block may hold, deployments by the miner from
// first_nonce on, their descriptions grown until the block's JSON is as long as the chain
// accepts.
inline core::Block LargestBlock(const core::Block& parent, const wallet::Wallet& miner,
                                uint64_t first_nonce = 0) {
  const size_t n = core::kMaxBlockTransactions - 1;  // and the coinbase
  std::vector<core::Transaction> txs;
  for (size_t i = 0; i < n; ++i) txs.push_back(Deploy(miner, first_nonce + i, 0));
  const size_t room = core::kMaxBlockBytes - core::ToJson(Next(parent, miner.Address(), txs)).size();
  for (size_t i = 0; i < n; ++i) txs[i] = Deploy(miner, first_nonce + i, room / n + (i < room % n ? 1 : 0));
  core::Block b = Next(parent, miner.Address(), txs);
  // Only the header's nonce changes length from one mining to the next: the last transaction
  // takes up the difference.
  for (int round = 0; round < 8; ++round) {
    const size_t size = core::ToJson(b).size();
    if (size == core::kMaxBlockBytes) break;
    const size_t now = txs.back().op->spec->description.size();
    txs.back() = Deploy(miner, first_nonce + n - 1, now + core::kMaxBlockBytes - size);
    b = Next(parent, miner.Address(), txs);
  }
  return b;
}

// Grows the chain in dir until it holds `large` blocks made by `make` (from the parent, the miner
// and the block's index among them) after one plain block; false when the chain refuses one. A
// kept folder says how far it was grown (`tag`), so a second run (another binary) needs no mining.
inline bool GrowChain(const std::filesystem::path& dir, const std::string& tag, int large,
                      const std::function<core::Block(const core::Block&, const wallet::Wallet&, uint64_t)>& make) {
  const auto grown = dir / (tag + std::to_string(large));
  if (std::filesystem::exists(grown)) return true;
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  auto chain = core::NewBlockchain(dir.string());
  if (!chain) {
    std::fprintf(stderr, "chain: %s\n", chain.error().message().c_str());
    return false;
  }
  core::Blockchain& c = **chain;
  const wallet::Wallet miner = KeyOf(0);
  if (c.Height() == 0) {
    if (auto ok = c.AddBlock(Next(*c.Tip(), miner.Address())); !ok) return false;
  }
  while (c.Height() < static_cast<uint64_t>(large) + 1) {
    if (auto ok = c.AddBlock(make(*c.Tip(), miner, c.Height() - 1)); !ok) {
      std::fprintf(stderr, "block: %s\n", ok.error().message().c_str());
      return false;
    }
    std::printf("  block %llu mined and accepted at +%.0f s\n", static_cast<unsigned long long>(c.Height()), since());
    std::fflush(stdout);
  }
  std::printf("chain of %d large blocks ready after %.0f s\n", large, since());
  std::ofstream{grown};
  return true;
}

// The chain in dir grown to `large` full blocks of transfers after one plain block.
inline bool GrowFullBlocks(const std::filesystem::path& dir, int large) {
  return GrowChain(dir, "grown-", large, [](const core::Block& parent, const wallet::Wallet& miner, uint64_t i) {
    return LargestBlock(parent, miner, i * (core::kMaxBlockTransactions - 1));
  });
}

}  // namespace zelk::bench
