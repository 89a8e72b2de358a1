/*
 * Applies one call to a contract and returns the new state, the fired clause ids, the effects and
 * the gas used. The caller's state is never modified. Apply copies it into a Machine and applies
 * the call's own effect through applyCall. It then walks the clauses in order, skipping executed
 * ones, charging each and running those whose trigger and conditions pass. Any error returns
 * without a state, so a failed run leaves nothing changed. NewState builds the first state from a
 * compiled contract's parameter defaults.
 */
#include "zelkvm/vm.h"

#include <string>
#include <utility>

#include "base/quote.h"
#include "wallet/keys.h"
#include "zelkvm/machine.h"

namespace zelk::zelkvm {
namespace {

Limits withDefaults(Limits limits) {
  // A zero gas limit replaces every limit with its default. With a nonzero gas limit, a zero
  // max_split_recipients is kept as given.
  if (limits.gas_limit == 0) {
    limits = Limits{kDefaultGasLimit, kDefaultMaxSplitRecipients, kDefaultMaxAmount};
  }
  if (limits.max_amount == 0) limits.max_amount = kDefaultMaxAmount;
  return limits;
}

base::Status applyCall(State& s, const Call& call, const Context& ctx, const Limits& limits) {
  if (call.kind == kCallFund) {
    if (call.amount == 0) return base::Fail("zelkvm: fund amount must be positive");
    if (call.amount > UINT64_MAX - s.balance || s.balance + call.amount > limits.max_amount) {
      return base::Fail(std::string(kErrAmountOverflow));
    }
    s.balance += call.amount;
    // Only a deployed contract becomes funded; other statuses are left as they are.
    if (s.status == kStatusDeployed) s.status = kStatusFunded;
    return {};
  }
  if (call.kind == kCallApprove) {
    if (!wallet::ValidateAddress(call.from)) {
      return base::Fail("zelkvm: approval from invalid address");
    }
    // The approval time is the run's current time, replacing any earlier approval from the same
    // address.
    s.approvals[call.from] = ctx.now;
    return {};
  }
  if (call.kind == kCallInvoke || call.kind == kCallOracle) return {};
  return base::Fail("zelkvm: unknown call kind " + base::GoQuote(call.kind));
}

}  // namespace

State NewState(const zelkscript::CompiledContract& contract) {
  State s;
  s.contract_id = contract.contract_id;
  s.address = contract.contract_address;
  s.status = kStatusDeployed;
  if (contract.spec.params) {
    for (const auto& p : *contract.spec.params) s.params[p.key] = p.value;
  }
  return s;
}

base::Result<Result> Apply(const zelkscript::CompiledContract& contract, const State& state,
                           const Call& call, const Context& ctx, Limits limits) {
  if (state.contract_id != contract.contract_id) {
    return base::Fail(std::string(kErrStateMismatch));
  }
  limits = withDefaults(limits);

  if (state.status == kStatusSettled) {
    // The chain debits a funder before the run: accepting the call would destroy the money.
    if (call.kind == kCallFund) return base::Fail("zelkvm: contract already settled");
    // Non-fund calls on a settled contract succeed, with an unchanged state, no effects and zero
    // gas.
    return Result{state, {}, {}, 0};
  }

  // The Machine holds its own copy of the state, and s refers to that copy. The approval applyCall
  // records is therefore visible to the clauses evaluated next.
  Machine m(state, call, ctx, limits);
  State& s = m.state();
  if (auto st = applyCall(s, call, ctx, limits); !st) return std::unexpected(st.error());

  Result out;
  static const std::vector<zelkscript::Clause> kNoClauses;
  const auto& clauses = contract.bytecode.clauses ? *contract.bytecode.clauses : kNoClauses;
  for (const auto& clause : clauses) {
    // Executed clauses are skipped before any gas is charged. Every other clause costs kGasClause
    // even when its trigger does not fire.
    if (auto it = s.executed.find(clause.id); it != s.executed.end() && it->second) continue;
    if (auto st = m.charge(kGasClause); !st) return std::unexpected(st.error());
    if (!m.triggerFires(clause.trigger)) continue;
    auto holds = m.conditionsHold(clause.conditions);
    if (!holds) return std::unexpected(holds.error());
    if (!*holds) continue;
    if (auto st = m.runActions(clause, out.effects); !st) return std::unexpected(st.error());
    s.executed[clause.id] = true;
    out.fired.push_back(clause.id);
    // Emptying a funded contract settles it and stops the walk, so later clauses are not charged
    // or evaluated in this call.
    if (s.balance == 0 && s.status == kStatusFunded) {
      s.status = kStatusSettled;
      break;
    }
  }

  // Settles when every clause has executed, whether in this call or earlier. A contract with no
  // clauses keeps its status.
  if (!clauses.empty()) {
    bool all = true;
    for (const auto& clause : clauses) {
      auto it = s.executed.find(clause.id);
      if (it == s.executed.end() || !it->second) {
        all = false;
        break;
      }
    }
    if (all) s.status = kStatusSettled;
  }

  out.gas_used = m.gasUsed();
  out.state = std::move(s);
  return out;
}

}  // namespace zelk::zelkvm
