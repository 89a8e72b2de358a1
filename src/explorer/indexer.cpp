#include "explorer/indexer.h"

namespace zelk::explorer {

namespace {
// Blocks indexed per hold of the index's lock during a catch-up, so that a long one never
// keeps the chain's subscriber (and with it the chain) waiting for long.
constexpr size_t kBatch = 256;
}  // namespace

std::shared_ptr<Indexer> NewIndexer(core::Blockchain& chain) {
  return std::make_shared<Indexer>(Indexer::Token{}, chain);
}

void Indexer::Start() {
  std::call_once(started_, [this] {
    {
      base::WriteGuard guard(mu_);
      stale_ = true;
    }
    // Subscribing before the tip is read means no tip can slip between the two: a block
    // that arrives during the catch-up is recorded and indexed before Start returns.
    chain_.Subscribe([weak = weak_from_this()](const core::BlockPtr& block) {
      if (auto self = weak.lock()) self->onTip(block);
    });
    core::BlockPtr tip = chain_.Tip();
    {
      base::WriteGuard guard(mu_);
      if (!pending_) pending_ = tip;
    }
    refresh();
  });
}

void Indexer::onTip(const core::BlockPtr& block) {
  std::string hash = block->Hash();
  base::WriteGuard guard(mu_);
  if (!stale_) {
    const std::string* top = index_.blocks() == 0 ? nullptr : index_.hashAt(index_.blocks() - 1);
    if (top && block->header.height == index_.blocks() && block->header.prev_hash == *top) {
      index_.append(block, std::move(hash));
      return;
    }
  }
  // A branch switch (or a tip during the catch-up): its blocks below the tip were never
  // announced, so the chain has to be read, which cannot happen here.
  pending_ = block;
  stale_ = true;
}

void Indexer::refresh() {
  if (!stale_.load()) return;
  std::lock_guard sync(sync_mu_);
  for (;;) {
    core::BlockPtr target;
    {
      base::ReadGuard guard(mu_);
      if (!stale_) return;
      target = pending_;
    }
    if (!target) return;

    // Down the parent links to the highest block the index already holds: the fork point.
    std::vector<core::BlockPtr> branch;
    std::vector<std::string> hashes;
    size_t keep_below = 0;
    core::BlockPtr b = target;
    while (b) {
      std::string hash = b->Hash();
      uint64_t height = b->header.height;
      {
        base::ReadGuard guard(mu_);
        const std::string* held = index_.hashAt(height);
        if (held && *held == hash) {
          keep_below = height + 1;
          break;
        }
      }
      branch.push_back(b);
      hashes.push_back(std::move(hash));
      if (height == 0) break;
      b = chain_.GetBlock(b->header.prev_hash);
    }
    // An accepted block always has its parent stored; should one not, the next read retries.
    if (!b) return;
    if (hook_) std::exchange(hook_, nullptr)();
    if (applyBranch(branch, hashes, keep_below, target)) return;
  }
}

bool Indexer::applyBranch(const std::vector<core::BlockPtr>& branch,
                          const std::vector<std::string>& hashes, size_t keep_below,
                          const core::BlockPtr& target) {
  size_t left = branch.size();
  bool first = true;
  for (;;) {
    base::WriteGuard guard(mu_);
    // Taking the old branch out and the first blocks of the new one in under one hold:
    // readers see either branch, never a mix, and later holds only extend it.
    if (first) {
      while (index_.blocks() > keep_below) index_.popBack();
      first = false;
    }
    for (size_t n = 0; n < kBatch && left > 0; ++n) {
      --left;
      index_.append(branch[left], hashes[left]);
    }
    if (left == 0) {
      if (pending_ != target) return false;
      pending_.reset();
      stale_ = false;
      return true;
    }
  }
}

std::tuple<core::TxPtr, TxRef, bool> Indexer::Tx(std::string_view id) {
  refresh();
  base::ReadGuard guard(mu_);
  const TxIndex::Entry* e = index_.find(id);
  if (!e) return {nullptr, TxRef{}, false};
  return {e->tx, e->ref, true};
}

std::pair<std::vector<TxRef>, int64_t> Indexer::AddressTxs(std::string_view addr, int64_t limit) {
  refresh();
  base::ReadGuard guard(mu_);
  return index_.addressTxs(addr, limit);
}

int64_t Indexer::TotalTxs() {
  refresh();
  base::ReadGuard guard(mu_);
  return index_.totalTxs();
}

}  // namespace zelk::explorer
