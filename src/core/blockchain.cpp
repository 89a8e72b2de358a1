#include "core/blockchain.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "core/blockchain_verify.h"
#include "core/genesis.h"
#include "core/pow.h"

namespace zelk::core {

using base::Fail;
using base::Result;
using base::Status;

namespace {

struct HashOfHash {
  size_t operator()(const base::Hash32& h) const {
    size_t v;
    static_assert(sizeof(v) <= sizeof(base::Hash32));
    std::memcpy(&v, h.data(), sizeof(v));
    return v;
  }
};

Status checkBlockSize(const Block& block) {
  const size_t bytes = ToJson(block).size();
  if (bytes <= kMaxBlockBytes) return {};
  return Fail(fmt::format(
      "core: block of {} bytes exceeds the limit of {} that a peer frame carries", bytes,
      kMaxBlockBytes));
}

}  // namespace

Blockchain::Blockchain(Clock clock) : clock_(clock ? std::move(clock) : Clock(base::NowSeconds)) {}

Result<std::unique_ptr<Blockchain>> NewBlockchain(std::string_view data_dir,
                                                  Blockchain::Clock clock) {
  std::unique_ptr<Blockchain> chain(new Blockchain(std::move(clock)));
  chain->state_ = genesisState();
  auto genesis = std::make_shared<const Block>(GenesisBlock());
  std::string hash = genesis->Hash();
  chain->blocks_.emplace(hash, Blockchain::Node{genesis, blockWork(genesis->header.bits)});
  chain->tip_hash_ = hash;
  chain->best_.push_back(genesis);
  if (data_dir.empty()) return chain;

  Result<std::unique_ptr<blockStore>> store = openBlockStore(data_dir);
  if (!store) return Fail(store.error());
  Result<std::vector<Block>> logged = (*store)->loadAll();
  if (!logged) return Fail(logged.error());
  // Signatures are the bulk of the work and need no ledger: check them all first, in
  // parallel. A block with a failing transaction is replayed unchecked, to fail in order.
  std::vector<char> verified(logged->size(), 0);
  parallelFor(logged->size(), [&](size_t i) { verified[i] = allVerify((*logged)[i].transactions); });
  // File order is acceptance order: each block follows its parent, and a side branch that
  // later won is replayed the way it first arrived, so the replay ends on the same tip.
  // Only the checking threads above ever ran besides this one, so no lock is taken.
  for (size_t i = 0; i < logged->size(); ++i) {
    Block& block = (*logged)[i];
    uint64_t height = block.header.height;
    if (height == 0) continue;
    Result<AddOutcome> added = chain->addBlockLocked(
        std::make_shared<const Block>(std::move(block)), false, verified[i] != 0);
    if (!added && !added.error().Is(base::ErrorCode::kBlockKnown)) {
      return base::Wrap(fmt::format("core: replay block {}", height), added.error());
    }
  }
  chain->store_ = std::move(*store);
  return chain;
}

Result<AddOutcome> Blockchain::AddBlock(BlockPtr block) {
  if (!block) return Fail("core: no block");
  // Checking signatures needs no ledger: do it before the write lock, in parallel for a large
  // block, so that readers wait only for the rest. Only a block that looks acceptable is
  // worth it; acceptance runs every check again, in order, under the lock.
  bool verified = false;
  const auto& txs = block->transactions;
  if (CheckProofOfWork(block->header) && block->null_transactions == 0 && !txs.empty() &&
      txs.size() <= kMaxBlockTransactions) {
    bool fresh = false;
    {
      base::ReadGuard guard(mu_);
      auto parent = blocks_.find(block->header.prev_hash);
      fresh = !blocks_.contains(block->Hash()) && parent != blocks_.end() &&
              checkForkDepth(*parent->second.block);
    }
    if (fresh && txs.size() >= kParallelMin) {
      std::atomic<bool> ok{true};
      parallelFor(txs.size(), [&](size_t i) {
        if (ok && !txs[i].Verify()) ok = false;
      });
      verified = ok;
    }
  }
  base::WriteGuard guard(mu_);
  return addBlockLocked(block, true, verified);
}

Result<AddOutcome> Blockchain::AddBlock(Block block) {
  return AddBlock(std::make_shared<const Block>(std::move(block)));
}

void Blockchain::forget(const std::string& hash) { blocks_.erase(hash); }

Result<AddOutcome> Blockchain::addBlockLocked(const BlockPtr& block, bool persist,
                                              bool verified) {
  std::string hash = block->Hash();
  if (blocks_.contains(hash)) return Fail(ErrBlockKnown);
  if (!CheckProofOfWork(block->header)) return Fail(ErrInvalidPoW);
  auto parent_it = blocks_.find(block->header.prev_hash);
  if (parent_it == blocks_.end()) return Fail(ErrUnknownParent);
  const Node& parent = parent_it->second;
  // The two rules below came after blocks were first logged: a replay takes what the log
  // holds, so that existing data folders still open.
  if (persist) {
    if (Status ok = checkForkDepth(*parent.block); !ok) return Fail(ok.error());
  }
  if (Status ok = validateContextual(*block, *parent.block); !ok) return Fail(ok.error());
  // Every accepted block must reach the other nodes in one peer frame (and so also fits a log
  // line). The rule holds with or without a log, so that all nodes agree on such a block.
  if (persist) {
    if (Status fits = checkBlockSize(*block); !fits) return Fail(fits.error());
  }

  mpz_class work = parent.work + blockWork(block->header.bits);
  const mpz_class& tip_work = blocks_.at(tip_hash_).work;
  bool becomes_tip = work > tip_work;
  bool extends = block->header.prev_hash == tip_hash_;
  blocks_.emplace(hash, Node{block, std::move(work), verified});
  const bool logging = persist && store_;

  if (!becomes_tip) {
    if (logging) {
      if (Status ok = store_->append(*block); !ok) {
        forget(hash);
        return Fail(ok.error());
      }
    }
    return AddOutcome{false};
  }

  // Keep what is needed to take the block back if the log refuses it.
  std::optional<State> replaced;
  size_t mark = 0;
  if (extends) {
    mark = state_.beginUndo();
    if (Result<uint64_t> applied = applyBlock(state_, *block, verified); !applied) {
      state_.rollback(mark);
      forget(hash);
      return Fail(applied.error());
    }
  } else {
    Result<State> rebuilt = rebuildState(block);
    if (!rebuilt) {
      forget(hash);
      return Fail(rebuilt.error());
    }
    replaced = std::exchange(state_, std::move(*rebuilt));
  }
  std::string old_tip = std::exchange(tip_hash_, hash);

  if (logging) {
    if (Status ok = store_->append(*block); !ok) {
      if (extends) {
        state_.rollback(mark);
      } else {
        state_ = std::move(*replaced);
      }
      tip_hash_ = old_tip;
      forget(hash);
      return Fail(ok.error());
    }
  }
  if (extends) state_.commitUndo(mark);
  reindexBestChain(block);
  for (const Subscriber& callback : subscribers_) callback(block);
  return AddOutcome{true};
}

Status Blockchain::validateContextual(const Block& block, const Block& parent) const {
  const BlockHeader& h = block.header;
  const BlockHeader& p = parent.header;
  if (p.height == UINT64_MAX || h.height != p.height + 1) {
    return Fail(fmt::format("core: height {} does not follow parent {}", h.height, p.height));
  }
  if (p.timestamp > h.timestamp) return Fail("core: block timestamp precedes parent");
  if (static_cast<__int128>(h.timestamp) > static_cast<__int128>(clock_()) + kMaxFutureBlockTime) {
    return Fail("core: block timestamp too far in the future");
  }
  uint32_t want = nextBits(parent);
  if (h.bits != want) {
    return Fail(fmt::format("core: wrong difficulty bits {:#x}, want {:#x}", h.bits, want));
  }
  size_t entries = block.EntryCount();
  if (entries == 0) return Fail("core: block has no coinbase transaction");
  if (entries > kMaxBlockTransactions) return Fail("core: block exceeds transaction limit");
  if (block.null_transactions > 0) return Fail("core: block has a null transaction");

  std::unordered_set<base::Hash32, HashOfHash> seen;
  seen.reserve(block.transactions.size());
  for (const Transaction& tx : block.transactions) {
    // Equal hashes are exactly equal IDs: the ID is the hash's hexadecimal text.
    if (!seen.insert(tx.Hash()).second) return Fail("core: duplicate transaction in block");
  }
  if (MerkleRoot(block.transactions) != h.merkle_root) return Fail("core: merkle root mismatch");
  return {};
}

Status Blockchain::checkForkDepth(const Block& parent) const {
  const uint64_t tip_height = best_.back()->header.height;
  // Down the new block's branch to the best chain; every step lowers the height by one, so
  // the walk ends at the latest once it is deeper than allowed.
  const Block* at = &parent;
  for (;;) {
    const uint64_t h = at->header.height;
    if (tip_height > h && tip_height - h > kMaxForkDepth) {
      return Fail(fmt::format("core: block's branch leaves the best chain more than {} blocks "
                              "below the tip",
                              kMaxForkDepth));
    }
    if (h < best_.size() && best_[h].get() == at) return {};
    auto it = blocks_.find(at->header.prev_hash);
    if (h == 0 || it == blocks_.end()) return {};  // the chain keeps no orphans
    at = it->second.block.get();
  }
}

Result<State> Blockchain::rebuildState(const BlockPtr& tip) const {
  std::vector<const Node*> branch;
  auto it = blocks_.find(tip->Hash());
  const Node* at = it == blocks_.end() ? nullptr : &it->second;
  while (at) {
    branch.push_back(at);
    if (at->block->header.height == 0) break;
    it = blocks_.find(at->block->header.prev_hash);
    at = it == blocks_.end() ? nullptr : &it->second;
  }
  State state = genesisState();
  // The last collected block is the genesis block (or the end of a broken link): its
  // premine is already in the genesis state.
  for (size_t i = branch.size(); i-- > 1;) {
    const Node& node = *branch[i - 1];
    if (Result<uint64_t> applied = applyBlock(state, *node.block, node.verified); !applied) {
      return Fail(applied.error());
    }
  }
  return state;
}

void Blockchain::reindexBestChain(const BlockPtr& tip) {
  uint64_t height = tip->header.height;
  // Walk down from the new tip until the index already holds the same block.
  std::vector<BlockPtr> fresh;
  BlockPtr at = tip;
  while (at) {
    uint64_t h = at->header.height;
    if (h < best_.size() && best_[h] == at) break;
    fresh.push_back(at);
    if (h == 0) break;
    auto it = blocks_.find(at->header.prev_hash);
    at = it == blocks_.end() ? nullptr : it->second.block;
  }
  best_.resize(height + 1);
  for (const BlockPtr& b : fresh) best_[b->header.height] = b;
}

const Block* Blockchain::ancestorAtHeight(const Block& block, uint64_t height) const {
  const Block* at = &block;
  while (at->header.height > height) {
    auto it = blocks_.find(at->header.prev_hash);
    if (it == blocks_.end()) return nullptr;
    at = it->second.block.get();
  }
  return at->header.height == height ? at : nullptr;
}

uint32_t Blockchain::nextBits(const Block& parent) const {
  const BlockHeader& p = parent.header;
  if (p.height == UINT64_MAX || (p.height + 1) % kRetargetInterval != 0) return p.bits;
  const Block* first = ancestorAtHeight(parent, p.height - (kRetargetInterval - 1));
  if (!first) return p.bits;
  int64_t span;
  if (__builtin_sub_overflow(p.timestamp, first->header.timestamp, &span)) {
    // Only absurd timestamps get here; clamping keeps the rule's direction.
    span = p.timestamp > first->header.timestamp ? INT64_MAX : INT64_MIN;
  }
  return NextBits(p.bits, span, kTargetTimespan);
}

}  // namespace zelk::core
