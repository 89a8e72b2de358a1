// The ledger: one account per address and one record per on-chain contract, with checked money
// arithmetic, cheap copy-on-write copies and an undo journal for trial runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "zelkscript/compile.h"
#include "zelkvm/vm.h"

namespace zelk::base {
class JsonWriter;
}

namespace zelk::core {

struct Block;
struct Transaction;

struct Account {
  uint64_t balance = 0;
  uint64_t nonce = 0;  // transactions of this address applied so far

  bool operator==(const Account&) const = default;
};

// An on-chain contract as the ledger keeps it, stored under its contract ID.
struct ContractRecord {
  // Fixed at deploy and never changed, so every copy of the record shares it.
  std::shared_ptr<const zelkscript::CompiledContract> compiled;
  zelkvm::State vm;  // status, the balance the contract holds, approvals, executed, params
  std::map<std::string, bool> oracle_fired;  // references an accepted "oracle" op has fired
  int64_t funded_at = 0;  // block time of the first successful "fund"; 0 until then

  bool operator==(const ContractRecord& o) const {
    bool same_compiled = compiled == o.compiled || (compiled && o.compiled && *compiled == *o.compiled);
    return same_compiled && vm == o.vm && oracle_fired == o.oracle_fired &&
           funded_at == o.funded_at;
  }
};

// {"balance":…,"nonce":…}
void WriteJson(base::JsonWriter& w, const Account& a);
// {"compiled":…,"vm":…,"oracleFired":{…},"fundedAt":…}, the last two left out when empty or 0.
void WriteJson(base::JsonWriter& w, const ContractRecord& r);

// A copy whose VM maps and oracle flags are its own; the compiled contract stays shared.
ContractRecord cloneContractRecord(const ContractRecord& r);

// a + b, or nothing when the sum wraps around 2^64 or exceeds the maximum supply.
std::optional<uint64_t> addMoney(uint64_t a, uint64_t b);
// a + b, saturating at 2^64 - 1.
uint64_t addCapped(uint64_t a, uint64_t b);

namespace detail {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A map from text keys, split into shards that copies share until one of them writes: a copy
// costs one pointer per shard, and a write copies only the shard it lands in, and only while
// another copy still shares it.
template <class V>
class CowMap {
 public:
  using Shard = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
  static constexpr size_t kShards = 1024;

  CowMap() : shards_(kShards) {}

  size_t size() const { return size_; }

  const V* find(std::string_view key) const {
    const auto& shard = shards_[index(key)];
    if (!shard) return nullptr;
    auto it = shard->find(key);
    return it == shard->end() ? nullptr : &it->second;
  }

  // The entry for key, created from V{} when missing. The reference stays valid until the
  // map is copied or the entry erased.
  V& getOrCreate(std::string_view key) {
    Shard& shard = own(index(key));
    auto it = shard.find(key);
    if (it != shard.end()) return it->second;
    ++size_;
    return shard.emplace(std::string(key), V{}).first->second;
  }

  void erase(std::string_view key) {
    size_t i = index(key);
    if (!shards_[i] || shards_[i]->find(key) == shards_[i]->end()) return;
    Shard& shard = own(i);
    shard.erase(shard.find(key));
    --size_;
  }

  template <class F>
  void forEach(F&& f) const {
    for (const auto& shard : shards_) {
      if (!shard) continue;
      for (const auto& [key, value] : *shard) f(key, value);
    }
  }

 private:
  static size_t index(std::string_view key) { return TextHash{}(key) % kShards; }

  // The shard, made private to this map first if another copy shares it.
  Shard& own(size_t i) {
    std::shared_ptr<Shard>& shard = shards_[i];
    if (!shard) {
      shard = std::make_shared<Shard>();
    } else if (shard.use_count() != 1) {
      shard = std::make_shared<Shard>(*shard);
    } else {
      // The last other owner may have just let go on another thread: order its reads of the
      // shard before our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *shard;
  }

  std::vector<std::shared_ptr<Shard>> shards_;
  size_t size_ = 0;
};

}  // namespace detail

// The ledger state. Copies are cheap and independent: they share storage copy-on-write.
// Nothing is ever removed from either map outside an undo.
class State {
 public:
  State() = default;
  // A copy shares storage with its source until either writes; it never inherits a journal.
  State(const State& o) : accounts_(o.accounts_), contracts_(o.contracts_) {}
  State& operator=(const State& o) {
    if (this != &o) {
      accounts_ = o.accounts_;
      contracts_ = o.contracts_;
      undo_.clear();
      depth_ = 0;
    }
    return *this;
  }
  State(State&&) = default;
  State& operator=(State&&) = default;

  // The address's account, zeros when it has none (none is created).
  Account Get(std::string_view address) const;
  // A copy of every account.
  std::map<std::string, Account> Snapshot() const;
  // A copy of the contract's record, or nothing.
  std::optional<ContractRecord> Contract(std::string_view contract_id) const;
  // An independent copy (cheap, see above).
  State Clone() const { return *this; }
  size_t AccountCount() const { return accounts_.size(); }
  size_t ContractCount() const { return contracts_.size(); }

  // Ledger internals. Each write goes through these so that an open journal can undo it.
  // The address's account, created with zeros when missing.
  Account& account(std::string_view address);
  const ContractRecord* findContract(std::string_view contract_id) const;
  // The stored record for writing; it must exist.
  ContractRecord& mutableContract(std::string_view contract_id);
  // Stores a new record under its compiled contract ID.
  void putContract(ContractRecord record);

  // Undo journal: between beginUndo and the matching rollback or commitUndo every write is
  // recorded; rollback restores the state as it was at beginUndo, commitUndo keeps the writes.
  // Journals nest: the mark that beginUndo returns names the level to close.
  size_t beginUndo();
  void rollback(size_t mark);
  void commitUndo(size_t mark);

 private:
  struct UndoEntry {
    std::string key;
    bool contract = false;
    std::optional<Account> account;           // prior account, or none if it was missing
    std::optional<ContractRecord> record;     // prior record, or none if it was missing
  };

  detail::CowMap<Account> accounts_;
  detail::CowMap<ContractRecord> contracts_;
  void record(std::string_view key, bool contract);

  std::vector<UndoEntry> undo_;
  int depth_ = 0;  // open journal levels
};

inline State NewState() { return State(); }

// Applies a block's transactions (the coinbase first and last: it is credited after the
// others) to state and returns the total fees. On error the state is unchanged. `verified`
// says that Transaction::Verify has already passed for every transaction of the block.
base::Result<uint64_t> applyBlock(State& state, const Block& block, bool verified = false);

// Applies one transaction at the given block time and returns its fee. Changes the state in
// place, also partly on error: run it on a copy or inside an undo journal. `verified` says
// that Transaction::Verify has already passed for it.
base::Result<uint64_t> applyTx(State& state, const Transaction& tx, int64_t block_time,
                               bool verified = false);

}  // namespace zelk::core
