/*
 * Runs the "contract" subcommands. Each builds a ContractFlags for its subcommand, parses it,
 * opens the signer and submits a signed transaction carrying a ContractOp through submitOp. "show"
 * instead fetches the record with a raw HTTP GET, so the integers stay exact, and prints it
 * through formatContractRecord. "deploy" builds a spec from a template using the signer's address
 * and the current time, applies the overrides, and compiles the spec only to report its id and
 * address; the spec itself is what the op carries. Flags are defined per subcommand, so a flag
 * that belongs to another subcommand fails to parse as "not defined".
 */
#include "cli/contract_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/amount.h"
#include "cli/flags.h"
#include "cli/rpc.h"
#include "cli/signer.h"
#include "rpcclient/client.h"
#include "rpcclient/http.h"
#include "zelkscript/compile.h"
#include "zelkscript/templates.h"

namespace zelk::cli {
namespace {

using base::Fail;

// runContract returns this as its error when no subcommand is given.
constexpr std::string_view kUsage = "usage: zelkmint contract <deploy|fund|approve|invoke|oracle|show> [flags]";

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The flags of every subcommand, in their order, then the subcommand's own.
struct ContractFlags {
  // The set is named "contract", so usage reads "Usage of contract:". The amount, template, params
  // and ref pointers stay null unless their subcommand defines them, so only the matching Run
  // function may dereference them.
  explicit ContractFlags(const std::string& sub) : set("contract") {
    ClientFlags client = defineClientFlags(set);
    rpc = client.rpc;
    rpc_token = client.rpc_token;
    walletdir = set.String("walletdir", defaultWalletDir(), "wallet store directory");
    wallet = set.String("wallet", "", "wallet name in the store (default: the store's default wallet)");
    keystore = set.String("keystore", "", "explicit keystore file (overrides --wallet)");
    passphrase_file = set.String("passphrase-file", "", "read the keystore passphrase from this file");
    id = set.String("id", "", "contract id (for fund/approve/invoke/show)");
    fee = set.String("fee", "0.0001", "transaction fee, in ZELK");
    if (sub == "fund") amount = set.Uint64("amount", 0, "amount to fund, in flux");
    if (sub == "deploy") {
      template_id = set.String("template", "milestone-escrow", "starter template id");
      params = set.String("params", "", "comma-separated key=value param overrides (flux for amounts)");
    }
    if (sub == "oracle") ref = set.String("ref", "", "oracle feed ref (the param key naming the authorized oracle address)");
  }

  // passphrase_file is defined for every subcommand, so dereferencing it here never meets null.
  base::Result<wallet::Wallet> OpenSigner() const { return openSigner(*walletdir, *wallet, *keystore, *passphrase_file); }

