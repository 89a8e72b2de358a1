/*
 * Implements the commands that talk to a node, plus "info". Each command parses its own flags,
 * resolves an address or opens a signer from the wallet store when it needs one, calls the node
 * over RPC and writes a fixed-layout report to standard output. Errors are returned as a Status
 * and never printed here, and RPC failures pass through explainRpcError first. runSend fetches the
 * sender's account before it builds the transaction, because the nonce and the funds check come
 * from that reply. runInfo reads only compiled-in constants and the genesis block.
 */
#include "cli/client_cmds.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/quote.h"
#include "cli/amount.h"
#include "cli/flags.h"
#include "cli/rpc.h"
#include "cli/signer.h"
#include "cli/version.h"
#include "core/genesis.h"
#include "core/pow.h"
#include "core/reward.h"
#include "core/transaction.h"
#include "wallet/keys.h"

namespace zelk::cli {
namespace {

using base::Fail;
using nlohmann::json;

// Writes the bytes as they are, with no format interpretation and no flush.
void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Each pointer points into the FlagSet's storage, so it is valid only while that set lives and is
// meaningful only after parsing. passphrase_file stays null unless defineSignerFlags was called
// with with_passphrase.
struct SignerFlags {
  std::string* walletdir;
  std::string* wallet;
  std::string* keystore;
  std::string* passphrase_file = nullptr;
};

// balance passes false because it only resolves an address and never opens a key, so it offers no
// --passphrase-file flag.
SignerFlags defineSignerFlags(FlagSet& set, bool with_passphrase) {
  SignerFlags flags;
  flags.walletdir = set.String("walletdir", defaultWalletDir(), "wallet store directory");
  flags.wallet = set.String("wallet", "", "wallet name in the store (default: the store's default wallet)");
  flags.keystore = set.String("keystore", "", "explicit keystore file (overrides --wallet)");
  if (with_passphrase) {
    flags.passphrase_file = set.String("passphrase-file", "", "read the keystore passphrase from this file");
  }
  return flags;
}

// A number of the status reply as an integer below limit (2^32 or 2^64). Negative, too large
// or non-finite values are refused rather than converted.
base::Result<uint64_t> StatusInteger(const rpcclient::Object& status, std::string_view key, double limit) {
  // The negated test also refuses NaN, since every comparison with NaN is false. For example, with
  // limit 2^32 the value 4294967296 is refused and 4294967295 passes.
  double v = toFloat(rpcclient::Member(status, key));
  if (!(v >= 0 && v < limit)) {
    return Fail(fmt::format("node status: {} out of range: {}", key, base::FormatFloatG(v)));
  }
  // Once v is in [0, limit) with limit at most 2^64, the cast is defined. A fractional value is
  // truncated, so 3.7 becomes 3.
  return static_cast<uint64_t>(v);
}

}  // namespace

base::Status runBalance(const std::vector<std::string>& args) {
  FlagSet set("balance");
  ClientFlags client_flags = defineClientFlags(set);
  SignerFlags signer_flags = defineSignerFlags(set, false);
  // At most one positional argument is accepted; a second one makes ParseOrExit print the usage
  // and exit with status 2.
  ParseOrExit(set, args, 1);  // the address

  std::string address = set.Arg(0);
  // Arg(0) is empty when no positional argument was given, and then the address comes from the
  // wallet store instead.
  if (address.empty()) {
    auto resolved = resolveAddress(*signer_flags.walletdir, *signer_flags.wallet, *signer_flags.keystore);
    if (!resolved) return Fail("no address given and " + resolved.error().message());
    address = *resolved;
  }
  // The address is validated before any network call, so a malformed address never reaches the
  // node.
  if (!wallet::ValidateAddress(address)) return Fail(fmt::format("invalid address {}", base::GoQuote(address)));
  auto account = rpcClient(*client_flags.rpc, *client_flags.rpc_token).Account(address);
  if (!account) return Fail(explainRpcError(account.error()));
  Out(fmt::format("address : {}\nbalance : {}\nnonce   : {}\n", address, FormatAmount(account->balance),
                  account->nonce));
  return {};
}

base::Status runSend(const std::vector<std::string>& args) {
  FlagSet set("send");
  ClientFlags client_flags = defineClientFlags(set);
  SignerFlags signer_flags = defineSignerFlags(set, true);
  std::string* to = set.String("to", "", "recipient address");
  std::string* amount_text = set.String("amount", "", "amount to send, in ZELK (e.g. 12.5)");
  std::string* fee_text = set.String("fee", "0.0001", "transaction fee, in ZELK");
  ParseOrExit(set, args);

  // --fee has a default, so only --to and --amount can be missing.
  if (to->empty() || amount_text->empty()) return Fail("--to and --amount are required");
  if (!wallet::ValidateAddress(*to)) return Fail(fmt::format("invalid recipient address {}", base::GoQuote(*to)));
  // The signer is opened before the amounts are parsed, so a wrong passphrase is reported ahead of
  // a malformed amount.
  auto signer = openSigner(*signer_flags.walletdir, *signer_flags.wallet, *signer_flags.keystore,
                           *signer_flags.passphrase_file);
  if (!signer) return Fail(signer.error());
  auto amount = ParseAmount(*amount_text);
  if (!amount) return Fail(amount.error());
  auto fee = ParseAmount(*fee_text);
  if (!fee) return Fail(fee.error());

  rpcclient::Client client = rpcClient(*client_flags.rpc, *client_flags.rpc_token);
  std::string from = signer->Address();
  // This reply supplies both the nonce the transaction uses and the balance that checkFunds tests.
  auto account = senderAccount(client, from);
  if (!account) return Fail(explainRpcError(account.error().Wrap("fetch sender account")));
  // A sum past 2^64 would wrap and pass the check; the node refuses such a payment anyway.
  if (*fee > UINT64_MAX - *amount) return Fail("amount + fee overflows");
  if (auto covered = checkFunds(*account, *amount + *fee); !covered) return covered;

  core::Transaction tx;
  tx.from = from;
  tx.to = *to;
  tx.amount = *amount;
  tx.fee = *fee;
  // The nonce is taken as the node reports it for the sender.
  tx.nonce = account->nonce;
  tx.timestamp = Timestamp();
  if (auto signed_ok = tx.Sign(*signer); !signed_ok) return signed_ok;
  auto txid = client.SubmitTx(tx);
  if (!txid) return Fail(explainRpcError(txid.error()));
  Out(fmt::format("sent {} to {}\nfee  : {}\ntxid : {}\n", FormatAmount(*amount), *to, FormatAmount(*fee), *txid));
  return {};
}

base::Status runStatus(const std::vector<std::string>& args) {
  FlagSet set("status");
  ClientFlags client_flags = defineClientFlags(set);
  ParseOrExit(set, args);

  auto status = rpcClient(*client_flags.rpc, *client_flags.rpc_token).Status();
  if (!status) return Fail(explainRpcError(status.error()));
  // The limit of 2^32 guarantees that the uint32_t cast below keeps every bit. For example,
  // 486604799 prints as 0x1d00ffff.
  auto bits = StatusInteger(*status, "difficulty_bits", 4294967296.0);
  if (!bits) return Fail(bits.error());
  auto reward = StatusInteger(*status, "next_block_reward", 18446744073709551616.0);
  if (!reward) return Fail(reward.error());
  // The remaining members are printed through GoValue as they come, with no range check.
  auto member = [&](std::string_view key) { return GoValue(rpcclient::Member(*status, key)); };
  Out(fmt::format("{} ({})\n", member("coin"), member("ticker")));
  Out(fmt::format("  height        : {}\n", member("height")));
  Out(fmt::format("  tip hash      : {}\n", member("tip_hash")));
  Out(fmt::format("  difficulty    : {:#x}\n", static_cast<uint32_t>(*bits)));
  Out(fmt::format("  peers         : {}\n", member("peers")));
  Out(fmt::format("  mempool       : {} tx\n", member("mempool_size")));
  Out(fmt::format("  next reward   : {}\n", FormatAmount(*reward)));
  return {};
}

// No flags are parsed, so any arguments are ignored rather than refused.
base::Status runInfo(const std::vector<std::string>&) {
  // The assertion keeps the "{}s" line below correct: it fails the build if the spacing ever stops
  // being a whole number of seconds under a minute.
  static_assert(core::kTargetSpacing > 0 && core::kTargetSpacing < 60, "written as whole seconds below a minute");
  std::string out = fmt::format("{} ({})\n", kDisplayName, kTicker);
  out += fmt::format("  decimals          : {} (1 {} = {} flux)\n", kAmountDecimals, kTicker, kFluxPerCoin);
  out += fmt::format("  target block time : {}s\n", core::kTargetSpacing);
  out += fmt::format("  retarget interval : {} blocks\n", core::kRetargetInterval);
  out += fmt::format("  initial reward    : {}\n", FormatAmount(core::kInitialReward));
  out += fmt::format("  halving interval  : {} blocks\n", core::kHalvingInterval);
  out += fmt::format("  genesis hash      : {}\n", core::GenesisBlock().Hash());
  // The holder count is the number of allocation rows, so one address listed twice counts twice.
  out += fmt::format("  genesis premine   : {} across {} holders\n", FormatAmount(core::GenesisSupply()),
                     core::GenesisAllocations.size());
  for (const core::GenesisAllocation& row : core::GenesisAllocations) {
    out += fmt::format("    - {:<22} {} -> {}\n", row.label, FormatAmount(row.amount), row.address);
  }
  Out(out);
  return {};
}

}  // namespace zelk::cli
