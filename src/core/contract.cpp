/*
 * Applies contract transactions to a ledger State. applyContractOp checks the sender's nonce and
 * dispatches on the op kind to the fund, deploy, oracle or call handler. Each handler checks that
 * the contract exists and that the sender can pay, runs the VM through runContract, and only then
 * takes the fee (and, for fund, the amount) with charge. runContract builds the VM context with
 * buildContext, which asks lightReady about each light-time reference, runs the VM under
 * contractLimits, and credits payouts only after all of them pass. Changes made before a failure,
 * such as a set oracle flag, stay in the state.
 */
#include "core/contract.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>

#include "base/quote.h"
#include "core/reward.h"
#include "core/transaction.h"
#include "interplanetary/lighttime.h"
#include "wallet/keys.h"
#include "zelkscript/compile.h"

namespace zelk::core {

using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr uint64_t kChainGasLimit = 2'000'000;
constexpr int64_t kChainMaxSplitRecipients = 128;

std::string insufficientFunds(std::string_view address) {
  return fmt::format("core: insufficient funds for {}", address);
}

// Takes the fee (and for "fund" the amount) from the sender once the operation has succeeded.
void charge(State& state, std::string_view sender, uint64_t total) {
  // Every caller has already checked the total against the balance, and runContract only ever adds
  // to balances, so this cannot go below zero.
  Account& account = state.account(sender);
  account.balance -= total;
  // Uses up the nonce that applyContractOp required to match exactly, so the next operation from
  // this sender needs the following nonce.
  account.nonce += 1;
}

Result<uint64_t> applyFund(State& state, const Transaction& tx, int64_t block_time) {
  const ContractOp& op = *tx.op;
  // Also takes tx.amount, unlike the other kinds; the VM sees it as the call amount.
  if (!state.findContract(op.contract_id)) return Fail("core: unknown contract");
  uint64_t total = tx.amount + tx.fee;  // bounded by the maximum supply in Verify
  if (total > state.Get(tx.from).balance) return Fail(insufficientFunds(tx.from));
  ContractRecord& record = state.mutableContract(op.contract_id);
  if (auto ok = runContract(state, record, zelkvm::kCallFund, tx.from, tx.amount, block_time);
      !ok) {
    return Fail(ok.error());
  }
  // Only the first funding sets funded_at. buildContext has already run for this call, so on the
  // first funding every light-time reference still reads as not ready.
  if (record.funded_at == 0) record.funded_at = block_time;
  charge(state, tx.from, total);
  return tx.fee;
}

// A deploy costs only the fee, so tx.amount is not checked or taken.
Result<uint64_t> applyDeploy(State& state, const Transaction& tx) {
  if (tx.fee > state.Get(tx.from).balance) return Fail(insufficientFunds(tx.from));
  // The contract id comes from the compile result, so a spec that compiles to an id already stored
  // is refused below.
  Result<zelkscript::CompiledContract> compiled = zelkscript::Compile(*tx.op->spec);
  if (!compiled) return base::Wrap("core: contract compile", compiled.error());
  const auto& clauses = compiled->bytecode.clauses;
  if (!clauses || clauses->empty()) return Fail("core: contract has no clauses");
  if (state.findContract(compiled->contract_id)) return Fail("core: contract already deployed");
  // Every check has passed before this charge, so a refused deploy leaves the state untouched.
  charge(state, tx.from, tx.fee);
  ContractRecord record;
  record.compiled = std::make_shared<const zelkscript::CompiledContract>(std::move(*compiled));
  // A new record starts from the fresh VM state of its compiled contract and is not yet funded.
  record.vm = zelkvm::NewState(*record.compiled);
  state.putContract(std::move(record));
  return tx.fee;
}

// The oracle for a ref is the address held in the VM parameter of that name. A missing parameter
// yields an empty string, and the value must pass ValidateAddress before the signer is compared
// with it.
Result<uint64_t> applyOracle(State& state, const Transaction& tx, int64_t block_time) {
  const ContractOp& op = *tx.op;
  const ContractRecord* existing = state.findContract(op.contract_id);
  if (!existing) return Fail("core: unknown contract");
  auto param = existing->vm.params.find(op.ref);
  std::string authority = param == existing->vm.params.end() ? std::string() : param->second;
  if (!wallet::ValidateAddress(authority)) {
    return Fail(
        fmt::format("core: contract has no oracle authority for ref {}", base::GoQuote(op.ref)));
  }
  if (tx.from != authority) return Fail("core: oracle op not signed by the authorized oracle");
  if (tx.fee > state.Get(tx.from).balance) return Fail(insufficientFunds(tx.from));
  ContractRecord& record = state.mutableContract(op.contract_id);
  // Set before the run so that the VM context built from the record sees this ref as fired. The
  // flag stays set if the run then fails.
  record.oracle_fired[op.ref] = true;
  if (auto ok = runContract(state, record, zelkvm::kCallOracle, tx.from, 0, block_time); !ok) {
    return Fail(ok.error());
  }
  charge(state, tx.from, tx.fee);
  return tx.fee;
}

// Handles both approve and invoke, which differ only in the VM call kind; the call carries no
// amount.
Result<uint64_t> applyCall(State& state, const Transaction& tx, std::string_view kind,
                           int64_t block_time) {
  const ContractOp& op = *tx.op;
  if (!state.findContract(op.contract_id)) return Fail("core: unknown contract");
  if (tx.fee > state.Get(tx.from).balance) return Fail(insufficientFunds(tx.from));
  ContractRecord& record = state.mutableContract(op.contract_id);
  if (auto ok = runContract(state, record, kind, tx.from, 0, block_time); !ok) {
    return Fail(ok.error());
  }
  charge(state, tx.from, tx.fee);
  return tx.fee;
}

}  // namespace

