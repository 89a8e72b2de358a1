// The node's one chain manager: every accepted block of every branch with its cumulative work,
// the tip of the heaviest branch and that branch's ledger, the block log, and the subscribers
// told of each new tip.
#pragma once

#include <gmpxx.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/rwlock.h"
#include "core/block.h"
#include "core/errors.h"
#include "core/state.h"
#include "core/store.h"

namespace zelk::core {

// Accepted blocks are shared and never changed again.
using BlockPtr = std::shared_ptr<const Block>;
using TxPtr = std::shared_ptr<const Transaction>;

// A block's timestamp may run at most this far ahead of the clock.
inline constexpr int64_t kMaxFutureBlockTime = 7200;
// Transactions per block, the coinbase included.
inline constexpr size_t kMaxBlockTransactions = 5000;

// Every accepted block must reach the other nodes in one peer frame, whose body holds at most
// this many bytes. The frames that carry a whole block wrap its compact JSON in these texts.
inline constexpr size_t kMaxPeerFrameBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kNewBlockFrameHead = R"({"type":"newblock","payload":{"block":)";
inline constexpr std::string_view kBlockReplyFrameHead =
    R"({"type":"block","payload":{"found":true,"block":)";
inline constexpr std::string_view kBlockFrameTail = "}}";
inline constexpr size_t kMaxBlockFrameEnvelope =
    std::max(kNewBlockFrameHead.size(), kBlockReplyFrameHead.size()) + kBlockFrameTail.size();
// The longest compact JSON of a block that the chain accepts and the candidate builder makes.
inline constexpr size_t kMaxBlockBytes = kMaxPeerFrameBytes - kMaxBlockFrameEnvelope;

// A new block's branch may leave the best chain at most this many blocks below the tip, the
// depth to which a peer's catch-up walk reaches: deeper branches could never become best.
inline constexpr uint64_t kMaxForkDepth = 500;

// What became of an accepted block.
struct AddOutcome {
  bool became_tip = false;  // false: stored on a side branch, not applied, not announced
};

class Blockchain {
 public:
  using Subscriber = std::function<void(const BlockPtr&)>;
  // Unix seconds; the chain judges block timestamps against it.
  using Clock = std::function<int64_t()>;

  Blockchain(const Blockchain&) = delete;
  Blockchain& operator=(const Blockchain&) = delete;

  // Subscribers run in subscription order, on the thread that added the block, while the
  // chain's write lock is held: they must not call back into the chain.
  void Subscribe(Subscriber callback);

  BlockPtr Tip() const;
  uint64_t Height() const;
  // The stored block of any branch with this exact hash text, or null.
  BlockPtr GetBlock(std::string_view hash) const;
  // The best chain's block at this height, or null.
  BlockPtr BlockAtHeight(uint64_t height) const;
  // Copies from the live ledger.
  core::Account Account(std::string_view address) const;
  std::map<std::string, core::Account> Snapshot() const;
  std::optional<ContractRecord> Contract(std::string_view contract_id) const;
  // The bits a child of the tip must carry.
  uint32_t NextBitsForTip() const;
  // The easiest bits (largest target) among the best chain's last count blocks, tip included.
  uint32_t EasiestRecentBits(uint64_t count) const;

  // Accepts a block: refuses it (ErrBlockKnown, ErrInvalidPoW, ErrUnknownParent or a rule's
  // message), stores it on a side branch, or makes it the tip by extension or
  // reorganisation, appends it to the block log and tells the subscribers. When the log
  // cannot be written the block is not accepted at all, so memory and disk stay alike.
  // Blocks larger than kMaxBlockBytes and branches deeper than kMaxForkDepth are refused;
  // the replay at start still takes whatever the log holds.
  base::Result<AddOutcome> AddBlock(BlockPtr block);
  base::Result<AddOutcome> AddBlock(Block block);

  // Would the transaction apply on the live ledger at this block time? The ledger is read
  // as it was when the call began.
  base::Status CanApply(const Transaction& tx, int64_t block_time) const;
  struct SelectOptions {
    // Every candidate is known to pass Transaction::Verify (the mempool's admission checked
    // it, and the check depends on the transaction alone), so it is not checked again.
    bool verified = false;
    // The walk ends once this many are kept.
    size_t max_kept = SIZE_MAX;
  };
  // The transactions that apply one after another in the given order, in that order.
  std::vector<TxPtr> SelectExecutable(std::span<const TxPtr> candidates, int64_t block_time,
                                      SelectOptions options) const;
  std::vector<TxPtr> SelectExecutable(std::span<const TxPtr> candidates, int64_t block_time) const {
    return SelectExecutable(candidates, block_time, SelectOptions{});
  }

  // The scheduled supply: the premine plus every reward up to the tip's height.
  uint64_t IssuedSupply() const;
  // What the premine addresses hold now.
  uint64_t LockedSupply() const;
  // Issued minus locked, or 0.
  uint64_t CirculatingSupply() const;

  // Lets a test make the block log's writes or flushes fail; no effect without a log.
  void setLogFileOpsForTest(blockStore::FileOps ops);

 private:
  friend base::Result<std::unique_ptr<Blockchain>> NewBlockchain(std::string_view data_dir,
                                                                 Clock clock);
  struct Node {
    BlockPtr block;
    mpz_class work;         // of the branch ending here, genesis included
    bool verified = false;  // every transaction is known to pass Transaction::Verify
  };

  explicit Blockchain(Clock clock);

  // `verified`: every transaction of the block is known to pass Transaction::Verify.
  base::Result<AddOutcome> addBlockLocked(const BlockPtr& block, bool persist,
                                          bool verified = false);
  base::Status validateContextual(const Block& block, const Block& parent) const;
  // Refuses a child of parent whose branch leaves the best chain more than kMaxForkDepth
  // blocks below the tip.
  base::Status checkForkDepth(const Block& parent) const;
  base::Result<State> rebuildState(const BlockPtr& tip) const;
  uint32_t nextBits(const Block& parent) const;
  const Block* ancestorAtHeight(const Block& block, uint64_t height) const;
  // Makes the best-chain index end at tip, which must be the tip's branch.
  void reindexBestChain(const BlockPtr& tip);
  void forget(const std::string& hash);

  mutable base::RWLock mu_;
  Clock clock_;
  std::unordered_map<std::string, Node> blocks_;
  std::string tip_hash_;
  // The best chain by height: best_[h] is the best chain's block at height h.
  std::vector<BlockPtr> best_;
  State state_;
  std::unique_ptr<blockStore> store_;
  std::vector<Subscriber> subscribers_;
};

// Opens the chain: the genesis block and state, then, with a data folder, the block log
// replayed in file order (the order of acceptance, so every parent comes before its
// children). An empty folder text keeps the chain in memory only. The clock defaults to
// the system's.
base::Result<std::unique_ptr<Blockchain>> NewBlockchain(std::string_view data_dir,
                                                        Blockchain::Clock clock = nullptr);

}  // namespace zelk::core
