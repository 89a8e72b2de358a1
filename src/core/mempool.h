// The transactions this node has admitted and that wait for a block: in memory only, bounded
// in count and bytes, the best-paying kept when full.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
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
// A transaction waits while its nonce does not continue its sender's run of pooled nonces
// from the account nonce. Waiting ones cost their sender nothing until the gap is filled, so
// they get a quarter of the places and leave after this long.
inline constexpr size_t kMempoolWaitingShareDivisor = 4;
inline constexpr int64_t kMempoolMaxWaitSeconds = 3 * 60 * 60;

struct MempoolLimits {
  size_t max_transactions = kMempoolMaxTransactions;
  size_t max_bytes = kMempoolMaxBytes;
};

// The least fee that replaces a pooled transaction of the same sender and nonce paying `fee`:
// a tenth more, and at least 1 flux more.
uint64_t ReplacementFee(uint64_t fee);

class Mempool {
 public:
  // Unix seconds: the time at which a contract operation's dry run is made, and the clock of
  // waiting transactions.
  using Clock = std::function<int64_t()>;

  explicit Mempool(Clock clock = nullptr, MempoolLimits limits = {});
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Admits a transaction after checking it against the chain's ledger; its nonce may run at
  // most kMempoolMaxNonceAhead past the account's. One transaction per sender and nonce: a
  // newcomer replaces the pooled one only when it pays ReplacementFee of it. Waiting
  // newcomers get a quarter of the places. When the pool is full it makes room by dropping
  // waiting transactions first (only for an executable newcomer, or ones paying less than a
  // waiting one), then the lowest-fee executable ones that pay less than this one, or refuses
  // it with "mempool: full". Never holds the pool's lock and the chain's together.
  base::Status Add(TxPtr tx, const Blockchain& chain);
  base::Status Add(Transaction tx, const Blockchain& chain);

  bool Has(std::string_view id) const;
  // Every pooled transaction, by fee, highest first, then by nonce, lowest first; at most max
  // when max > 0. Every pooled transaction passed Transaction::Verify at admission, which
  // depends on nothing but the transaction: callers need not check it again.
  std::vector<TxPtr> Select(int64_t max) const;
  // As Select, but only what a block's walk in this order can take: of each sender's run of
  // pooled nonces from the account nonce, the part before the first fee that rises above the
  // previous nonce's. A nonce paying more than the one before it comes first in the order,
  // before its predecessor has applied, and so never applies, nor does anything behind it.
  std::vector<TxPtr> SelectExecutable(int64_t max) const;
  // Drops the pooled transactions with these IDs; the others are ignored.
  void Remove(std::span<const Transaction> txs);
  void Remove(std::span<const TxPtr> txs);
  size_t Size() const;
  // Encoded bytes of every pooled transaction.
  size_t Bytes() const;
  // Every pooled transaction, in no particular order.
  std::vector<TxPtr> All() const;
  // All, with each transaction's encoded bytes and the version they are of, in one read.
  struct Listing {
    uint64_t version = 0;
    std::vector<TxPtr> txs;
    std::vector<size_t> bytes;
  };
  Listing List() const;
  // Changes whenever a transaction enters or leaves the pool, so a reply built from the pool
  // can be kept until then.
  uint64_t Version() const { return version_.load(); }

  // To run after each new tip, once AddBlock has returned (never from a chain subscriber):
  // drops the block's transactions, every transaction whose nonce its sender's account has
  // already passed, those that have waited kMempoolMaxWaitSeconds, and those their sender
  // can no longer pay for (see dropUnpaidLocked). Each of the last is logged.
  void Prune(const Block& block, const Blockchain& chain);

 private:
  struct Sender;
  struct Entry {
    TxPtr tx;
    const std::string* id;  // the key in txs_
    Sender* sender;
    size_t bytes;
    uint64_t seq;       // admission order
    int64_t since = 0;  // when it last began to wait
    bool executable = false;
    bool walkable = false;  // executable, and no fee rises before it in its sender's run
  };
  struct Sender {
    const std::string* address;  // the key in senders_
    uint64_t base;               // the account nonce last read from the chain
    std::map<uint64_t, Entry*> by_nonce;
  };
  // Block order: fee, highest first, then nonce, lowest first. Its end is evicted first.
  struct ExecutableOrder {
    bool operator()(const Entry* a, const Entry* b) const;
  };
  // Eviction order: lowest fee first, and of equal fees the newest first.
  struct WaitingOrder {
    bool operator()(const Entry* a, const Entry* b) const;
  };
  struct SinceOrder {
    bool operator()(const Entry* a, const Entry* b) const;
  };

  // Index maintenance; all with the write lock held.
  Sender& senderLocked(const std::string& address, uint64_t account_nonce, int64_t now);
  void setStatusLocked(Entry* e, bool executable, int64_t now);
  void setWalkableLocked(Entry* e, bool walkable);
  void unindexLocked(Entry* e);
  // Drops what the sender's base has passed and marks its run executable, the rest waiting,
  // and the run's part up to the first rising fee walkable.
  void refreshLocked(Sender& s, int64_t now);
  void unlinkLocked(Entry* e);
  void eraseLocked(Entry* e, int64_t now);
  void forgetIfEmptyLocked(Sender* s);
  void expireLocked(int64_t now);
  struct DropLog {
    std::vector<std::string> lines;
    size_t more = 0;  // drops past the lines kept
  };
  // Walks the sender's pooled nonces in order, spending the balance on each one kept, and
  // drops each whose amount and fee the balance left by the kept ones before it cannot
  // cover: with that balance it can never apply, whatever fills a gap before it. A later
  // nonce that still fits stays, waiting for the dropped one's place to be filled again. A
  // contract run may pay its sender, so nothing after one is judged. Notes each drop.
  void dropUnpaidLocked(Sender& s, uint64_t balance, int64_t now, DropLog& log);
  void removeIdsLocked(const std::vector<std::string>& ids, int64_t now);
  // The victims that make room for tx, or nothing when it cannot be made.
  std::optional<std::vector<Entry*>> planRoomLocked(const Transaction& tx, size_t bytes,
                                                    bool executable, const Entry* replaced) const;

  Clock clock_;
  MempoolLimits limits_;
  mutable base::RWLock mu_;
  std::unordered_map<std::string, Entry> txs_;
  std::unordered_map<std::string, Sender> senders_;
  std::set<Entry*, ExecutableOrder> executable_;
  std::set<Entry*, ExecutableOrder> walkable_;  // a part of executable_
  std::set<Entry*, WaitingOrder> waiting_;
  std::set<Entry*, SinceOrder> by_since_;  // the waiting ones, longest waiting first
  size_t bytes_ = 0;
  uint64_t seq_ = 0;
  std::atomic<uint64_t> version_{0};
  // Prunes read the chain before taking the lock, so two of them may finish out of order:
  // one whose reading is older than the last one applied drops nothing for want of funds.
  std::atomic<uint64_t> prune_reads_{0};
  uint64_t prune_applied_ = 0;
};

std::unique_ptr<Mempool> NewMempool();

}  // namespace zelk::core