zelkvm::Limits contractLimits() {
  return zelkvm::Limits{kChainGasLimit, kChainMaxSplitRecipients, MaxSupply()};
}

Result<uint64_t> applyContractOp(State& state, const Transaction& tx, int64_t block_time) {
  // The nonce must equal the account's current nonce exactly: a reused or a skipped nonce is
  // refused before any handler runs.
  uint64_t have = state.account(tx.from).nonce;
  if (tx.nonce != have) {
    return Fail(fmt::format("core: bad nonce for {}: have {}, tx {}", tx.from, have, tx.nonce));
  }
  const std::string& kind = tx.op->kind;
  if (kind == "fund") return applyFund(state, tx, block_time);
  if (kind == "deploy") return applyDeploy(state, tx);
  if (kind == "oracle") return applyOracle(state, tx, block_time);
  if (kind == "approve") return applyCall(state, tx, zelkvm::kCallApprove, block_time);
  if (kind == "invoke") return applyCall(state, tx, zelkvm::kCallInvoke, block_time);
  // Verify refuses every other kind before this point.
  return Fail(fmt::format("core: unknown contract op {}", base::GoQuote(kind)));
}

Status runContract(State& state, ContractRecord& record, std::string_view kind,
                   std::string_view actor, uint64_t amount, int64_t block_time) {
  zelkvm::Context ctx = buildContext(record, block_time);
  zelkvm::Call call{std::string(kind), std::string(actor), amount};
  // The new VM state comes back in run->state and is stored in the record only after every credit
  // has passed.
  base::Result<zelkvm::Result> run =
      zelkvm::Apply(*record.compiled, record.vm, call, ctx, contractLimits());
  if (!run) return base::Wrap("core: contract execution", run.error());

  // Check every credit before making any, so that a failure leaves the accounts untouched.
  std::map<std::string, uint64_t> credits;
  for (const zelkvm::Effect& e : run->effects) {
    // Effects that carry no amount or name no recipient move nothing.
    if (e.amount == 0 || e.to.empty()) continue;
    auto it = credits.find(e.to);
    // Several effects to the same address add up: with a balance of 10 and effects of 5 and 7, the
    // entry becomes 15 and then 22, and each step is checked by addMoney.
    uint64_t base_balance = it == credits.end() ? state.Get(e.to).balance : it->second;
    std::optional<uint64_t> next = addMoney(base_balance, e.amount);
    if (!next) return Fail("core: contract effect overflows recipient balance");
    credits[e.to] = *next;
  }
  // Accounts are written only now, after every sum has been checked.
  for (const auto& [to, balance] : credits) state.account(to).balance = balance;
  record.vm = std::move(run->state);
  return {};
}

zelkvm::Context buildContext(const ContractRecord& record, int64_t block_time) {
  zelkvm::Context ctx;
  ctx.now = block_time;
  ctx.oracle_fired = record.oracle_fired;
  const auto& clauses = record.compiled->bytecode.clauses;
  // A contract without clauses gets only the time and the oracle flags.
  if (!clauses) return ctx;
  for (const zelkscript::Clause& clause : *clauses) {
    // A ref that is named by both a trigger and a condition is computed twice and gets the same
    // value both times.
    if (clause.trigger.type == "on_light_time" && !clause.trigger.ref.empty()) {
      ctx.light_ready[clause.trigger.ref] = lightReady(record, clause.trigger.ref, block_time);
    }
    if (!clause.conditions) continue;
    for (const zelkscript::Condition& cond : *clause.conditions) {
      if (cond.type == "light_time_elapsed" && !cond.ref.empty()) {
        ctx.light_ready[cond.ref] = lightReady(record, cond.ref, block_time);
      }
    }
  }
  return ctx;
}

bool lightReady(const ContractRecord& record, std::string_view ref, int64_t block_time) {
  // A funded_at of 0 means the contract has never been funded, so no time has started counting.
  if (record.funded_at == 0) return false;
  std::string body(ref);
  // A ref that names a non-empty VM parameter stands for the body in that parameter's value;
  // otherwise the ref itself is the body's name.
  if (auto it = record.vm.params.find(body); it != record.vm.params.end() && !it->second.empty()) {
    body = it->second;
  }
  // The same round trip as interplanetary::Compute gives (twice the one-way time), without
  // the sampling of the coming months that the chain has no use for.
  base::Result<double> km = interplanetary::DistanceKM("earth", body, {block_time, 0});
  // If the distance cannot be computed, for example for an unknown body, the reference is not
  // ready.
  if (!km) return false;
  double one_way = *km / interplanetary::kSpeedOfLightKMPerSecond;
  // Rounded down to whole seconds: a one-way time of 500.4 s gives a round trip of trunc(1000.8) =
  // 1000.
  double round_trip = std::trunc(one_way + one_way);
  // NaN fails the first test. The second test keeps the cast below the largest int64, which is
  // about 9.22e18.
  if (!(round_trip >= 0) || round_trip >= 9.0e18) return false;
  // funded_at plus a round trip close to 9e18 could exceed int64, so the sum and the comparison
  // are done in 128 bits.
  __int128 ready_at = static_cast<__int128>(record.funded_at) + static_cast<int64_t>(round_trip);
  return static_cast<__int128>(block_time) >= ready_at;
}

}  // namespace zelk::core
