/*
 * Estimates a decoded block's heap size and runs the checks on a block that need no parent. It
 * also counts held branch bytes against a per-peer limit and a node-wide one. Hold charges a
 * block's estimate both to the branch's own total and to the shared BranchBudget. Drop, Take and
 * the destructor hand the branch's whole total back, so the budget's used count stays the sum of
 * all live branches' bytes.
 */
#include "p2p/branch.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/hex.h"
#include "core/pow.h"

namespace zelk::p2p {

namespace {

// A list's records, counted by the room it holds: a list grown while decoding holds up to
// twice what it uses.
template <class T>
size_t ListBytes(const std::vector<T>& v) {
  // Capacity rather than size, so the spare room of a list grown by doubling is counted too.
  return v.capacity() * sizeof(T);
}

size_t SpecBytes(const zelkscript::ContractSpec& s) {
  size_t n = s.schema.size() + s.name.size() + s.description.size() + s.author.size() +
             s.network.size();
  if (s.params) {
    n += ListBytes(*s.params);
    for (const zelkscript::Param& p : *s.params) {
      n += p.key.size() + p.label.size() + p.type.size() + p.value.size();
    }
  }
  // A spec with no clauses adds nothing past its texts and params.
  if (!s.clauses) return n;
  n += ListBytes(*s.clauses);
  for (const zelkscript::Clause& c : *s.clauses) {
    n += c.id.size() + c.name.size() + c.trigger.type.size() + c.trigger.ref.size();
    if (c.conditions) {
      n += ListBytes(*c.conditions);
      for (const zelkscript::Condition& x : *c.conditions) {
        n += x.type.size() + x.ref.size() + x.value.size();
      }
    }
    if (c.actions) {
      n += ListBytes(*c.actions);
      for (const zelkscript::Action& a : *c.actions) {
        n += a.type.size() + a.to.size() + a.amount.size() + a.splits.size() + a.note.size();
      }
    }
  }
  return n;
}

size_t TxBytes(const core::Transaction& tx) {
  size_t n = tx.from.size() + tx.to.size() + tx.pub_key.size() + tx.signature.size();
  if (tx.op) {
    n += tx.op->kind.size() + tx.op->contract_id.size() + tx.op->ref.size();
    if (tx.op->spec) n += SpecBytes(*tx.op->spec);
  }
  return n;
}

struct HashOfHash {
  size_t operator()(const base::Hash32& h) const {
    size_t v = 0;
    // The bucket hash is the leading sizeof(size_t) bytes of the 32-byte value, with the first
    // byte highest.
    for (size_t i = 0; i < sizeof v; ++i) v = v << 8 | h[i];
    return v;
  }
};

}  // namespace

size_t DecodedBytes(const core::Block& block) {
  // sizeof block counts the Block object itself; its texts and list add their heap room.
  size_t n = sizeof block + block.header.prev_hash.size() + block.header.merkle_root.size() +
             ListBytes(block.transactions);
  for (const core::Transaction& tx : block.transactions) n += TxBytes(tx);
  return n;
}

base::Status CheckDetached(const core::Block& block, uint32_t floor_bits) {
  const core::BlockHeader& h = block.header;
  size_t entries = block.EntryCount();
  if (entries == 0) return base::Fail("p2p: block has no transactions");
  if (entries > core::kMaxBlockTransactions) return base::Fail("p2p: block has too many transactions");
  if (block.null_transactions > 0) return base::Fail("p2p: block has a null transaction");
  // Parents are stored under their hash, 64 lower-case hexadecimal digits.
  if (h.height == 0 || !base::IsLowerHex(h.prev_hash, 64)) {
    return base::Fail("p2p: block header cannot follow any block");
  }
  if (!core::CheckProofOfWork(h)) return base::Fail("p2p: invalid proof of work");
  // A larger target means easier work, so bits whose target exceeds the floor's target are
  // refused.
  if (core::TargetFromBits(h.bits) > core::TargetFromBits(floor_bits)) {
    return base::Fail("p2p: proof of work easier than the chain's recent blocks");
  }
  // Both sides are widened to 128 bits, so adding kMaxFutureBlockTime cannot overflow whatever
  // their integer types are.
  if (static_cast<__int128>(h.timestamp) > static_cast<__int128>(base::NowSeconds()) + core::kMaxFutureBlockTime) {
    return base::Fail("p2p: block timestamp too far in the future");
  }
  std::unordered_set<base::Hash32, HashOfHash> seen;
  seen.reserve(block.transactions.size());
  for (const core::Transaction& tx : block.transactions) {
    // Repeats are found by transaction hash, before the Merkle root is worked out.
    if (!seen.insert(tx.Hash()).second) return base::Fail("p2p: duplicate transaction in block");
  }
  if (core::MerkleRoot(block.transactions) != h.merkle_root) return base::Fail("p2p: merkle root mismatch");
  return {};
}

bool BranchBudget::Take(size_t n) {
  size_t used = used_.load();
  do {
    // n > max_ is tested first so max_ - n cannot wrap. With max 100, used 90 and n 20, 90 > 80
    // refuses. A failed exchange reloads used, so the check runs again on the fresh value.
    if (n > max_ || used > max_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

PendingBranch::Held PendingBranch::Hold(uint64_t height, core::BlockPtr block, size_t n,
                                        size_t max_blocks, size_t max_bytes) {
  // A second block at a height already held reports kHeld without replacing the first or charging
  // bytes.
  if (blocks_.contains(height)) return Held::kHeld;  // one block per height
  // The peer's own limits are checked before the node budget, so a peer at its limit takes nothing
  // from the budget.
  if (blocks_.size() >= max_blocks || n > max_bytes || bytes_ > max_bytes - n) return Held::kPeerFull;
  // The budget is taken last; when it refuses, the branch is left unchanged.
  if (!budget_.Take(n)) return Held::kNodeFull;
  blocks_.emplace(height, std::move(block));
  bytes_ += n;
  return Held::kHeld;
}

void PendingBranch::Drop() {
  blocks_.clear();
  // Gives back exactly what this branch took, however many blocks that was.
  budget_.Give(bytes_);
  bytes_ = 0;
}

std::map<uint64_t, core::BlockPtr> PendingBranch::Take() {
  std::map<uint64_t, core::BlockPtr> out;
  // The swap leaves blocks_ empty, matching the bytes_ reset below.
  out.swap(blocks_);
  budget_.Give(bytes_);
  bytes_ = 0;
  return out;
}

}  // namespace zelk::p2p
