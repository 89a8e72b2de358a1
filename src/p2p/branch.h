// The blocks of a peer's branch that the server holds while it asks for their ancestors: what
// a block must show before it is held, what it costs in memory, and the limits per peer and
// for the whole node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

#include "base/result.h"
#include "core/blockchain.h"

namespace zelk::p2p {

// Roughly the heap bytes of a decoded block: its records, counted by the room their lists
// hold, and the bytes of their texts. A frame of a few bytes per element can decode to
// hundreds per element, so the frame's length says little.
size_t DecodedBytes(const core::Block& block);

// The checks that need no parent, cheapest first: transaction count, no null entries, a
// header that could name a stored parent, proof of work whose bits are no easier than
// floor_bits, a timestamp not too far ahead, no repeated transactions and the Merkle root.
base::Status CheckDetached(const core::Block& block, uint32_t floor_bits);

// The bytes that every peer's held branch may take together.
class BranchBudget {
 public:
  explicit BranchBudget(size_t max_bytes) : max_(max_bytes) {}
  bool Take(size_t n);
  void Give(size_t n) { used_ -= n; }
  size_t used() const { return used_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> used_{0};
};

// One peer's held branch, by height; its bytes stay counted in the node's budget until it is
// dropped or taken.
class PendingBranch {
 public:
  explicit PendingBranch(BranchBudget& budget) : budget_(budget) {}
  ~PendingBranch() { Drop(); }
  PendingBranch(const PendingBranch&) = delete;
  PendingBranch& operator=(const PendingBranch&) = delete;

  bool empty() const { return blocks_.empty(); }
  size_t size() const { return blocks_.size(); }
  // Only when not empty.
  uint64_t lowest_height() const { return blocks_.begin()->first; }
  const core::Block& lowest() const { return *blocks_.begin()->second; }

  enum class Held { kHeld, kPeerFull, kNodeFull };
  // bytes: DecodedBytes of the block.
  Held Hold(uint64_t height, core::BlockPtr block, size_t bytes, size_t max_blocks,
            size_t max_bytes);
  void Drop();
  // The held blocks in ascending height; nothing is held afterwards.
  std::map<uint64_t, core::BlockPtr> Take();

 private:
  BranchBudget& budget_;
  std::map<uint64_t, core::BlockPtr> blocks_;
  size_t bytes_ = 0;
};

}  // namespace zelk::p2p
