/*
 * Implements the ledger's checked money sums, its JSON output, its reads and journaled writes, and
 * the applying of transactions and blocks. applyBlock opens a journal, and applyBlockJournaled
 * runs each non-coinbase transaction through applyTx and adds up its fee. It then checks and
 * credits the coinbase, and the result decides between commit and rollback. Every write goes
 * through account, mutableContract or putContract, which record the prior value first.
 */
#include "core/state.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/json_writer.h"
#include "core/block.h"
#include "core/contract.h"
#include "core/reward.h"
#include "core/transaction.h"
#include "wallet/keys.h"

namespace zelk::core {

using base::Fail;
using base::Result;

void WriteJson(base::JsonWriter& w, const Account& a) {
  w.BeginObject();
  w.Key("balance").Uint(a.balance);
  w.Key("nonce").Uint(a.nonce);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ContractRecord& r) {
  w.BeginObject();
  w.Key("compiled");
  // A record without a compiled contract still writes an empty one, so the "compiled" key always
  // has a value.
  if (r.compiled) {
    zelkscript::WriteJson(w, *r.compiled);
  } else {
    zelkscript::WriteJson(w, zelkscript::CompiledContract{});
  }
  w.Key("vm");
  zelkvm::WriteJson(w, r.vm);
  // std::map walks the references in sorted order, so equal records give the same text.
  if (!r.oracle_fired.empty()) {
    w.Key("oracleFired").BeginObject();
    for (const auto& [ref, fired] : r.oracle_fired) w.Key(ref).Bool(fired);
    w.EndObject();
  }
  if (r.funded_at != 0) w.Key("fundedAt").Int(r.funded_at);
  w.EndObject();
}

ContractRecord cloneContractRecord(const ContractRecord& r) {
  // The maps are values, so a copy owns its own; the compiled contract is shared on purpose.
  return r;
}

// Example: a = MaxSupply() - 1 and b = 2 do not wrap but exceed the supply, so nothing is
// returned.
std::optional<uint64_t> addMoney(uint64_t a, uint64_t b) {
  if (b > std::numeric_limits<uint64_t>::max() - a) return std::nullopt;
  uint64_t sum = a + b;
  if (sum > MaxSupply()) return std::nullopt;
  return sum;
}

uint64_t addCapped(uint64_t a, uint64_t b) {
  if (b > std::numeric_limits<uint64_t>::max() - a) return std::numeric_limits<uint64_t>::max();
  return a + b;
}

Account State::Get(std::string_view address) const {
  const Account* a = accounts_.find(address);
  return a ? *a : Account{};
}

std::map<std::string, Account> State::Snapshot() const {
  std::map<std::string, Account> out;
  accounts_.forEach([&](const std::string& key, const Account& a) { out.emplace(key, a); });
  return out;
}

std::optional<ContractRecord> State::Contract(std::string_view contract_id) const {
  const ContractRecord* r = contracts_.find(contract_id);
  if (!r) return std::nullopt;
  return cloneContractRecord(*r);
}

// Only an open journal records. Each write pushes the key's prior value, even for a key written
// before. Rollback undoes the newest first, so the earliest entry, the value at beginUndo, is
// restored last.
void State::record(std::string_view key, bool contract) {
  if (depth_ == 0) return;
  UndoEntry e;
  e.key = std::string(key);
  e.contract = contract;
  if (contract) {
    if (const ContractRecord* r = contracts_.find(key)) e.record = *r;
  } else {
    if (const Account* a = accounts_.find(key)) e.account = *a;
  }
  undo_.push_back(std::move(e));
}

// Because the record comes before getOrCreate, an account that this call creates is recorded as
// missing, and a rollback erases it.
Account& State::account(std::string_view address) {
  record(address, false);
  return accounts_.getOrCreate(address);
}

const ContractRecord* State::findContract(std::string_view contract_id) const {
  return contracts_.find(contract_id);
}

ContractRecord& State::mutableContract(std::string_view contract_id) {
  record(contract_id, true);
  return contracts_.getOrCreate(contract_id);
}

void State::putContract(ContractRecord record_in) {
  std::string id = record_in.compiled ? record_in.compiled->contract_id : std::string();
  record(id, true);
  contracts_.getOrCreate(id) = std::move(record_in);
}

// The mark is the journal's length now; rollback pops entries back down to it.
size_t State::beginUndo() {
  ++depth_;
  return undo_.size();
}

// Example: a balance of 10 at the mark, written to 7 and then to 3, leaves entries 10 and 7;
// popping restores 7, then 10.
void State::rollback(size_t mark) {
  while (undo_.size() > mark) {
    UndoEntry& e = undo_.back();
    if (e.contract) {
      if (e.record) {
        contracts_.getOrCreate(e.key) = std::move(*e.record);
      } else {
        contracts_.erase(e.key);
      }
    } else {
      if (e.account) {
        accounts_.getOrCreate(e.key) = *e.account;
      } else {
        accounts_.erase(e.key);
      }
    }
    undo_.pop_back();
  }
  // Only closing the outermost level clears the journal; the depth check keeps an unmatched close
  // from going below zero.
  if (depth_ > 0 && --depth_ == 0) undo_.clear();
}

// An inner level's entries stay in the journal, so an enclosing rollback still undoes its writes.
void State::commitUndo(size_t /*mark*/) {
  if (depth_ > 0 && --depth_ == 0) undo_.clear();
}

Result<uint64_t> applyTx(State& state, const Transaction& tx, int64_t block_time, bool verified) {
  if (!verified) {
    if (auto ok = tx.Verify(); !ok) return Fail(ok.error());
  }
  if (tx.op) return applyContractOp(state, tx, block_time);

  // Contract operations left above, before these checks. Sending to oneself debits amount plus fee
  // and credits the amount back to the same account: balance 100, amount 30 and fee 2 end at 98.
  Account& sender = state.account(tx.from);
  if (tx.nonce != sender.nonce) {
    return Fail(fmt::format("core: bad nonce for {}: have {}, tx {}", tx.from, sender.nonce,
                            tx.nonce));
  }
  // Verify has bounded the sum by the maximum supply.
  uint64_t total = tx.amount + tx.fee;
  if (total > sender.balance) return Fail(fmt::format("core: insufficient funds for {}", tx.from));
  sender.balance -= total;
  sender.nonce += 1;

  Account& recipient = state.account(tx.to);
  std::optional<uint64_t> credited = addMoney(recipient.balance, tx.amount);
  if (!credited) return Fail("core: recipient balance overflows");
  recipient.balance = *credited;
  return tx.fee;
}

namespace {

Result<uint64_t> applyBlockJournaled(State& state, const Block& block, bool verified) {
  const std::vector<Transaction>& txs = block.transactions;
  uint64_t fees = 0;
  // Index 0 is the coinbase, credited only after every other transaction; a coinbase anywhere else
  // fails the block.
  for (size_t i = 1; i < txs.size(); ++i) {
    const Transaction& tx = txs[i];
    if (tx.IsCoinbase()) return Fail("core: coinbase must be the first transaction");
    Result<uint64_t> fee = applyTx(state, tx, block.header.timestamp, verified);
    if (!fee) return Fail(fee.error());
    std::optional<uint64_t> sum = addMoney(fees, *fee);
    if (!sum) return Fail("core: total fees overflow");
    fees = *sum;
  }

  const Transaction& coinbase = txs.front();
  if (coinbase.amount > MaxSupply()) return Fail("core: coinbase amount exceeds maximum supply");
  // Example: at height 2,100,000 (era 1) the reward is 2,500,000,000, so with 10 in fees the
  // coinbase may claim at most 2,500,000,010; less is accepted.
  uint64_t allowed = addCapped(BlockReward(block.header.height), fees);
  if (coinbase.amount > allowed) {
    return Fail(
        fmt::format("core: coinbase reward {} exceeds allowed {}", coinbase.amount, allowed));
  }
  // A zero-amount coinbase credits nothing, so its recipient is not validated.
  if (coinbase.amount > 0) {
    if (!wallet::ValidateAddress(coinbase.to)) return Fail("core: invalid coinbase recipient");
    Account& miner = state.account(coinbase.to);
    std::optional<uint64_t> credited = addMoney(miner.balance, coinbase.amount);
    if (!credited) return Fail("core: coinbase balance overflows");
    miner.balance = *credited;
  }
  return fees;
}

}  // namespace

Result<uint64_t> applyBlock(State& state, const Block& block, bool verified) {
  if (block.transactions.empty() || !block.transactions.front().IsCoinbase()) {
    return Fail("core: first transaction must be coinbase");
  }
  // The block works on the state itself under a journal: a failure anywhere rolls every write
  // back, which is what working on a copy and committing at the end would give, without the copy.
  size_t mark = state.beginUndo();
  Result<uint64_t> fees = applyBlockJournaled(state, block, verified);
  if (fees) {
    state.commitUndo(mark);
  } else {
    state.rollback(mark);
  }
  return fees;
}

}  // namespace zelk::core
