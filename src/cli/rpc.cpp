/*
 * Builds the node client and the figures a client command checks before sending a payment, and
 * rewords node replies for people. rpcClient picks the token, senderAccount combines the node's
 * pool with its ledger into the next nonce and what is already committed, and checkFunds tests a
 * new spend against that.
 */
#include "cli/rpc.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/amount.h"

namespace zelk::cli {

ClientFlags defineClientFlags(FlagSet& set) {
  ClientFlags flags;
  flags.rpc = set.String("rpc", kDefaultRpcUrl, "node RPC URL");
  flags.rpc_token = set.String("rpc-token", "", "bearer token if the node requires RPC auth");
  return flags;
}

// The flag value wins; the environment variable is read only when the flag is empty, and with
// neither the client is built without a token.
rpcclient::Client rpcClient(const std::string& url, const std::string& token) {
  std::string chosen = token;
  if (chosen.empty()) {
    if (const char* env = std::getenv(kRpcTokenEnv)) chosen = env;
  }
  if (chosen.empty()) return rpcclient::New(url);
  return rpcclient::NewWithToken(url, std::move(chosen));
}

base::Result<SenderAccount> senderAccount(const rpcclient::Client& client, const std::string& address) {
  auto pooled = client.Pooled(address);
  if (!pooled) return base::Fail(pooled.error());
  auto ledger = client.Account(address);
  if (!ledger) return base::Fail(ledger.error());
  SenderAccount account{.balance = ledger->balance, .nonce = ledger->nonce};
  // Sorting lets one pass chain consecutive nonces from the ledger's. Example: ledger nonce 5,
  // pooled nonces 8, 3, 5, 6: 3 is skipped as already applied, 5 and 6 are counted, and 8 stops
  // the walk because 7 is missing, giving nonce 7 and two pending transactions. A second pooled
  // transaction with a nonce already counted is skipped and adds nothing.
  std::sort(pooled->begin(), pooled->end(),
            [](const rpcclient::PooledTx& a, const rpcclient::PooledTx& b) { return a.nonce < b.nonce; });
  for (const rpcclient::PooledTx& tx : *pooled) {
    // Stopping at UINT64_MAX keeps the increment below from wrapping to zero.
    if (tx.nonce > account.nonce || account.nonce == UINT64_MAX) break;
    if (tx.nonce < account.nonce) continue;
    ++account.nonce;
    ++account.pending_txs;
    // Saturates: the node's figures are not trusted to stay within the supply.
    uint64_t spend = 0;
    if (__builtin_add_overflow(tx.amount, tx.fee, &spend) ||
        __builtin_add_overflow(account.pending, spend, &account.pending)) {
      account.pending = UINT64_MAX;
    }
  }
  return account;
}

base::Status checkFunds(const SenderAccount& account, uint64_t need) {
  // Comparing pending with balance first keeps the subtraction from wrapping. Example: balance
  // 100, pending 30: need 70 passes, need 71 fails, and pending 120 fails for any need.
  if (account.pending <= account.balance && need <= account.balance - account.pending) return {};
  std::string message =
      fmt::format("insufficient funds: have {}, need {}", FormatAmount(account.balance), FormatAmount(need));
  if (account.pending_txs > 0) {
    message += fmt::format(" on top of {} pending in {} pooled transaction{}", FormatAmount(account.pending),
                           account.pending_txs, account.pending_txs == 1 ? "" : "s");
  }
  return base::Fail(message);
}

base::Error explainRpcError(const base::Error& error) {
  static constexpr std::string_view kUnauthorized = "rpc: unauthorized";
  static constexpr std::string_view kReplacement = "a replacement pays a fee of at least ";
  const std::string& message = error.message();
  if (message.ends_with(kUnauthorized)) {
    return base::Error(message + "; pass the node's token with --rpc-token or " + kRpcTokenEnv, error.code());
  }
  // The last occurrence is used, and the figure must be the rest of the message: digits only, up
  // to the end, fitting in 64 bits; otherwise the error comes back unchanged.
  if (const size_t at = message.rfind(kReplacement); at != std::string::npos) {
    const size_t digits = at + kReplacement.size();
    uint64_t flux = 0;
    const char* end = message.data() + message.size();
    auto [ptr, ec] = std::from_chars(message.data() + digits, end, flux);
    if (ec == std::errc() && ptr == end) {
      return base::Error(message.substr(0, digits) + FormatAmount(flux), error.code());
    }
  }
  return error;
}

double toFloat(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0; }

// Example: ["a",true] gives "[a true]" and {"k":["x"]} gives "map[k:[x]]"; keys follow the json
// object's iteration order, which nlohmann::json keeps sorted by key, and null gives "<nil>".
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
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += GoValue(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        out += key;
        out += ':';
        out += GoValue(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

}  // namespace zelk::cli
