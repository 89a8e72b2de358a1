#include "core/mempool.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace zelk::core {

using base::Fail;
using base::Status;

Mempool::Mempool(Clock clock, MempoolLimits limits)
    : clock_(clock ? std::move(clock) : Clock(base::NowSeconds)), limits_(limits) {}

std::unique_ptr<Mempool> NewMempool() { return std::make_unique<Mempool>(); }

Status Mempool::Add(Transaction tx, const Blockchain& chain) {
  return Add(std::make_shared<const Transaction>(std::move(tx)), chain);
}

Status Mempool::Add(TxPtr tx, const Blockchain& chain) {
  if (!tx) return Fail("core: no transaction");
  if (tx->IsCoinbase()) return Fail("core: cannot submit coinbase to mempool");
  if (Status ok = tx->Verify(); !ok) return ok;
  core::Account account = chain.Account(tx->from);
  if (account.nonce > tx->nonce) return Fail("core: transaction nonce already used");
  if (tx->nonce - account.nonce > kMempoolMaxNonceAhead) {
    return Fail(fmt::format("core: transaction nonce {} is more than {} ahead of account nonce {}",
                            tx->nonce, kMempoolMaxNonceAhead, account.nonce));
  }
  // Verify has bounded amount + fee by the maximum supply.
  if (account.balance < tx->amount + tx->fee) return Fail("core: insufficient funds");
  if (tx->op && tx->nonce == account.nonce) {
    if (Status ok = chain.CanApply(*tx, clock_()); !ok) return ok;
  }
  std::string id = tx->ID();
  size_t bytes = ToJson(*tx).size();

  base::WriteGuard guard(mu_);
  if (txs_.contains(id)) return Fail("core: transaction already in mempool");
  // Find the room: the cheapest transactions go first, and only for one that pays more.
  size_t count = txs_.size();
  size_t used = bytes_;
  std::vector<std::string> evict;
  for (auto it = by_fee_.begin();
       count >= limits_.max_transactions || used + bytes > limits_.max_bytes; ++it) {
    if (it == by_fee_.end() || std::get<0>(*it) >= tx->fee) return Fail("mempool: full");
    const std::string& victim = std::get<2>(*it);
    evict.push_back(victim);
    used -= txs_.at(victim).bytes;
    --count;
  }
  for (const std::string& victim : evict) eraseLocked(txs_.find(victim));
  by_fee_.insert(feeKey(*tx, id));
  bytes_ += bytes;
  txs_.emplace(std::move(id), Entry{std::move(tx), bytes});
  ++version_;
  return {};
}

void Mempool::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  if (it == txs_.end()) return;
  by_fee_.erase(feeKey(*it->second.tx, it->first));
  bytes_ -= it->second.bytes;
  txs_.erase(it);
  ++version_;
}

bool Mempool::Has(std::string_view id) const {
  base::ReadGuard guard(mu_);
  return txs_.contains(std::string(id));
}

std::vector<TxPtr> Mempool::Select(int64_t max) const {
  std::vector<TxPtr> out;
  {
    base::ReadGuard guard(mu_);
    out.reserve(txs_.size());
    for (const auto& [id, entry] : txs_) out.push_back(entry.tx);
  }
  auto better = [](const TxPtr& a, const TxPtr& b) {
    if (a->fee != b->fee) return a->fee > b->fee;
    return a->nonce < b->nonce;
  };
  if (max > 0 && static_cast<uint64_t>(max) < out.size()) {
    std::partial_sort(out.begin(), out.begin() + max, out.end(), better);
    out.resize(static_cast<size_t>(max));
  } else {
    std::sort(out.begin(), out.end(), better);
  }
  return out;
}

void Mempool::Remove(std::span<const Transaction> txs) {
  std::vector<std::string> ids;
  ids.reserve(txs.size());
  for (const Transaction& tx : txs) ids.push_back(tx.ID());
  base::WriteGuard guard(mu_);
  for (const std::string& id : ids) eraseLocked(txs_.find(id));
}

void Mempool::Remove(std::span<const TxPtr> txs) {
  std::vector<std::string> ids;
  ids.reserve(txs.size());
  for (const TxPtr& tx : txs) {
    if (tx) ids.push_back(tx->ID());
  }
  base::WriteGuard guard(mu_);
  for (const std::string& id : ids) eraseLocked(txs_.find(id));
}

size_t Mempool::Size() const {
  base::ReadGuard guard(mu_);
  return txs_.size();
}

size_t Mempool::Bytes() const {
  base::ReadGuard guard(mu_);
  return bytes_;
}

std::vector<TxPtr> Mempool::All() const {
  std::vector<TxPtr> out;
  base::ReadGuard guard(mu_);
  out.reserve(txs_.size());
  for (const auto& [id, entry] : txs_) out.push_back(entry.tx);
  return out;
}

void Mempool::Prune(const Block& block, const Blockchain& chain) {
  Remove(block.transactions);

  std::unordered_map<std::string, uint64_t> nonces;
  {
    base::ReadGuard guard(mu_);
    for (const auto& [id, entry] : txs_) nonces.emplace(entry.tx->from, 0);
  }
  // The chain is read with the pool's lock released.
  for (auto& [sender, nonce] : nonces) nonce = chain.Account(sender).nonce;

  base::WriteGuard guard(mu_);
  for (auto it = txs_.begin(); it != txs_.end();) {
    auto next = std::next(it);
    auto known = nonces.find(it->second.tx->from);
    if (known != nonces.end() && it->second.tx->nonce < known->second) eraseLocked(it);
    it = next;
  }
}

}  // namespace zelk::core
