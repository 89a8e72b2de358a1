// Helpers for chain tests: fixed test wallets, signed transfers and contract operations, and
// real blocks mined at the easiest target (about 65k hashes each).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/header_hasher.h"
#include "core/block.h"
#include "core/blockchain.h"
#include "core/pow.h"
#include "core/reward.h"
#include "core/state.h"
#include "core/transaction.h"
#include "wallet/keys.h"

namespace zelk::core {
// Readable failure output for accounts.
inline void PrintTo(const Account& a, std::ostream* os) {
  *os << "{balance " << a.balance << ", nonce " << a.nonce << "}";
}
}  // namespace zelk::core

namespace zelk::core::testing {

// A deterministic wallet per index: private key 0x…01, 0x…02, …
inline wallet::Wallet TestWallet(int index) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", index + 1);
  auto w = wallet::FromPrivateKeyHex(hex);
  if (!w) std::abort();
  return *w;
}

inline Transaction SignedTransfer(const wallet::Wallet& from, const std::string& to,
                                  uint64_t amount, uint64_t fee, uint64_t nonce,
                                  int64_t timestamp = 1'700'000'100) {
  Transaction tx;
  tx.from = from.Address();
  tx.to = to;
  tx.amount = amount;
  tx.fee = fee;
  tx.nonce = nonce;
  tx.timestamp = timestamp;
  if (!tx.Sign(from)) std::abort();
  return tx;
}

inline Transaction SignedOp(const wallet::Wallet& from, ContractOp op, uint64_t amount,
                            uint64_t fee, uint64_t nonce) {
  Transaction tx;
  tx.from = from.Address();
  tx.amount = amount;
  tx.fee = fee;
  tx.nonce = nonce;
  tx.timestamp = 1'700'000'100;
  tx.op = std::move(op);
  if (!tx.Sign(from)) std::abort();
  return tx;
}

// Finds a nonce that meets the header's bits (the bits must be at most the easiest target's
// difficulty apart, which the tests keep).
inline void Solve(Block& block) {
  auto header = block.header.serialize();
  base::HeaderHasher hasher(header);
  std::optional<base::Hash32> target = base::BigToHash32(TargetFromBits(block.header.bits));
  if (!target) std::abort();
  auto hit = hasher.Search(0, UINT64_MAX, 1, *target);
  if (!hit) std::abort();
  block.header.nonce = hit->nonce;
}

struct BlockSpec {
  std::vector<Transaction> txs;  // after the coinbase
  int64_t spacing = 30;          // seconds after the parent
  uint32_t bits = kPowLimitBits;
  std::optional<uint64_t> coinbase_amount;  // default: reward plus fees
};

// A mined child of parent whose coinbase pays miner.
inline Block NextBlock(const Block& parent, const std::string& miner, BlockSpec spec = {}) {
  Block b;
  b.header.version = 1;
  b.header.prev_hash = parent.Hash();
  b.header.timestamp = parent.header.timestamp + spec.spacing;
  b.header.height = parent.header.height + 1;
  b.header.bits = spec.bits;
  uint64_t fees = 0;
  for (const Transaction& tx : spec.txs) fees += tx.fee;
  Transaction coinbase = NewCoinbase(miner, b.header.height, fees);
  if (spec.coinbase_amount) coinbase.amount = *spec.coinbase_amount;
  b.transactions.push_back(std::move(coinbase));
  for (Transaction& tx : spec.txs) b.transactions.push_back(std::move(tx));
  b.SetMerkleRoot();
  Solve(b);
  return b;
}

// A fresh folder under the system's temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("zelk-core-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A chain on a fixed clock, with helpers to mine on its tip.
class ChainFixture : public ::testing::Test {
 protected:
  ChainFixture() { chain_ = Open(""); }

  std::unique_ptr<Blockchain> Open(const std::string& dir) {
    auto chain = NewBlockchain(dir, [this] { return now_; });
    if (!chain) {
      ADD_FAILURE() << chain.error().message();
      return nullptr;
    }
    return std::move(*chain);
  }

  // Mines a child of the tip paying `miner` and adds it; it must become the tip.
  Block Extend(const std::string& miner, BlockSpec spec = {}) {
    Block b = NextBlock(*chain_->Tip(), miner, std::move(spec));
    auto added = chain_->AddBlock(b);
    if (!added) {
      ADD_FAILURE() << added.error().message();
    } else {
      EXPECT_TRUE(added->became_tip);
    }
    return b;
  }

  int64_t now_ = 1'800'000'000;
  std::unique_ptr<Blockchain> chain_;
};

}  // namespace zelk::core::testing
