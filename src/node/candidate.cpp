#include "node/candidate.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/reward.h"

namespace zelk::node {

using core::TxPtr;

namespace {

// The line of a block holding only a coinbase whose amount has the most digits: no real
// coinbase makes a longer one.
size_t coinbaseLineBytes(const core::BlockHeader& header, std::string_view payee) {
  core::Block block;
  block.header = header;
  core::Transaction coinbase = core::NewCoinbase(payee, header.height, 0);
  coinbase.amount = std::numeric_limits<uint64_t>::max();
  block.transactions.push_back(std::move(coinbase));
  block.SetMerkleRoot();
  return core::ToJson(block).size() + 1;
}

// The longest prefix of kept whose block line stays within max_line_bytes.
void cutToLine(std::vector<TxPtr>& kept, size_t base_bytes, size_t max_line_bytes) {
  size_t used = base_bytes;
  for (size_t i = 0; i < kept.size(); ++i) {
    used += core::ToJson(*kept[i]).size() + 1;  // the text and its separating comma
    if (used > max_line_bytes) {
      kept.resize(i);
      return;
    }
  }
}

}  // namespace

std::vector<TxPtr> SelectApplicable(const core::Blockchain& chain, std::span<const TxPtr> ordered,
                                    int64_t block_time, CandidateLimits limits, bool verified) {
  if (limits.max_transactions == 0) return {};
  ordered = ordered.first(std::min(ordered.size(), limits.max_walk));
  return chain.SelectExecutable(ordered, block_time,
                                {.verified = verified, .max_kept = limits.max_transactions});
}

core::Block BuildCandidate(const core::Blockchain& chain, const core::Mempool& mempool,
                           std::string_view payee, int64_t now, CandidateLimits limits) {
  core::Block block;
  for (;;) {
    // The chain offers no single read of tip, bits and ledger together. A tip is never
    // replaced by a block it was once, since the tip only moves to more work: when the tip
    // is the same after the ledger reads, every read in between saw that tip.
    core::BlockPtr tip = chain.Tip();
    const std::string tip_hash = tip->Hash();
    block = core::Block{};
    core::BlockHeader& h = block.header;
    h.version = 1;
    h.prev_hash = tip_hash;
    // A parent stamped ahead of this clock (the chain allows some) must not make the
    // candidate older than its parent.
    h.timestamp = std::max(now, tip->header.timestamp);
    h.height = tip->header.height + 1;
    h.bits = chain.NextBitsForTip();

    // Waiting transactions cannot apply: the walk sees executable ones only.
    const int64_t walk = static_cast<int64_t>(std::min<size_t>(limits.max_walk, INT64_MAX));
    std::vector<TxPtr> pooled = walk > 0 ? mempool.SelectExecutable(walk) : std::vector<TxPtr>{};
    std::vector<TxPtr> kept = SelectApplicable(chain, pooled, h.timestamp, limits, true);
    cutToLine(kept, coinbaseLineBytes(h, payee), limits.max_line_bytes);
    if (chain.Tip()->Hash() != tip_hash) continue;

    uint64_t fees = 0;
    for (const TxPtr& tx : kept) {
      // The fees were paid out of the ledger, so the sum cannot really wrap; saturate as the
      // coinbase does all the same.
      if (__builtin_add_overflow(fees, tx->fee, &fees)) fees = std::numeric_limits<uint64_t>::max();
    }
    block.transactions.reserve(kept.size() + 1);
    block.transactions.push_back(core::NewCoinbase(payee, h.height, fees));
    for (const TxPtr& tx : kept) block.transactions.push_back(*tx);
    block.SetMerkleRoot();
    return block;
  }
}

}  // namespace zelk::node
