// One run of the VM over a working copy of a contract's state: the gas counter, triggers,
// conditions and actions. Apply drives it; nothing here outlives one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "zelkscript/spec.h"
#include "zelkvm/resolve.h"
#include "zelkvm/vm.h"

namespace zelk::zelkvm {

class Machine {
 public:
  // limits must already hold their defaults. The call may change the approvals only before
  // the first trigger or condition is looked at: what the parameters resolve to is kept.
  Machine(State state, const Call& call, const Context& ctx, const Limits& limits)
      : state_(std::move(state)),
        call_(call),
        ctx_(ctx),
        limits_(limits),
        params_(state_.params, state_.approvals, limits.max_amount) {}
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Adds to the counter; fails with "zelkvm: out of gas" once it passes the limit.
  base::Status charge(uint64_t amount);
  uint64_t gasUsed() const { return gas_; }

  State& state() { return state_; }

  bool triggerFires(const zelkscript::Trigger& trigger);
  // Charges each condition before evaluating it and stops at the first that does not hold.
  base::Result<bool> conditionsHold(const std::optional<std::vector<zelkscript::Condition>>& conds);
  base::Result<bool> evalCondition(const zelkscript::Condition& cond);
  // Performs a clause's actions against the balance, appending their effects to out.
  base::Status runActions(const zelkscript::Clause& clause, std::vector<Effect>& out);
  base::Status runSplit(const zelkscript::Action& action, const SharedText& clause_id,
                        std::vector<Effect>& out);

 private:
  State state_;
  const Call& call_;
  const Context& ctx_;
  const Limits& limits_;
  uint64_t gas_ = 0;
  ParamCache params_;
};

}  // namespace zelk::zelkvm
