// How the client commands reach a node: the shared --rpc and --rpc-token flags and the RPC
// client built from them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cli/flags.h"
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

// The value when it is a JSON number, else 0.
double toFloat(const nlohmann::json& v);

// A decoded JSON value the way Go's %v writes an interface{} value (numbers as doubles).
std::string GoValue(const nlohmann::json& v);

}  // namespace zelk::cli
