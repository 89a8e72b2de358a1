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

// The sender's account as their next transaction should use it.
struct SenderAccount {
  uint64_t balance = 0;  // the ledger's
  // The first nonce from the ledger's on that none of the sender's transactions waiting in
  // the node's pool holds, so that payments made before the next block follow one another
  // instead of replacing one another.
  uint64_t nonce = 0;
  // What the pooled transactions with the nonces before it spend when they apply (amount and
  // fee each), and how many they are.
  uint64_t pending = 0;
  uint64_t pending_txs = 0;
};

// The pool is read first: a block landing before the ledger is read then moves the ledger
// past what it took from the pool.
base::Result<SenderAccount> senderAccount(const rpcclient::Client& client, const std::string& address);

// Fails with "insufficient funds: have %s, need %s" (the ledger's balance and need) when the
// balance less what is pending cannot cover need; with something pending the message goes on
// to say how much is pending in how many pooled transactions.
base::Status checkFunds(const SenderAccount& account, uint64_t need);

// A request's failure as a person should read it: a refused token says how to give one, and
// the fee a replacement needs, which the node names in flux, is shown in ZELK as --fee takes it.
base::Error explainRpcError(const base::Error& error);

// The value when it is a JSON number, else 0.
double toFloat(const nlohmann::json& v);

// A decoded JSON value the way Go's %v writes an interface{} value (numbers as doubles).
std::string GoValue(const nlohmann::json& v);

}  // namespace zelk::cli