  FlagSet set;
  std::string* rpc;
  std::string* rpc_token;
  std::string* walletdir;
  std::string* wallet;
  std::string* keystore;
  std::string* passphrase_file;
  std::string* id;
  std::string* fee;
  uint64_t* amount = nullptr;
  std::string* template_id = nullptr;
  std::string* params = nullptr;
  std::string* ref = nullptr;
};

// Header values may hold visible characters, blanks and tabs, never line breaks.
bool ValidHeaderValue(std::string_view value) {
  // Bytes are read as unsigned, so bytes of 0x80 and above pass. Only C0 controls other than tab,
  // and DEL, fail; a token ending in "\r\n" is refused instead of splitting the header line.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// GET "/chain/contract" with the reply's integers kept exact: the typed client hands numbers
// out as doubles, which would round a large balance or time on the way to the screen.
base::Result<std::string> FetchRecord(const std::string& url, const std::string& token, const std::string& id) {
  // The typed client is used here only for its base URL.
  const rpcclient::Client client = rpcClient(url, token);
  std::string bearer = token;
  if (bearer.empty()) {
    // The environment variable is consulted only when the flag's token is empty.
    if (const char* env = std::getenv(kRpcTokenEnv)) bearer = env;
  }
  rpcclient::HttpRequest request;
  request.method = "GET";
  // EncodeQuery encodes the id, so characters such as '&' in an id cannot add query parameters.
  request.url = client.base() + "/chain/contract?" + rpcclient::EncodeQuery({{"id", id}});
  request.timeout = rpcclient::kRequestTimeout;
  if (!bearer.empty()) {
    // The token is checked before it is placed into a header line.
    if (!ValidHeaderValue(bearer)) return Fail("rpc: the bearer token holds characters a header cannot carry");
    request.headers.push_back("Authorization: Bearer " + bearer);
  }
  auto reply = rpcclient::Perform(request);
  if (!reply) return Fail(reply.error());
  std::string text;
  // decode hands the parsed reply to the callback; text is set only when formatting succeeds, and
  // otherwise the failure comes back through decoded.
  auto decoded = rpcclient::decode(*reply, [&](const nlohmann::json& v) -> base::Status {
    auto formatted = formatContractRecord(v);
    if (!formatted) return Fail(formatted.error());
    text = std::move(*formatted);
    return {};
  });
  if (!decoded) return Fail(explainRpcError(decoded.error()));
  return text;
}

base::Status RunShow(const std::vector<std::string>& args) {
  ContractFlags f("show");
  ParseOrExit(f.set, args);
  // Checked before any request, so a missing id costs no network call.
  if (f.id->empty()) return Fail("--id is required");
  auto text = FetchRecord(*f.rpc, *f.rpc_token, *f.id);
  if (!text) return Fail(text.error());
  Out(*text);
  return {};
}

base::Status RunDeploy(const std::vector<std::string>& args) {
  ContractFlags f("deploy");
  ParseOrExit(f.set, args);
  auto signer = f.OpenSigner();
  if (!signer) return Fail(signer.error());
  // TemplateByID returns null for an unknown id, which is reported with the id quoted.
  const zelkscript::Template* tmpl = zelkscript::TemplateByID(*f.template_id);
  if (tmpl == nullptr) return Fail(fmt::format("unknown template {}", base::GoQuote(*f.template_id)));
  zelkscript::ContractSpec spec = tmpl->Build(signer->Address(), Timestamp());
  // Overrides are applied before compiling, so the reported id and address reflect them.
  applyParamOverrides(spec, *f.params);
  auto compiled = zelkscript::Compile(spec);
  // A spec that fails to compile is never submitted.
  if (!compiled) return Fail(compiled.error());
  auto fee = ParseAmount(*f.fee);
  if (!fee) return Fail(fee.error());
  core::ContractOp op;
  op.kind = "deploy";
  op.spec = std::move(spec);
  // A deploy moves no coins: the amount is 0 and only the fee is paid.
  auto txid = submitOp(*f.rpc, *f.rpc_token, *signer, 0, *fee, std::move(op));
  if (!txid) return Fail(txid.error());
  Out(fmt::format("deploying contract\n  id      : {}\n  address : {}\n  txid    : {}\n", compiled->contract_id,
                  compiled->contract_address, *txid));
  return {};
}

base::Status RunFund(const std::vector<std::string>& args) {
  ContractFlags f("fund");
  ParseOrExit(f.set, args);
  // --amount defaults to 0, so an explicit --amount 0 is refused as missing. The amount is already
  // in flux and does not go through ParseAmount.
  if (f.id->empty() || *f.amount == 0) return Fail("--id and --amount are required");
  auto signer = f.OpenSigner();
  if (!signer) return Fail(signer.error());
  auto fee = ParseAmount(*f.fee);
  if (!fee) return Fail(fee.error());
  auto txid = submitOp(*f.rpc, *f.rpc_token, *signer, *f.amount, *fee, core::ContractOp{.kind = "fund", .contract_id = *f.id});
  if (!txid) return Fail(txid.error());
  Out(fmt::format("funded {} flux to contract {}\n  txid: {}\n", *f.amount, *f.id, *txid));
  return {};
}

// "approve" and "invoke".
base::Status RunCall(const std::string& kind, const std::vector<std::string>& args) {
  // kind is "approve" or "invoke"; ContractFlags adds no extra flags for either.
  ContractFlags f(kind);
  ParseOrExit(f.set, args);
  if (f.id->empty()) return Fail("--id is required");
  auto signer = f.OpenSigner();
  if (!signer) return Fail(signer.error());
  auto fee = ParseAmount(*f.fee);
  if (!fee) return Fail(fee.error());
  auto txid = submitOp(*f.rpc, *f.rpc_token, *signer, 0, *fee, core::ContractOp{.kind = kind, .contract_id = *f.id});
  if (!txid) return Fail(txid.error());
  Out(fmt::format("{} submitted for contract {}\n  txid: {}\n", kind, *f.id, *txid));
  return {};
}

base::Status RunOracle(const std::vector<std::string>& args) {
  ContractFlags f("oracle");
  ParseOrExit(f.set, args);
  // Both are checked before the signer is opened, so no passphrase is read for a call that would
  // be refused.
  if (f.id->empty() || f.ref->empty()) return Fail("--id and --ref are required");
  auto signer = f.OpenSigner();
  if (!signer) return Fail(signer.error());
  auto fee = ParseAmount(*f.fee);
  if (!fee) return Fail(fee.error());
  auto txid = submitOp(*f.rpc, *f.rpc_token, *signer, 0, *fee,
                       core::ContractOp{.kind = "oracle", .contract_id = *f.id, .ref = *f.ref});
  if (!txid) return Fail(txid.error());
  Out(fmt::format("oracle feed {} fired for contract {}\n  txid: {}\n", base::GoQuote(*f.ref), *f.id, *txid));
  return {};
}

}  // namespace

base::Status runContract(const std::vector<std::string>& args) {
  // With no subcommand the usage line is returned as the error.
  if (args.empty()) return Fail(std::string(kUsage));
  const std::string& sub = args[0];
  // The subcommand word is dropped, so each Run function parses only its flags.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "deploy") return RunDeploy(rest);
  if (sub == "fund") return RunFund(rest);
  if (sub == "approve" || sub == "invoke") return RunCall(sub, rest);
  if (sub == "oracle") return RunOracle(rest);
  if (sub == "show") return RunShow(rest);
  return Fail(fmt::format("unknown contract subcommand {}", base::GoQuote(sub)));
}

void applyParamOverrides(zelkscript::ContractSpec& spec, std::string_view overrides) {
  if (overrides.empty()) return;
  std::map<std::string, std::string, std::less<>> values;
  // The test is start <= size so that the text after the last comma is still read; a trailing
  // comma adds one empty item, which is skipped. For example, "a=1, b = 2,c" yields a="1" and
  // b="2", and "c" is skipped.
  for (size_t start = 0; start <= overrides.size();) {
    size_t comma = overrides.find(',', start);
    if (comma == std::string_view::npos) comma = overrides.size();
    const std::string item = base::TrimSpace(overrides.substr(start, comma - start));
    start = comma + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    // The split happens at the first '=', so "x=a=b" sets x to "a=b". A repeated key overwrites
    // the earlier value.
    values[base::TrimSpace(std::string_view(item).substr(0, eq))] = base::TrimSpace(std::string_view(item).substr(eq + 1));
  }
  // The overrides are still parsed when the spec has no params; nothing is applied then.
  if (!spec.params) return;
  for (zelkscript::Param& p : *spec.params) {
    // Only keys that name an existing parameter change anything; the others are dropped without
    // notice.
    if (auto it = values.find(p.key); it != values.end()) p.value = it->second;
  }
}

base::Result<std::string> submitOp(const std::string& rpc_url, const std::string& token, const wallet::Wallet& w,
                                   uint64_t amount, uint64_t fee, core::ContractOp op) {
  const rpcclient::Client client = rpcClient(rpc_url, token);
  const std::string from = w.Address();
  // This reply supplies the nonce and the figures checkFunds tests.
  auto account = senderAccount(client, from);
  if (!account) return Fail(explainRpcError(account.error().Wrap("fetch account")));
  // Only what the sender's own pooled transactions take is checked here: a sum past 2^64, and
  // anything the ledger alone refuses, is left to the node as before.
  uint64_t need = 0;
  // The check runs only when the sender has pooled transactions and amount + fee does not
  // overflow. With pending_txs 0, or amount 2^64-1 and fee 1, nothing is checked here and the node
  // decides.
  if (account->pending_txs > 0 && !__builtin_add_overflow(amount, fee, &need)) {
    if (auto covered = checkFunds(*account, need); !covered) return Fail(covered.error());
  }
  core::Transaction tx;
  tx.from = from;
  // tx.to is left empty; the op names the contract instead.
  tx.amount = amount;
  tx.fee = fee;
  tx.nonce = account->nonce;
  tx.timestamp = Timestamp();
  tx.op = std::move(op);
  if (auto signed_ok = tx.Sign(w); !signed_ok) return Fail(signed_ok.error());
  auto txid = client.SubmitTx(tx);
  if (!txid) return Fail(explainRpcError(txid.error()));
  return txid;
}

// The writer's style controls indentation, member order and escaping, and integers keep the exact
// form the parser gave them.
base::Result<std::string> formatContractRecord(const nlohmann::json& record) {
  // A generic map, as the record is read: null stays null, anything but an object is refused.
  if (!record.is_null() && !record.is_object()) {
    // The message follows the wording Go's encoding/json uses for the same mismatch.
    return Fail(std::string("json: cannot unmarshal ") + base::JsonKindName(record) +
                " into value of type map[string]interface {}");
  }
  base::JsonWriter w(base::JsonStyle::kReply, 2);
  w.Value(record);
  // A value the writer cannot render, or a document it did not close, is refused rather than
  // printed in part.
  if (w.failed() || !w.complete()) return Fail("json: unsupported value in contract record");
  return w.Take() + "\n";
}

}  // namespace zelk::cli
