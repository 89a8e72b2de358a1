// The contract VM: a deterministic state machine that applies one call to a compiled contract's
// state, fires the clauses whose trigger and conditions hold and reports the money movements for
// the caller to carry out. It reads no clock, random source or network, so every node that gives
// it the same inputs gets the same outputs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "zelkscript/compile.h"

namespace zelk::base {
class JsonWriter;
}

namespace zelk::zelkvm {

// Statuses, effect types and call kinds travel as text; a call may carry any kind.
using Status = std::string;
using EffectType = std::string;
using CallKind = std::string;

inline constexpr std::string_view kStatusDeployed = "deployed";
inline constexpr std::string_view kStatusFunded = "funded";
inline constexpr std::string_view kStatusSettled = "settled";

inline constexpr std::string_view kCallFund = "fund";
inline constexpr std::string_view kCallApprove = "approve";
inline constexpr std::string_view kCallInvoke = "invoke";
inline constexpr std::string_view kCallOracle = "oracle";

// Fixed error texts that callers pass on unchanged.
inline constexpr std::string_view kErrStateMismatch = "zelkvm: state does not match contract";
inline constexpr std::string_view kErrOutOfGas = "zelkvm: out of gas";
inline constexpr std::string_view kErrInsufficientBalance = "zelkvm: insufficient contract balance";
inline constexpr std::string_view kErrAmountOverflow = "zelkvm: amount overflow";
// Only ever the start of a longer message naming the offending value.
inline constexpr std::string_view kErrUnresolvedParameter = "zelkvm: unresolved or invalid parameter";

// Gas charged per unit of work.
inline constexpr uint64_t kGasClause = 200;
inline constexpr uint64_t kGasCondition = 50;
inline constexpr uint64_t kGasAction = 300;
inline constexpr uint64_t kGasSplitShare = 300;

// Limits used when the caller passes a gas limit of 0.
inline constexpr uint64_t kDefaultGasLimit = 1'000'000;
inline constexpr int64_t kDefaultMaxSplitRecipients = 64;
inline constexpr uint64_t kDefaultMaxAmount = uint64_t{1} << 62;

struct State {
  std::string contract_id;
  std::string address;
  Status status;
  uint64_t balance = 0;
  // Unix second of each address's latest approval; a missing entry or 0 means not approved.
  std::map<std::string, int64_t> approvals;
  std::map<std::string, bool> executed;  // clause ID -> fired
  std::map<std::string, std::string> params;

  bool operator==(const State&) const = default;
};

// Text held once and shared by copies: every effect of a clause names the clause, and a long ID
// repeated over thousands of actions would otherwise be copied once per effect.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  operator std::string_view() const { return str(); }
  bool operator==(const SharedText& o) const { return str() == o.str(); }

 private:
  std::shared_ptr<const std::string> text_;
};

struct Effect {
  EffectType type;  // "transfer", "release", "refund" move money; "lock", "notify" do not
  std::string to;
  uint64_t amount = 0;
  std::string note;
  SharedText clause;

  bool operator==(const Effect&) const = default;
};

struct Result {
  State state;
  std::vector<Effect> effects;     // written null when empty
  std::vector<std::string> fired;  // written null when empty
  uint64_t gas_used = 0;

  bool operator==(const Result&) const = default;
};

struct Call {
  CallKind kind;
  std::string from;
  uint64_t amount = 0;  // used by "fund"
};

// External facts: the caller's time and flags by reference. A missing entry reads as false.
struct Context {
  int64_t now = 0;  // Unix seconds
  std::map<std::string, bool> light_ready;
  std::map<std::string, bool> oracle_fired;
};

// A gas limit of 0 selects all three defaults; a max amount of 0 alone selects its default.
struct Limits {
  uint64_t gas_limit = 0;
  int64_t max_split_recipients = 0;
  uint64_t max_amount = 0;
};

// The initial state of a freshly deployed contract: "deployed", balance 0, nothing approved or
// executed, and the specification's parameter values (a later duplicate key wins).
State NewState(const zelkscript::CompiledContract& contract);

// Applies one call. Never changes its arguments; on error no partial state or effect escapes.
base::Result<Result> Apply(const zelkscript::CompiledContract& contract, const State& state,
                           const Call& call, const Context& ctx, Limits limits);

// JSON in field order; maps with keys in byte order.
void WriteJson(base::JsonWriter& w, const State& s);
void WriteJson(base::JsonWriter& w, const Effect& e);
void WriteJson(base::JsonWriter& w, const Result& r);

}  // namespace zelk::zelkvm
