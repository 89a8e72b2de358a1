// On-chain contract operations: deploy, fund, approve, invoke and oracle, applied by the ledger
// inside a transaction, with the VM run under the chain's fixed limits.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "core/state.h"
#include "zelkvm/vm.h"

namespace zelk::core {

struct Transaction;

// The chain's VM limits: 2,000,000 gas, 128 split recipients, amounts up to the maximum supply.
zelkvm::Limits contractLimits();

// Applies a verified transaction that carries a contract operation at the given block time
// and returns its fee. Changes the state in place, also partly on error (see applyTx).
base::Result<uint64_t> applyContractOp(State& state, const Transaction& tx, int64_t block_time);

// Runs the VM for one call on the record, credits every payout to its recipient's account
// and stores the new VM state in the record. On error neither the record nor any account has
// been changed.
base::Status runContract(State& state, ContractRecord& record, std::string_view kind,
                         std::string_view actor, uint64_t amount, int64_t block_time);

// The VM context at a block time: the record's oracle flags, and the light-time readiness of
// every reference the contract's light-time triggers and conditions name.
zelkvm::Context buildContext(const ContractRecord& record, int64_t block_time);

// True once a signal could have gone from Earth to the body named by the reference (or by
// the parameter of that name) and back since the contract's first funding.
bool lightReady(const ContractRecord& record, std::string_view ref, int64_t block_time);

}  // namespace zelk::core
