#include "cli/rpc.h"

#include <cstdlib>

#include "base/gofmt.h"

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

std::string GoValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return base::FormatFloatG(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoValue(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        out += (first ? "" : " ") + key + ":" + GoValue(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

}  // namespace zelk::cli
