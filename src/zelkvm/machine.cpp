/*
 * Runs one contract call over a working copy of its state. The caller builds the Machine and asks
 * triggerFires whether a clause applies. It then asks conditionsHold whether the clause may run,
 * and runActions debits the balance and appends effects. Every clause, condition, action and split
 * share goes through charge against one gas counter. All reads of parameters go through the shared
 * ParamCache, so repeated references to one value are resolved once per call.
 */
#include "zelkvm/machine.h"

#include <string>

#include "base/quote.h"
#include "base/text.h"
#include "zelkvm/resolve.h"

namespace zelk::zelkvm {
namespace {

// An absent key and a key mapped to false both read as not set.
bool flagSet(const std::map<std::string, bool>& flags, const std::string& ref) {
  auto it = flags.find(ref);
  return it != flags.end() && it->second;
}

std::unexpected<base::Error> fail(std::string_view message) {
  return base::Fail(std::string(message));
}

}  // namespace

// With a limit of 100, gas_ at 90 and a charge of 20, the test compares 90 against 100 - 20 = 80
// and fails. Nothing is added, so the counter stays at 90.
base::Status Machine::charge(uint64_t amount) {
  // Checked form of "add, then fail when above the limit": the counter never wraps.
  if (amount > limits_.gas_limit || gas_ > limits_.gas_limit - amount) return fail(kErrOutOfGas);
  gas_ += amount;
  return {};
}

bool Machine::triggerFires(const zelkscript::Trigger& trigger) {
  const std::string& type = trigger.type;
  const std::string& ref = trigger.ref;
  // A call kind fires only the trigger type that matches it. Any other call leaves a manual or
  // on_fund clause untouched.
  if (type == "manual") return call_.kind == kCallInvoke;
  if (type == "on_fund") return call_.kind == kCallFund;
  if (type == "on_approval") {
    if (call_.kind != kCallApprove) return false;
    if (ref.empty()) return true;
    // A missing or empty parameter lets any approval fire it.
    return params_.paramApproved(ref).value_or(true);
  }
  // A deadline that is empty or unreadable resolves to kNever, which no current time reaches, so
  // such a clause never fires.
  if (type == "on_deadline") return params_.deadline(ref) <= ctx_.now;
  // The flag maps are looked up by the reference text itself, not by any parameter value it might
  // name.
  if (type == "on_light_time") return flagSet(ctx_.light_ready, ref);
  if (type == "on_oracle") return flagSet(ctx_.oracle_fired, ref);
  return false;
}

base::Result<bool> Machine::conditionsHold(
    const std::optional<std::vector<zelkscript::Condition>>& conds) {
  // Absent conditions hold. An engaged but empty list also reaches the final true.
  if (!conds) return true;
  for (const auto& cond : *conds) {
    if (auto st = charge(kGasCondition); !st) return std::unexpected(st.error());
    auto holds = evalCondition(cond);
    // Either an error or a false ends the loop, and that outcome is returned unchanged. Later
    // conditions are not charged.
    if (!holds || !*holds) return holds;
  }
  return true;
}

base::Result<bool> Machine::evalCondition(const zelkscript::Condition& cond) {
  const std::string& type = cond.type;
  const std::string& ref = cond.ref;
  if (type.empty() || type == "always") return true;
  if (type == "after" || type == "before") {
    // These conditions read ref first and fall back to value only when ref is empty. An unreadable
    // deadline is kNever, so "after" never holds and "before" always does.
    const int64_t deadline = params_.deadline(ref.empty() ? cond.value : ref);
    return type == "after" ? deadline <= ctx_.now : deadline > ctx_.now;
  }
  if (type == "signed_by" || type == "any_approved") {
    // The visit stops at the first approved party. An empty list never calls it and yields false.
    bool any = false;
    forEachPart(ref, [&](std::string_view party) {
      any = params_.approved(party);
      return !any;
    });
    return any;
  }
  if (type == "all_approved") {
    // The flag some makes an empty or all-blank list fail instead of holding vacuously.
    bool some = false, all = true;
    forEachPart(ref, [&](std::string_view party) {
      some = true;
      all = params_.approved(party);
      return all;
    });
    return some && all;
  }
  if (type == "amount_at_least") {
    // Unlike the deadline conditions, this one prefers value and falls back to ref.
    auto need = params_.amount(cond.value.empty() ? ref : cond.value);
    if (!need) return std::unexpected(need.error());
    return state_.balance >= *need;
  }
  if (type == "light_time_elapsed") return flagSet(ctx_.light_ready, ref);
  return false;
}

base::Status Machine::runActions(const zelkscript::Clause& clause, std::vector<Effect>& out) {
  if (!clause.actions) return {};
  const SharedText id(clause.id);
  for (const auto& action : *clause.actions) {
    if (auto st = charge(kGasAction); !st) return st;
    const std::string& type = action.type;
    // All three kinds move money in the same way. The amount and recipient are resolved, then
    // checked against the balance. The balance is reduced before the effect is recorded.
    if (type == "transfer" || type == "release" || type == "refund") {
      auto amount = params_.amount(action.amount);
      if (!amount) return std::unexpected(amount.error());
      auto to = params_.address(action.to);
      if (!to) return std::unexpected(to.error());
      if (*amount > state_.balance) return fail(kErrInsufficientBalance);
      state_.balance -= *amount;
      out.push_back(Effect{type, std::move(*to), *amount, action.note, id});
    } else if (type == "lock" || type == "notify") {
      out.push_back(Effect{type, "", 0, action.note, id});
    } else if (type == "split") {
      if (auto st = runSplit(action, id, out); !st) return st;
    } else {
      return base::Fail("zelkvm: unknown action " + base::GoQuote(type));
    }
  }
  return {};
}

base::Status Machine::runSplit(const zelkscript::Action& action, const SharedText& clause_id,
                               std::vector<Effect>& out) {
  const std::string_view splits = action.splits;
  if (splits.empty()) return fail("zelkvm: split has no recipients");
  // Count before cutting, so an oversized list is refused without being materialised.
  int64_t entries = 1;
  // Empty entries count too, so "a:1,,b:2" counts as three.
  for (char c : splits) entries += c == ',' ? 1 : 0;
  if (entries > limits_.max_split_recipients) return fail("zelkvm: too many split recipients");

  auto total = params_.amount(action.amount);
  if (!total) return std::unexpected(total.error());

  struct Share {
    std::string party;
    uint64_t weight;
  };
  std::vector<Share> shares;
  uint64_t sum = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = splits.find(',', start);
    // When no comma remains, comma is npos and substr takes the rest of the list.
    const std::string entry = base::TrimSpace(splits.substr(start, comma - start));
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) return fail("zelkvm: malformed split entry");
    const std::string_view ev = entry;
    auto party = params_.address(base::TrimSpace(ev.substr(0, colon)));
    if (!party) return std::unexpected(party.error());
    auto weight = parseUnsigned(base::TrimSpace(ev.substr(colon + 1)));
    if (!weight || *weight == 0) return fail("zelkvm: invalid split weight");
    // The first test keeps sum + weight from wrapping, which lets the second compare it against
    // max_amount.
    if (*weight > UINT64_MAX - sum || sum + *weight > limits_.max_amount) {
      return fail(kErrAmountOverflow);
    }
    sum += *weight;
    shares.push_back(Share{std::move(*party), *weight});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  // The whole total is debited once, before any share is paid.
  if (*total > state_.balance) return fail(kErrInsufficientBalance);
  state_.balance -= *total;

  const size_t first = out.size();
  size_t largest = 0;
  uint64_t paid = 0;
  for (size_t i = 0; i < shares.size(); ++i) {
    if (auto st = charge(kGasSplitShare); !st) return st;
    const uint64_t amount = mulDiv(*total, shares[i].weight, sum);
    paid += amount;  // each share is at most its weight's part of total, so no wrap
    // The strict comparison means that among equal weights the earliest share counts as largest.
    if (shares[i].weight > shares[largest].weight) largest = i;
    out.push_back(Effect{"transfer", std::move(shares[i].party), amount, "", clause_id});
  }
  // Rounding remainders go to the largest share. For a total of 100 with weights 1 and 2, mulDiv
  // gives 33 and 66, and the remaining 1 makes the second 67.
  out[first + largest].amount += *total - paid;
  return {};
}

}  // namespace zelk::zelkvm
