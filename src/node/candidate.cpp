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
                                    int64_t block_time, CandidateLimits limits) {
  std::vector<TxPtr> kept;
  if (limits.max_transactions == 0) return kept;
  // The chain trials a list on a fresh copy of its ledger, so each round hands it the
  // transactions kept so far (they apply again, in the same order) followed by the next run
  // of the walk. Rejected ones change no state, so dropping them from the retrial leaves the
  // result that of one walk. Runs double so a long stretch that does not apply costs few
  // rounds.
  size_t next = 0;
  size_t run = limits.max_transactions;
  while (kept.size() < limits.max_transactions && next < ordered.size()) {
    size_t take = std::min(run, ordered.size() - next);
    std::vector<TxPtr> trial;
    trial.reserve(kept.size() + take);
    trial.insert(trial.end(), kept.begin(), kept.end());
    trial.insert(trial.end(), ordered.begin() + static_cast<ptrdiff_t>(next),
                 ordered.begin() + static_cast<ptrdiff_t>(next + take));
    kept = chain.SelectExecutable(trial, block_time);
    next += take;
    if (run <= std::numeric_limits<size_t>::max() / 2) run *= 2;
  }
  if (kept.size() > limits.max_transactions) kept.resize(limits.max_transactions);
  return kept;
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

    std::vector<TxPtr> pooled = mempool.Select(0);
    std::vector<TxPtr> kept = SelectApplicable(chain, pooled, h.timestamp, limits);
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
