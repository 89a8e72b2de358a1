/*
 * Keeps pending transactions by id in txs_ and, for each sender, by nonce in a Sender record whose
 * base is the account nonce the pool last saw. An entry sits in executable_ when its nonce
 * continues the unbroken run from base, and otherwise in waiting_ and by_since_. walkable_ holds
 * the executable entries whose fees never rise along the run, and SelectExecutable hands those
 * out. Add reads the ledger outside the lock, then under mu_ expires old waiting entries, applies
 * the replacement and room rules, and lets refreshLocked file the sender's entries again. Prune
 * removes mined ids, resets each base from the chain and drops what balances no longer cover. Each
 * add or removal bumps version_.
 */
#include "core/mempool.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/logger.h"

namespace zelk::core {

using base::Fail;
using base::Status;

namespace {

// Dropping costs a sender nothing, and they can pool their transactions again after each
// block: the log names this many of a tip's drops and counts the rest.
constexpr size_t kMaxDropLogLines = 100;

}  // namespace

// The old fee plus a tenth rounded up, and at least 1 more, capped at UINT64_MAX: a fee of 25
// needs 28, a fee of 10 needs 11, and a fee of 0 needs 1.
uint64_t ReplacementFee(uint64_t fee) {
  const uint64_t tenth = fee / 10 + (fee % 10 != 0);
  const uint64_t step = std::max<uint64_t>(tenth, 1);
  uint64_t out;
  return __builtin_add_overflow(fee, step, &out) ? UINT64_MAX : out;
}

// Highest fee first, then lowest nonce, then oldest arrival; eviction reads it from the back,
// starting at the cheapest entry.
bool Mempool::ExecutableOrder::operator()(const Entry* a, const Entry* b) const {
  if (a->tx->fee != b->tx->fee) return a->tx->fee > b->tx->fee;
  if (a->tx->nonce != b->tx->nonce) return a->tx->nonce < b->tx->nonce;
  return a->seq < b->seq;
}

// Cheapest first, and among equal fees the newest first: eviction walks it from the front.
bool Mempool::WaitingOrder::operator()(const Entry* a, const Entry* b) const {
  if (a->tx->fee != b->tx->fee) return a->tx->fee < b->tx->fee;
  return a->seq > b->seq;
}

// Longest-waiting first, so expireLocked only ever looks at the front.
bool Mempool::SinceOrder::operator()(const Entry* a, const Entry* b) const {
  if (a->since != b->since) return a->since < b->since;
  return a->seq < b->seq;
}

// A null clock falls back to the wall clock in seconds.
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
  // The ledger check is made without the pool's lock, and the base is checked again under the lock
  // below.
  if (account.nonce > tx->nonce) return Fail("core: transaction nonce already used");
  // Cannot wrap: the nonce was just shown to be at least the account nonce.
  if (tx->nonce - account.nonce > kMempoolMaxNonceAhead) {
    return Fail(fmt::format("core: transaction nonce {} is more than {} ahead of account nonce {}",
                            tx->nonce, kMempoolMaxNonceAhead, account.nonce));
  }
  // Verify has bounded amount + fee by the maximum supply.
  if (account.balance < tx->amount + tx->fee) return Fail("core: insufficient funds");
  const int64_t now = clock_();
  // Only an operation at the sender's next nonce can be tried against the ledger; a later one
  // depends on earlier transactions that have not been applied yet.
  if (tx->op && tx->nonce == account.nonce) {
    if (Status ok = chain.CanApply(*tx, now); !ok) return ok;
  }
  std::string id = tx->ID();
  size_t bytes = ToJson(*tx).size();

