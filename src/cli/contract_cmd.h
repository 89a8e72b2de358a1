// The "contract" command: deploys contracts built from the built-in templates and drives them
// on chain (fund, approve, invoke, oracle) with signed transactions, and shows a contract's
// on-chain record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/transaction.h"
#include "wallet/keys.h"
#include "zelkscript/spec.h"

namespace zelk::cli {

// Takes the arguments after the command word: the subcommand, then its flags.
base::Status runContract(const std::vector<std::string>& args);

// Sets parameter values from "key=value,key=value": items without "=" are skipped, blanks
// around keys and values are stripped, a later key wins, keys naming no parameter are ignored.
void applyParamOverrides(zelkscript::ContractSpec& spec, std::string_view overrides);

// Signs a transaction carrying op (no recipient) with the wallet at the nonce the node reports
// for it and submits it; the transaction ID.
base::Result<std::string> submitOp(const std::string& rpc_url, const std::string& token, const wallet::Wallet& w,
                                   uint64_t amount, uint64_t fee, core::ContractOp op);

// The on-chain record as "contract show" writes it: indented by two spaces, members sorted by
// name, "<>&" escaped, integers exactly as the node sent them (the value must have been parsed
// with exact integers, as base::ParseJson does), and a final newline.
base::Result<std::string> formatContractRecord(const nlohmann::json& record);

}  // namespace zelk::cli
