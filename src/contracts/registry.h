// The contract registry: an off-chain playground where clients deploy contract specifications,
// fund, approve and invoke them, and read their state and payouts. No transaction is made and
// no coin moves; everything lives in memory and is gone at restart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authsig/signed_action.h"
#include "base/clock.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "zelkscript/compile.h"
#include "zelkscript/spec.h"
#include "zelkvm/vm.h"

namespace zelk::contracts {

// The record of one deployed contract.
struct Deployed {
  std::string ContractID;  // 64 lower-case hexadecimal characters
  std::string ContractAddress;
  std::string Name;  // "Untitled Contract" when the specification has none
  std::string Network;
  std::string Author;
  std::string ZelkScript;  // display text of the compile
  zelkscript::Bytecode Bytecode;
  zelkscript::ContractSpec Spec;  // as submitted
  int64_t DeployedAt = 0;         // Unix milliseconds
  std::string Status;             // the VM status after the latest successful run

  bool operator==(const Deployed&) const = default;
};

// The outcome of one run: the VM's result, with this run's effects only.
struct ExecResult {
  zelkvm::State State;
  std::vector<zelkvm::Effect> Effects;
  std::vector<std::string> Fired;  // clause IDs in firing order
  uint64_t GasUsed = 0;

  bool operator==(const ExecResult&) const = default;
};

// A stored record, handed out shared: it is never changed once stored (a new Status replaces
// it with a new record), so a listing holds pointers, not copies.
using DeployedPtr = std::shared_ptr<const Deployed>;

// A record as listed, with the length of its JSON (WriteJson), worked out once per record.
struct Listed {
  DeployedPtr record;
  size_t json_size = 0;
};

// Records listed at one version of the registry.
struct Listing {
  uint64_t version = 0;
  std::vector<Listed> records;
};

// A contract's current state and every effect its runs have produced, oldest first.
struct StateView {
  zelkvm::State State;
  std::vector<zelkvm::Effect> Effects;  // empty when none was produced
};

inline constexpr std::string_view kErrNotFound = "contracts: contract not found";
inline constexpr std::string_view kErrNoClauses = "contracts: contract has no clauses";

class Registry {
 public:
  // Without a clock the system clock is used.
  explicit Registry(base::Clock clock = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Compiles and stores the specification. `warnings` receives the compile's warnings, also
  // when the specification has no clauses ("contracts: contract has no clauses"); a compile
  // error leaves it empty. Deploying a specification whose contract is already registered
  // returns the existing record unchanged: a deploy needs no signature, so it must not reset
  // a contract's balance or approvals.
  base::Result<Deployed> Deploy(const zelkscript::ContractSpec& spec,
                                std::vector<std::string>& warnings);

  std::optional<Deployed> Get(std::string_view contract_id) const;

  // Every record whose author is exactly `author`, or every record when it is empty; in no
  // defined order.
  std::vector<Deployed> ListBy(std::string_view author) const;
  // The same records, shared, with the version they were read at.
  Listing ListShared(std::string_view author) const;
  // Changes whenever a record is added or changed, so a reply listing records can be kept
  // until then.
  uint64_t Version() const;

  // Funds the contract in the registry's books only; the funder is taken as given.
  base::Result<ExecResult> Fund(std::string_view contract_id, std::string_view from,
                                uint64_t amount);
  // Authorised by a signed action over "zelkvm:approve:<contract ID>" from any key; the
  // contract's clauses decide whether that signer's approval matters. The signature is
  // checked before the contract is looked up.
  base::Result<ExecResult> Approve(std::string_view contract_id,
                                   const authsig::SignedAction& signed_action);
  // The same over "zelkvm:invoke:<contract ID>".
  base::Result<ExecResult> Invoke(std::string_view contract_id,
                                  const authsig::SignedAction& signed_action);

  std::optional<StateView> State(std::string_view contract_id) const;

 private:
  base::Result<ExecResult> run(std::string_view contract_id, const zelkvm::Call& call,
                               const zelkvm::Context& ctx);
  zelkvm::Context nowCtx() const;

  mutable base::RWLock mu_;
  base::Clock clock_;
  std::map<std::string, Listed, std::less<>> contracts_;
  std::map<std::string, zelkvm::State, std::less<>> states_;
  std::map<std::string, std::vector<zelkvm::Effect>, std::less<>> effects_;
  uint64_t version_ = 0;
};

std::unique_ptr<Registry> New();

// Every member always written, in field order.
void WriteJson(base::JsonWriter& w, const Deployed& d);
// That JSON as text.
std::string ToJson(const Deployed& d);
// Members "state", "effects", "fired", "gasUsed"; empty lists as null.
void WriteJson(base::JsonWriter& w, const ExecResult& r);
// A list of records; an empty list is written as null.
void WriteJson(base::JsonWriter& w, const std::vector<Deployed>& list);
// A list of effects; an empty list is written as null.
void WriteJson(base::JsonWriter& w, const std::vector<zelkvm::Effect>& effects);

}  // namespace zelk::contracts