  base::WriteGuard guard(mu_);
  // Expiry runs first, so a waiting copy past its time limit is already gone when the duplicate
  // check runs.
  expireLocked(now);
  if (txs_.contains(id)) return Fail("core: transaction already in mempool");
  // May raise the sender's base to the account nonce just read, and then refiles the sender's
  // entries.
  Sender& sender = senderLocked(tx->from, account.nonce, now);
  // A block accepted since the ledger was read may have moved the sender on.
  if (tx->nonce < sender.base) {
    forgetIfEmptyLocked(&sender);
    return Fail("core: transaction nonce already used");
  }
  // run_end is the first missing nonce after base. With base 5 and nonces 5, 6 and 8 pooled,
  // run_end is 7: a newcomer with nonce 7 is executable and one with nonce 9 waits.
  uint64_t run_end = sender.base;
  while (sender.by_nonce.contains(run_end)) ++run_end;
  const bool executable = tx->nonce <= run_end;
  Entry* replaced = nullptr;
  // The same nonce from the same sender counts as a replacement, and it has to outbid the pooled
  // entry by ReplacementFee.
  if (auto same = sender.by_nonce.find(tx->nonce); same != sender.by_nonce.end()) {
    replaced = same->second;
    const uint64_t need = ReplacementFee(replaced->tx->fee);
    if (tx->fee < need) {
      return Fail(fmt::format(
          "core: transaction with nonce {} of this sender is already pooled; a replacement "
          "pays a fee of at least {}",
          tx->nonce, need));
    }
  } else if (!executable && waiting_.size() >= limits_.max_transactions / kMempoolWaitingShareDivisor) {
    // A new waiting transaction is refused once waiting_ holds its share of max_transactions; the
    // Sender record, which may have been created just for it, is removed if it is empty.
    forgetIfEmptyLocked(&sender);
    return Fail(fmt::format(
        "mempool: no room for waiting transactions: nonce {} waits for nonce {} of its sender",
        tx->nonce, run_end));
  }
  // Only plans the evictions; nothing changes if the pool has no room.
  std::optional<std::vector<Entry*>> victims = planRoomLocked(*tx, bytes, executable, replaced);
  if (!victims) {
    forgetIfEmptyLocked(&sender);
    return Fail("mempool: full");
  }
  // Victims may take the sender's record with them: it is looked up again.
  const std::string from = tx->from;
  // A replacement waits on from when the one it replaces began to wait: paying a little more
  // now and then must not keep a transaction that can never be mined in the pool for ever.
  const int64_t since = replaced && !replaced->executable ? replaced->since : now;
  // Erasing a victim refiles its sender and may drop that sender's record, which is why the sender
  // is looked up again below.
  for (Entry* victim : *victims) eraseLocked(victim, now);
  // The replaced entry is unlinked without a refresh, because the newcomer takes over its nonce
  // straight away.
  if (replaced) unlinkLocked(replaced);
  Sender& s = senderLocked(from, account.nonce, now);
  // Placed in the map first so that e.id can point at the key the map stores.
  auto it = txs_.emplace(std::move(id), Entry{}).first;
  Entry& e = it->second;
  e = Entry{.tx = std::move(tx), .id = &it->first, .sender = &s, .bytes = bytes, .seq = seq_++,
            .since = since};
  s.by_nonce[e.tx->nonce] = &e;
  bytes_ += bytes;
  // Filed where it belongs now; the refresh then only moves what the newcomer changes.
  e.executable = executable;
  if (executable) {
    executable_.insert(&e);
  } else {
    waiting_.insert(&e);
    by_since_.insert(&e);
  }
  // Refreshes the whole sender: filling a gap can make the later waiting nonces executable.
  refreshLocked(s, now);
  ++version_;
  return {};
}

std::optional<std::vector<Mempool::Entry*>> Mempool::planRoomLocked(const Transaction& tx,
                                                                     size_t bytes, bool executable,
                                                                     const Entry* replaced) const {
  // Count and size as they would be after admission: a replacement adds no entry and frees its own
  // bytes.
  size_t count = txs_.size() + (replaced ? 0 : 1);
  size_t used = bytes_ + bytes - (replaced ? replaced->bytes : 0);
  std::vector<Entry*> victims;
  auto fits = [&] { return count <= limits_.max_transactions && used <= limits_.max_bytes; };
  auto take = [&](Entry* e) {
    victims.push_back(e);
    --count;
    used -= e->bytes;
  };
  // Dropping an earlier nonce of an executable newcomer's own sender would leave it waiting.
  auto spared = [&](const Entry* e) {
    // The entry being replaced is already counted out above.
    return e == replaced || (executable && e->tx->from == tx.from && e->tx->nonce < tx.nonce);
  };
  // An executable newcomer evicts waiting entries whatever their fee; a waiting newcomer stops at
  // the first one that pays at least as much as it does.
  for (auto it = waiting_.begin(); !fits() && it != waiting_.end(); ++it) {
    // A waiting newcomer only takes the place of waiting ones that pay less.
    if (!executable && (*it)->tx->fee >= tx.fee) break;
    if (!spared(*it)) take(*it);
  }
  if (executable) {
    // Executable entries go from the cheapest up, but only while they pay strictly less than the
    // newcomer.
    for (auto it = executable_.rbegin(); !fits() && it != executable_.rend(); ++it) {
      if ((*it)->tx->fee >= tx.fee) break;
      if (!spared(*it)) take(*it);
    }
  }
  if (!fits()) return std::nullopt;
  return victims;
}

