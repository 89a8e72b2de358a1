#include <utility>

#include "core/blockchain.h"
#include "core/blockchain_verify.h"
#include "core/genesis.h"
#include "core/reward.h"

namespace zelk::core {

void Blockchain::Subscribe(Subscriber callback) {
  base::WriteGuard guard(mu_);
  subscribers_.push_back(std::move(callback));
}

BlockPtr Blockchain::Tip() const {
  base::ReadGuard guard(mu_);
  return best_.back();
}

uint64_t Blockchain::Height() const {
  base::ReadGuard guard(mu_);
  return best_.back()->header.height;
}

BlockPtr Blockchain::GetBlock(std::string_view hash) const {
  base::ReadGuard guard(mu_);
  auto it = blocks_.find(std::string(hash));
  return it == blocks_.end() ? nullptr : it->second.block;
}

BlockPtr Blockchain::BlockAtHeight(uint64_t height) const {
  base::ReadGuard guard(mu_);
  return height < best_.size() ? best_[height] : nullptr;
}

core::Account Blockchain::Account(std::string_view address) const {
  base::ReadGuard guard(mu_);
  return state_.Get(address);
}

std::map<std::string, core::Account> Blockchain::Snapshot() const {
  base::ReadGuard guard(mu_);
  return state_.Snapshot();
}

std::optional<ContractRecord> Blockchain::Contract(std::string_view contract_id) const {
  base::ReadGuard guard(mu_);
  return state_.Contract(contract_id);
}

uint32_t Blockchain::NextBitsForTip() const {
  base::ReadGuard guard(mu_);
  return nextBits(*best_.back());
}

base::Status Blockchain::CanApply(const Transaction& tx, int64_t block_time) const {
  State trial;
  {
    // A copy shares the live ledger's storage and costs one pointer per shard; the writes of
    // the trial copy only what they touch.
    base::ReadGuard guard(mu_);
    trial = state_;
  }
  if (auto applied = applyTx(trial, tx, block_time); !applied) return base::Fail(applied.error());
  return {};
}

std::vector<TxPtr> Blockchain::SelectExecutable(std::span<const TxPtr> candidates,
                                                int64_t block_time, SelectOptions options) const {
  State current;
  {
    base::ReadGuard guard(mu_);
    current = state_;
  }
  // The stateless checks first, on every thread; a candidate that fails them never applies.
  std::vector<char> verified;
  if (!options.verified) {
    verified.resize(candidates.size(), 0);
    parallelFor(candidates.size(), [&](size_t i) {
      verified[i] = candidates[i] && candidates[i]->Verify().has_value();
    });
  }
  std::vector<TxPtr> kept;
  for (size_t i = 0; i < candidates.size() && kept.size() < options.max_kept; ++i) {
    const TxPtr& tx = candidates[i];
    if (options.verified ? !tx : !verified[i]) continue;
    // Each trial runs on the current state under a journal and is rolled back when it fails,
    // so no candidate costs a copy of the ledger.
    size_t mark = current.beginUndo();
    if (applyTx(current, *tx, block_time, true)) {
      current.commitUndo(mark);
      kept.push_back(tx);
    } else {
      current.rollback(mark);
    }
  }
  return kept;
}

void Blockchain::setLogFileOpsForTest(blockStore::FileOps ops) {
  base::WriteGuard guard(mu_);
  if (store_) store_->setFileOpsForTest(std::move(ops));
}

uint64_t Blockchain::IssuedSupply() const {
  return GenesisSupply() + MinedSupply(Height());
}

uint64_t Blockchain::LockedSupply() const {
  base::ReadGuard guard(mu_);
  uint64_t locked = 0;
  for (const GenesisAllocation& row : GenesisAllocations) {
    locked = addCapped(locked, state_.Get(row.address).balance);
  }
  return locked;
}

uint64_t Blockchain::CirculatingSupply() const {
  uint64_t issued = IssuedSupply();
  uint64_t locked = LockedSupply();
  return locked > issued ? 0 : issued - locked;
}

}  // namespace zelk::core
