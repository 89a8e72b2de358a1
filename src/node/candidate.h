// Candidate blocks: what this node asks its miners to solve, built on the current tip from
// the mempool's best-paying executable transactions that still apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/block.h"
#include "core/blockchain.h"
#include "core/mempool.h"

namespace zelk::node {

// With the coinbase a candidate then holds at most the chain's limit per block.
inline constexpr size_t kMaxCandidateTransactions = core::kMaxBlockTransactions - 1;
// The chain's largest block, as a line with its line feed.
inline constexpr size_t kMaxCandidateLineBytes = core::kMaxBlockBytes + 1;
// Executable pooled transactions looked at per candidate, in the pool's order: those that
// cannot apply (an earlier nonce further down the order, spent funds) are passed over, but
// only this many in all. Transactions waiting behind a nonce gap are never looked at.
inline constexpr size_t kMaxCandidateWalk = 20'000;

struct CandidateLimits {
  size_t max_transactions = kMaxCandidateTransactions;  // besides the coinbase
  size_t max_line_bytes = kMaxCandidateLineBytes;       // the block's JSON line with its line feed
  size_t max_walk = kMaxCandidateWalk;                  // transactions looked at
};

// Walks the first `limits.max_walk` of `ordered` in their order and keeps the transactions
// that apply one after another on the tip's ledger at block_time, until
// `limits.max_transactions` are kept; those that do not apply are passed over and do not
// count. `verified`: every one is known to pass Transaction::Verify (pooled transactions
// are). The caller cuts the kept ones to the block's line size and checks that the tip did
// not move meanwhile.
std::vector<core::TxPtr> SelectApplicable(const core::Blockchain& chain,
                                          std::span<const core::TxPtr> ordered,
                                          int64_t block_time, CandidateLimits limits = {},
                                          bool verified = false);

// A new candidate on the tip paying `payee`: the next height and bits, the timestamp `now`
// (or the tip's own when that is later), the coinbase of the reward plus the fees, then the
// mempool's executable transactions in its order (highest fee first) that still apply, and
// nonce 0.
// Tip, bits and selection all belong to one tip: when the tip moves while it is being built,
// the candidate is built again.
core::Block BuildCandidate(const core::Blockchain& chain, const core::Mempool& mempool,
                           std::string_view payee, int64_t now, CandidateLimits limits = {});

}  // namespace zelk::node