Mempool::Sender& Mempool::senderLocked(const std::string& address, uint64_t account_nonce,
                                       int64_t now) {
  auto [it, inserted] = senders_.try_emplace(address);
  Sender& s = it->second;
  if (inserted) {
    // Points at the map's own key, which forgetIfEmptyLocked later uses to erase the record.
    s.address = &it->first;
    s.base = account_nonce;
  } else if (account_nonce > s.base) {
    s.base = account_nonce;
    refreshLocked(s, now);
  }
  return s;
}

void Mempool::unindexLocked(Entry* e) {
  setWalkableLocked(e, false);
  if (e->executable) {
    executable_.erase(e);
  } else {
    waiting_.erase(e);
    by_since_.erase(e);
  }
}

// An entry that starts to wait gets a fresh since, so its expiry time counts from this moment. Add
// files new entries itself, so this returns early for them.
void Mempool::setStatusLocked(Entry* e, bool executable, int64_t now) {
  if (e->executable == executable) return;
  unindexLocked(e);
  e->executable = executable;
  if (executable) {
    executable_.insert(e);
  } else {
    e->since = now;
    waiting_.insert(e);
    by_since_.insert(e);
  }
}

void Mempool::setWalkableLocked(Entry* e, bool walkable) {
  if (e->walkable == walkable) return;
  e->walkable = walkable;
  if (walkable) {
    walkable_.insert(e);
  } else {
    walkable_.erase(e);
  }
}

void Mempool::refreshLocked(Sender& s, int64_t now) {
  // Nonces below the base have already been used on the chain.
  while (!s.by_nonce.empty() && s.by_nonce.begin()->first < s.base) {
    unlinkLocked(s.by_nonce.begin()->second);
  }
  uint64_t next = s.base;
  bool walkable = true;
  uint64_t last_fee = UINT64_MAX;
  for (auto& [nonce, e] : s.by_nonce) {
    const bool executable = nonce == next;
    if (executable) ++next;
    // Once false, walkable stays false for the rest of the sender's entries. With base 3 and
    // nonces 3, 4 and 5 paying fees of 5, 7 and 4, only nonce 3 is walkable: the fee rises at
    // nonce 4.
    walkable = walkable && executable && e->tx->fee <= last_fee;
    last_fee = e->tx->fee;
    setStatusLocked(e, executable, now);
    setWalkableLocked(e, walkable);
  }
}

// Neither refiles the sender nor removes an empty Sender record; callers do both.
void Mempool::unlinkLocked(Entry* e) {
  unindexLocked(e);
  bytes_ -= e->bytes;
  e->sender->by_nonce.erase(e->tx->nonce);
  txs_.erase(*e->id);
  ++version_;
}

void Mempool::eraseLocked(Entry* e, int64_t now) {
  Sender* s = e->sender;
  const bool executable = e->executable;
  unlinkLocked(e);
  // The sender's later nonces now wait behind the gap.
  if (executable) refreshLocked(*s, now);
  forgetIfEmptyLocked(s);
}

void Mempool::forgetIfEmptyLocked(Sender* s) {
  if (s->by_nonce.empty()) senders_.erase(*s->address);
}

void Mempool::expireLocked(int64_t now) {
  // by_since_ holds only waiting entries, so executable ones never expire.
  while (!by_since_.empty() && now - (*by_since_.begin())->since >= kMempoolMaxWaitSeconds) {
    eraseLocked(*by_since_.begin(), now);
  }
}

// Ids that are not in the pool are ignored.
void Mempool::removeIdsLocked(const std::vector<std::string>& ids, int64_t now) {
  for (const std::string& id : ids) {
    if (auto it = txs_.find(id); it != txs_.end()) eraseLocked(&it->second, now);
  }
}

bool Mempool::Has(std::string_view id) const {
  base::ReadGuard guard(mu_);
  return txs_.contains(std::string(id));
}

// Ignores whether an entry is executable: every entry is copied under the lock and sorted by fee,
// then nonce, after the lock is released. A max of 0 or less returns everything.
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

std::vector<TxPtr> Mempool::SelectExecutable(int64_t max) const {
  base::ReadGuard guard(mu_);
  size_t n = walkable_.size();
  // A max of 0 or less takes every walkable entry, in walkable_'s own order.
  if (max > 0) n = std::min(n, static_cast<size_t>(max));
  std::vector<TxPtr> out;
  out.reserve(n);
  for (auto it = walkable_.begin(); out.size() < n; ++it) out.push_back((*it)->tx);
  return out;
}

