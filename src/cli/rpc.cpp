#include "cli/rpc.h"

#include <cstdlib>

namespace zelk::cli {

ClientFlags defineClientFlags(FlagSet& set) {
  ClientFlags flags;
  flags.rpc = set.String("rpc", kDefaultRpcUrl, "node RPC URL");
  flags.rpc_token = set.String("rpc-token", "", "bearer token if the node requires RPC auth");
  return flags;
}

rpcclient::Client rpcClient(const std::string& url, const std::string& token) {
  std::string chosen = token;
  if (chosen.empty()) {
    if (const char* env = std::getenv(kRpcTokenEnv)) chosen = env;
  }
  if (chosen.empty()) return rpcclient::New(url);
  return rpcclient::NewWithToken(url, std::move(chosen));
}

double toFloat(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0; }

}  // namespace zelk::cli
