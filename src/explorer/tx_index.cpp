/*
 * Keeps the transaction index as blocks are appended and popped in height order. Each transaction
 * ID maps to its location and to a pointer that shares its block. Each address maps to the IDs
 * listed under it, in chain order. popBack undoes append by removing a block's IDs from the tails
 * of those lists, newest first, which works because append always adds at the tail.
 */
#include "explorer/tx_index.h"

#include <algorithm>

#include "base/json_writer.h"

namespace zelk::explorer {

void WriteJson(base::JsonWriter& w, const TxRef& ref) {
  w.BeginObject();
  w.Key("txid").String(ref.txid);
  w.Key("block_hash").String(ref.block_hash);
  w.Key("height").Uint(ref.height);
  w.Key("index").Int(ref.index);
  w.Key("timestamp").Int(ref.timestamp);
  w.EndObject();
}

// A coinbase is never listed under its sender field.
bool listedUnderSender(const core::Transaction& tx) { return !tx.IsCoinbase(); }

bool listedUnderRecipient(const core::Transaction& tx) {
  if (tx.to.empty()) return false;
  // A coinbase pays its recipient whatever else it carries.
  if (tx.IsCoinbase()) return true;
  // A contract operation, or a payment to oneself, is not listed under the recipient. The sender
  // listing covers a self-payment once.
  return !tx.op && tx.to != tx.from;
}

const std::string* TxIndex::hashAt(uint64_t height) const {
  return height < blocks_.size() ? &blocks_[height].hash : nullptr;
}

void TxIndex::append(core::BlockPtr block, std::string hash) {
  const core::Block& b = *block;
  for (size_t i = 0; i < b.transactions.size(); ++i) {
    const core::Transaction& tx = b.transactions[i];
    std::string id = tx.ID();
    // A repeated ID is skipped entirely, so the first location wins and totalTxs counts distinct
    // IDs.
    if (txs_.contains(id)) continue;
    if (listedUnderSender(tx)) addrTx_[tx.from].push_back(id);
    if (listedUnderRecipient(tx)) addrTx_[tx.to].push_back(id);
    TxRef ref{id, hash, b.header.height, static_cast<int64_t>(i), b.header.timestamp};
    // The record stays in the block it came from.
    core::TxPtr shared(block, &tx);
    txs_.emplace(std::move(id), Entry{std::move(ref), std::move(shared)});
  }
  blocks_.push_back({std::move(block), std::move(hash)});
}

void TxIndex::popBack() {
  if (blocks_.empty()) return;
  Indexed last = std::move(blocks_.back());
  blocks_.pop_back();
  auto unlist = [this](const std::string& addr, const std::string& id) {
    auto it = addrTx_.find(addr);
    // Removes the ID only when it is the tail of the list; in any other case the list is left
    // untouched.
    if (it == addrTx_.end() || it->second.empty() || it->second.back() != id) return;
    it->second.pop_back();
    if (it->second.empty()) addrTx_.erase(it);
  };
  const auto& txs = last.block->transactions;
  // Newest first, so each ID is at the tail of its lists when its turn comes.
  for (size_t i = txs.size(); i-- > 0;) {
    const core::Transaction& tx = txs[i];
    std::string id = tx.ID();
    auto it = txs_.find(id);
    // A repeat of an earlier ID was not indexed here.
    if (it == txs_.end() || it->second.ref.block_hash != last.hash ||
        it->second.ref.index != static_cast<int64_t>(i)) {
      continue;
    }
    if (listedUnderRecipient(tx)) unlist(tx.to, id);
    if (listedUnderSender(tx)) unlist(tx.from, id);
    txs_.erase(it);
  }
}

const TxIndex::Entry* TxIndex::find(std::string_view id) const {
  auto it = txs_.find(std::string(id));
  return it == txs_.end() ? nullptr : &it->second;
}

std::pair<std::vector<TxRef>, int64_t> TxIndex::addressTxs(std::string_view addr,
                                                           int64_t limit) const {
  std::vector<TxRef> refs;
  auto it = addrTx_.find(std::string(addr));
  if (it == addrTx_.end()) return {std::move(refs), 0};
  const std::vector<std::string>& ids = it->second;
  size_t take = limit <= 0 ? 0 : std::min(ids.size(), static_cast<size_t>(limit));
  refs.reserve(take);
  for (size_t k = 0; k < take; ++k) {
    // Reads from the tail, so k = 0 is the newest: with ids [a, b, c] and limit 2, the result is c
    // then b.
    auto found = txs_.find(ids[ids.size() - 1 - k]);
    if (found != txs_.end()) refs.push_back(found->second.ref);
  }
  return {std::move(refs), static_cast<int64_t>(ids.size())};
}

}  // namespace zelk::explorer