void Mempool::Remove(std::span<const Transaction> txs) {
  std::vector<std::string> ids;
  ids.reserve(txs.size());
  // Ids are computed before the lock is taken.
  for (const Transaction& tx : txs) ids.push_back(tx.ID());
  const int64_t now = clock_();
  base::WriteGuard guard(mu_);
  removeIdsLocked(ids, now);
}

void Mempool::Remove(std::span<const TxPtr> txs) {
  std::vector<std::string> ids;
  ids.reserve(txs.size());
  for (const TxPtr& tx : txs) {
    // Null pointers are skipped.
    if (tx) ids.push_back(tx->ID());
  }
  const int64_t now = clock_();
  base::WriteGuard guard(mu_);
  removeIdsLocked(ids, now);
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

Mempool::Listing Mempool::List() const {
  Listing out;
  base::ReadGuard guard(mu_);
  // The version is read under the same lock as the entries, so the two belong together.
  out.version = version_.load();
  out.txs.reserve(txs_.size());
  out.bytes.reserve(txs_.size());
  for (const auto& [id, entry] : txs_) {
    out.txs.push_back(entry.tx);
    out.bytes.push_back(entry.bytes);
  }
  return out;
}

void Mempool::dropUnpaidLocked(Sender& s, uint64_t balance, int64_t now, DropLog& log) {
  uint64_t left = balance;
  std::vector<Entry*> unpaid;
  // Walks the sender's nonces in order, taking each spend from what is left. With a balance of 10
  // and spends of 4, 8 and 3, the first is kept (6 left), the second is dropped and the third is
  // kept (3 left).
  for (const auto& [nonce, e] : s.by_nonce) {
    // Verify has bounded amount + fee by the maximum supply.
    const uint64_t spend = e->tx->amount + e->tx->fee;
    if (spend > left) {
      if (log.lines.size() < kMaxDropLogLines) {
        log.lines.push_back(fmt::format("mempool: dropped transaction {} of {} with nonce {}: it spends {} flux "
                                        "and its sender has {} left for it",
                                        *e->id, *s.address, nonce, spend, left));
      } else {
        ++log.more;
      }
      unpaid.push_back(e);
      continue;
    }
    left -= spend;
    // The walk ends at the first contract operation other than a deploy, and the entries after it
    // are not checked.
    if (e->tx->op && e->tx->op->kind != "deploy") break;
  }
  if (unpaid.empty()) return;
  for (Entry* e : unpaid) unlinkLocked(e);
  // Later nonces now wait behind the gaps the drops have left.
  refreshLocked(s, now);
}

// Works in three steps: it notes the sender addresses under a read lock, reads their accounts from
// the chain without the pool's lock, and then applies the results under the write lock.
void Mempool::Prune(const Block& block, const Blockchain& chain) {
  std::vector<std::string> ids;
  ids.reserve(block.transactions.size());
  for (const Transaction& tx : block.transactions) ids.push_back(tx.ID());

  std::unordered_map<std::string, core::Account> accounts;
  {
    base::ReadGuard guard(mu_);
    for (const auto& [address, sender] : senders_) accounts.emplace(address, core::Account{});
  }
  // Numbers each reading of the chain. A Prune whose reading is older than one already applied
  // still removes ids and sets bases, but drops nothing for low balances.
  const uint64_t reading = ++prune_reads_;
  // The chain is read with the pool's lock released.
  for (auto& [sender, account] : accounts) account = chain.Account(sender);
  const int64_t now = clock_();

  DropLog log;
  {
    base::WriteGuard guard(mu_);
    const bool newest = reading > prune_applied_;
    if (newest) prune_applied_ = reading;
    removeIdsLocked(ids, now);
    for (const auto& [address, account] : accounts) {
      auto it = senders_.find(address);
      // A sender that left the pool while the chain was being read is skipped; one that arrived
      // meanwhile is not updated by this call.
      if (it == senders_.end()) continue;
      // Set, not raised: a reorganisation may have taken the account back.
      it->second.base = account.nonce;
      refreshLocked(it->second, now);
      if (newest) dropUnpaidLocked(it->second, account.balance, now, log);
      forgetIfEmptyLocked(&it->second);
    }
    expireLocked(now);
  }
  // Logging happens after the lock has been released.
  for (const std::string& line : log.lines) base::LogLine("[core] ", line);
  if (log.more > 0) {
    base::LogLine("[core] ", fmt::format("mempool: dropped {} more transactions their senders can no longer pay for",
                                         log.more));
  }
}

}  // namespace zelk::core
