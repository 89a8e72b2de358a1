// Hand-built compiled contracts and fixed valid addresses for the VM tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zelkscript/compile.h"
#include "zelkvm/vm.h"

namespace zelk::zelkvm::fixture {

// Version 0x49, the first 20 bytes of the double SHA-256 of the name, Base58Check; computed
// once with a short python3 script.
inline const std::string kBuyer = "WWwBRf2XteMqgMh6MMfQmWhzBJbDiQdi3c";
// Like kBuyer, each is a fixed address accepted as a literal party; MakeContract also uses kCarol
// as every contract's own address.
inline const std::string kSeller = "Wh5RdVruQbvZFhuDZg9BwJGajZj4SksaA2";
inline const std::string kArbiter = "WcVaweaQinUBFz8HSawCaAdcjQpDHZZekw";
inline const std::string kAlice = "WfvNZTpw35WimuMSbEyfFNYtTKt1nkVSrk";
inline const std::string kBob = "WWeZm3wRujWsmje6FtjopvYxcUaoqYQjYg";
inline const std::string kCarol = "WTzkwRU4Q8tmTVPT66nSKsaJjZjHMzsoC8";

// Set as both the contract id and the bytecode's contract id, so the two agree.
inline const std::string kContractID =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline zelkscript::Condition Cond(std::string type, std::string ref = "", std::string value = "") {
  return {std::move(type), std::move(ref), std::move(value)};
}

// The fourth field, the split list, stays empty here; only SplitAct fills it.
inline zelkscript::Action Act(std::string type, std::string to = "", std::string amount = "",
                              std::string note = "") {
  return {std::move(type), std::move(to), std::move(amount), "", std::move(note)};
}

// A split names no single recipient; splits carries comma-separated party:weight entries.
inline zelkscript::Action SplitAct(std::string amount, std::string splits) {
  return {"split", "", std::move(amount), std::move(splits), ""};
}

inline zelkscript::Clause MakeClause(std::string id, std::string trigger, std::string ref,
                                     std::vector<zelkscript::Condition> conds,
                                     std::vector<zelkscript::Action> acts) {
  return {std::move(id), "", {std::move(trigger), std::move(ref)}, std::move(conds),
          std::move(acts)};
}

// Each parameter is declared with kind "text" in the bytecode and given its value in the spec, and
// spec.params exists even when empty. spec.clauses is copied at the end, so later edits to
// bytecode.clauses do not reach it.
inline zelkscript::CompiledContract MakeContract(
    std::vector<zelkscript::Clause> clauses,
    std::vector<std::pair<std::string, std::string>> params = {}) {
  zelkscript::CompiledContract c;
  c.contract_id = kContractID;
  c.contract_address = kCarol;
  c.bytecode.schema = std::string(zelkscript::kBytecodeSchema);
  c.bytecode.contract_id = kContractID;
  c.bytecode.clauses = std::move(clauses);
  c.spec.params.emplace();
  for (auto& [key, value] : params) {
    c.bytecode.params.push_back({key, "text"});
    c.spec.params->push_back({key, key, "text", value, false});
  }
  c.spec.clauses = c.bytecode.clauses;
  return c;
}

// Calls carry kind, sender and amount; only Fund passes a non-zero amount, sent by kBuyer unless
// told otherwise.
inline Call Fund(uint64_t amount, std::string from = kBuyer) {
  return {std::string(kCallFund), std::move(from), amount};
}
inline Call Approve(std::string from) { return {std::string(kCallApprove), std::move(from), 0}; }
inline Call Invoke() { return {std::string(kCallInvoke), kAlice, 0}; }
inline Call Oracle() { return {std::string(kCallOracle), kAlice, 0}; }

// The given time with empty light-time and oracle maps.
inline Context At(int64_t now) { return Context{now, {}, {}}; }

}  // namespace zelk::zelkvm::fixture
