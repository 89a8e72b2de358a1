// The explorer's transaction index over the node's chain: filled by a catch-up from the
// genesis block and then fed by the chain's subscription, always along the best chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/rwlock.h"
#include "core/blockchain.h"
#include "explorer/tx_index.h"

namespace zelk::explorer {

class Indexer : public std::enable_shared_from_this<Indexer> {
  struct Token {};

 public:
  Indexer(Token, core::Blockchain& chain) : chain_(chain) {}
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Subscribes to the chain, then indexes the best chain from the genesis block to the tip.
  // Blocks that become the tip meanwhile are indexed before it returns. Call it once.
  void Start();

  // The transaction, its location and whether it is indexed.
  std::tuple<core::TxPtr, TxRef, bool> Tx(std::string_view id);
  // The address's transactions, newest first, at most `limit`, and their total number.
  std::pair<std::vector<TxRef>, int64_t> AddressTxs(std::string_view addr, int64_t limit);
  int64_t TotalTxs();

  // Runs once inside the catch-up, after the branch to index has been read from the chain
  // and before it is indexed, without any lock held.
  void setCatchUpHookForTest(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  friend std::shared_ptr<Indexer> NewIndexer(core::Blockchain& chain);

  // The subscriber: runs under the chain's write lock and must not call the chain.
  void onTip(const core::BlockPtr& block);
  // Brings the index to the newest tip the chain announced, when that tip does not extend it.
  void refresh();
  // Indexes branch[0 .. n) (highest first) from the end, a batch per lock hold; the first
  // hold also takes out every block above keep_below. True when the tip indexed is still
  // the newest one announced.
  bool applyBranch(const std::vector<core::BlockPtr>& branch,
                   const std::vector<std::string>& hashes, size_t keep_below,
                   const core::BlockPtr& target);

  core::Blockchain& chain_;
  std::once_flag started_;
  std::function<void()> hook_;
  // Serialises catch-ups; taken before the chain's lock, never inside the index's.
  std::mutex sync_mu_;
  base::RWLock mu_;
  // Guarded by mu_.
  TxIndex index_;
  // The newest tip announced that the index does not hold yet. While one is pending the
  // subscriber only records tips; the catch-up indexes them.
  core::BlockPtr pending_;
  std::atomic<bool> stale_{false};
};

// A new, empty index over the chain; nothing is read before Start.
std::shared_ptr<Indexer> NewIndexer(core::Blockchain& chain);

}  // namespace zelk::explorer
