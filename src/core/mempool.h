// The transactions this node has admitted and that wait for a block: in memory only, bounded
// in count and bytes, the best-paying kept when full.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/rwlock.h"
#include "core/blockchain.h"
#include "core/transaction.h"

namespace zelk::core {

inline constexpr size_t kMempoolMaxTransactions = 50'000;
// How far past its sender's account nonce a pooled transaction's nonce may lie: transactions
// behind a gap cannot go into a block, and every candidate walks past them.
inline constexpr uint64_t kMempoolMaxNonceAhead = 64;
// Counted over each transaction's compact JSON text.
inline constexpr size_t kMempoolMaxBytes = 64 * 1024 * 1024;

struct MempoolLimits {
  size_t max_transactions = kMempoolMaxTransactions;
  size_t max_bytes = kMempoolMaxBytes;
};

class Mempool {
 public:
  // Unix seconds: the time at which a contract operation's dry run is made.
  using Clock = std::function<int64_t()>;

  explicit Mempool(Clock clock = nullptr, MempoolLimits limits = {});
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Admits a transaction after checking it against the chain's ledger; its nonce may run at
  // most kMempoolMaxNonceAhead past the account's. When the pool is full
  // it makes room by dropping the lowest-fee transactions that pay less than this one, or
  // refuses it with "mempool: full". Never holds the pool's lock and the chain's together.
  base::Status Add(TxPtr tx, const Blockchain& chain);
  base::Status Add(Transaction tx, const Blockchain& chain);

  bool Has(std::string_view id) const;
  // By fee, highest first, then by nonce, lowest first; at most max when max > 0. Every
  // pooled transaction passed Transaction::Verify at admission, which depends on nothing but
  // the transaction: callers need not check it again.
  std::vector<TxPtr> Select(int64_t max) const;
  // Drops the pooled transactions with these IDs; the others are ignored.
  void Remove(std::span<const Transaction> txs);
  void Remove(std::span<const TxPtr> txs);
  size_t Size() const;
  // Encoded bytes of every pooled transaction.
  size_t Bytes() const;
  // Every pooled transaction, in no particular order.
  std::vector<TxPtr> All() const;
  // Changes whenever a transaction enters or leaves the pool, so a reply built from the pool
  // can be kept until then.
  uint64_t Version() const { return version_.load(); }

  // To run after each new tip, once AddBlock has returned (never from a chain subscriber):
  // drops the block's transactions and every transaction whose nonce its sender's account has
  // already passed.
  void Prune(const Block& block, const Blockchain& chain);

 private:
  struct Entry {
    TxPtr tx;
    size_t bytes;
  };
  // Eviction order: lowest fee first, and of equal fees the highest nonce first.
  using FeeKey = std::tuple<uint64_t, uint64_t, std::string>;  // fee, ~nonce, ID
  static FeeKey feeKey(const Transaction& tx, const std::string& id) {
    return {tx.fee, ~tx.nonce, id};
  }

  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  Clock clock_;
  MempoolLimits limits_;
  mutable base::RWLock mu_;
  std::unordered_map<std::string, Entry> txs_;
  std::set<FeeKey> by_fee_;
  size_t bytes_ = 0;
  std::atomic<uint64_t> version_{0};
};

std::unique_ptr<Mempool> NewMempool();

}  // namespace zelk::core
