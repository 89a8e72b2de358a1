/*
 * Keeps deployed contracts and their VM states in memory and runs calls against them. Deploy
 * compiles a specification and stores its record and first state under the contract ID; Fund,
 * Approve and Invoke go through run, which recompiles the stored specification, applies the call
 * and stores the new state and effects. One shared mutex guards the maps and version_: reads take
 * it shared and return copies, while changes take it exclusively and raise version_ whenever the
 * listed records change.
 */
#include "contracts/registry.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zelk::contracts {

using base::Fail;

namespace {

// The VM's own defaults, passed explicitly so the registry does not change with them.
constexpr zelkvm::Limits kLimits{1'000'000, 64, uint64_t{1} << 62};

}  // namespace

// A null clock falls back to base::NowMillis.
Registry::Registry(base::Clock clock)
    : clock_(clock ? std::move(clock) : base::Clock(base::NowMillis)) {}

std::unique_ptr<Registry> New() { return std::make_unique<Registry>(); }

base::Result<Deployed> Registry::Deploy(const zelkscript::ContractSpec& spec,
                                        std::vector<std::string>& warnings) {
  // Cleared first so a failed compile leaves no warnings from an earlier call; the no-clauses
  // check follows the compile, so its failure still carries the compiler's warnings.
  warnings.clear();
  auto compiled = zelkscript::Compile(spec);
  if (!compiled) return Fail(compiled.error());
  warnings = compiled->warnings;
  if (!spec.clauses || spec.clauses->empty()) return Fail(std::string(kErrNoClauses));

  Deployed d;
  d.ContractID = compiled->contract_id;
  d.ContractAddress = compiled->contract_address;
  d.Name = spec.name.empty() ? "Untitled Contract" : spec.name;
  d.Network = spec.network;
  d.Author = spec.author;
  d.ZelkScript = compiled->zelkscript;
  d.Bytecode = compiled->bytecode;
  d.Spec = spec;
  d.DeployedAt = clock_();
  d.Status = std::string(zelkvm::kStatusDeployed);
  // The first state and the listed record are built before the lock, keeping the exclusive section
  // to the map updates.
  zelkvm::State state = zelkvm::NewState(*compiled);
  Listed listed{std::make_shared<const Deployed>(d), ToJson(d).size()};

  std::unique_lock lock(mu_);
  // The ID is the digest of the canonical specification, so this is the same contract again.
  if (auto it = contracts_.find(d.ContractID); it != contracts_.end()) return *it->second.record;
  states_.emplace(d.ContractID, std::move(state));
  contracts_.emplace(d.ContractID, std::move(listed));
  ++version_;
  return d;
}

std::optional<Deployed> Registry::Get(std::string_view contract_id) const {
  std::shared_lock lock(mu_);
  auto it = contracts_.find(contract_id);
  if (it == contracts_.end()) return std::nullopt;
  return *it->second.record;
}

std::vector<Deployed> Registry::ListBy(std::string_view author) const {
  std::vector<Deployed> out;
  for (const Listed& l : ListShared(author).records) out.push_back(*l.record);
  return out;
}

Listing Registry::ListShared(std::string_view author) const {
  Listing out;
  std::shared_lock lock(mu_);
  // Read under the same lock as the records, so the version matches exactly this set.
  out.version = version_;
  for (const auto& [id, l] : contracts_) {
    // An empty author lists every contract.
    if (author.empty() || l.record->Author == author) out.records.push_back(l);
  }
  return out;
}

uint64_t Registry::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

std::optional<StateView> Registry::State(std::string_view contract_id) const {
  std::shared_lock lock(mu_);
  auto st = states_.find(contract_id);
  if (st == states_.end()) return std::nullopt;
  StateView view{st->second, {}};
  if (auto ef = effects_.find(contract_id); ef != effects_.end()) view.Effects = ef->second;
  return view;
}

base::Result<ExecResult> Registry::Fund(std::string_view contract_id, std::string_view from,
                                        uint64_t amount) {
  // Fund carries no signature: from is used as given.
  return run(contract_id, zelkvm::Call{std::string(zelkvm::kCallFund), std::string(from), amount},
             nowCtx());
}

base::Result<ExecResult> Registry::Approve(std::string_view contract_id,
                                           const authsig::SignedAction& signed_action) {
  std::string expected = "zelkvm:approve:";
  expected += contract_id;
  // The signed action must verify against a text naming both the action and this contract ID.
  if (auto st = authsig::Verify(signed_action, expected); !st) return Fail(st.error());
  return run(contract_id, zelkvm::Call{std::string(zelkvm::kCallApprove), signed_action.Address, 0},
             nowCtx());
}

base::Result<ExecResult> Registry::Invoke(std::string_view contract_id,
                                          const authsig::SignedAction& signed_action) {
  std::string expected = "zelkvm:invoke:";
  expected += contract_id;
  if (auto st = authsig::Verify(signed_action, expected); !st) return Fail(st.error());
  return run(contract_id, zelkvm::Call{std::string(zelkvm::kCallInvoke), signed_action.Address, 0},
             nowCtx());
}

zelkvm::Context Registry::nowCtx() const {
  const int64_t ms = clock_();
  // Whole seconds, rounded down also before 1970.
  const int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  // No light-time or oracle facts: such triggers never fire here.
  return zelkvm::Context{secs, {}, {}};
}

base::Result<ExecResult> Registry::run(std::string_view contract_id, const zelkvm::Call& call,
                                       const zelkvm::Context& ctx) {
  // The lock is held through compiling and applying, so calls on all contracts run one at a time
  // and each starts from the state the previous call left.
  std::unique_lock lock(mu_);
  auto rec = contracts_.find(contract_id);
  auto st = states_.find(contract_id);
  if (rec == contracts_.end() || st == states_.end()) return Fail(std::string(kErrNotFound));

  // A failed compile or Apply returns before anything is stored, leaving state and effects
  // unchanged.
  auto compiled = zelkscript::Compile(rec->second.record->Spec);
  if (!compiled) return Fail(compiled.error());
  auto result = zelkvm::Apply(*compiled, st->second, call, ctx, kLimits);
  if (!result) return Fail(result.error());

  st->second = result->state;
  if (!result->effects.empty()) {
    // Effects accumulate per contract across calls, and State returns all of them.
    auto& list = effects_[rec->first];
    list.insert(list.end(), result->effects.begin(), result->effects.end());
  }
  // version_ changes only when the status does; new state or effects alone leave listings as they
  // are.
  if (rec->second.record->Status != result->state.status) {
    // Listings taken before keep the record they were given.
    auto changed = std::make_shared<Deployed>(*rec->second.record);
    changed->Status = result->state.status;
    rec->second = Listed{changed, ToJson(*changed).size()};
    ++version_;
  }
  return ExecResult{std::move(result->state), std::move(result->effects), std::move(result->fired),
                    result->gas_used};
}

}  // namespace zelk::contracts
