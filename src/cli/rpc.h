// How the client commands reach a node: the shared --rpc and --rpc-token flags and the RPC
// client built from them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cli/flags.h"
#include "core/state.h"
#include "rpcclient/client.h"

namespace zelk::cli {

inline constexpr char kDefaultRpcUrl[] = "http://127.0.0.1:8339";
// Read only when --rpc-token is empty, after the flags are parsed, so the token never shows
// up as a flag default in help or error output.
inline constexpr char kRpcTokenEnv[] = "ZELK_RPC_TOKEN";

struct ClientFlags {
  std::string* rpc;
  std::string* rpc_token;
};

// Defines --rpc and --rpc-token on the set.
ClientFlags defineClientFlags(FlagSet& set);

// A client for url; the token is the given one or, when that is empty, ZELK_RPC_TOKEN.
rpcclient::Client rpcClient(const std::string& url, const std::string& token);

// The sender's account as their next transaction should use it: the ledger's balance, and
// the first nonce from the ledger's on that none of their transactions waiting in the node's
// pool holds, so that payments made before the next block follow one another instead of
// replacing one another. The pool is read first: a block landing before the ledger is read
// then moves the ledger past what it took from the pool.
base::Result<core::Account> senderAccount(const rpcclient::Client& client, const std::string& address);

// A request's failure as a person should read it: a refused token says how to give one, and
// the fee a replacement needs, which the node names in flux, is shown in ZELK as --fee takes it.
base::Error explainRpcError(const base::Error& error);

// The value when it is a JSON number, else 0.
double toFloat(const nlohmann::json& v);

// A decoded JSON value the way Go's %v writes an interface{} value (numbers as doubles).
std::string GoValue(const nlohmann::json& v);

}  // namespace zelk::cli
