// The "contract" and "miner" commands as real processes against a real node: a contract from a
// built-in template deployed and driven on chain, and blocks mined through getwork across a
// restart of the node.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "e2e/process.h"
#include "node/node.h"
#include "rpcclient/client.h"
#include "rpcclient/http.h"
#include "wallet/keys.h"
#include "wallet/keystore.h"

namespace zelk::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// True once standard output matches pattern within the time.
bool OutputMatches(const Zelkmint& p, const std::regex& pattern, milliseconds limit = seconds(20)) {
  return Eventually([&] { return std::regex_search(p.out(), pattern); }, limit);
}

std::string AddressOf(const char* key_hex) {
  auto w = wallet::FromPrivateKeyHex(key_hex);
  return w ? w->Address() : "";
}

// A GET on the node, its body read with exact integers; null on any failure.
nlohmann::json GetExact(const std::string& url) {
  rpcclient::HttpRequest request{.method = "GET", .url = url, .timeout = seconds(5)};
  auto reply = rpcclient::Perform(request);
  if (!reply || reply->status != 200) return nullptr;
  auto v = base::ParseJson(reply->body);
  return v ? *v : nullptr;
}

// A node on a free RPC port, started and ready, with its chain in dir/name.
struct NodeProcess {
  NodeProcess(const TempDir& dir, const std::string& name, uint16_t rpc_port, std::vector<std::string> extra = {})
      : url("http://127.0.0.1:" + std::to_string(rpc_port)) {
    std::vector<std::string> args = {"node", "--datadir", dir.Join(name), "--p2p", "127.0.0.1:0", "--rpc",
                                     "127.0.0.1:" + std::to_string(rpc_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    process.emplace(dir, name, args);
    ready = process->WaitForOutput("Press Ctrl-C to stop.\n");
  }
  std::string url;
  std::optional<Zelkmint> process;
  bool ready = false;
};

TEST(ContractProcess, EscrowDeployedFundedInvokedApprovedAndShown) {
  TempDir dir;
  const char* signer_key = "c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0001";
  auto signer = wallet::FromPrivateKeyHex(signer_key);
  ASSERT_TRUE(signer.has_value());
  const std::string keystore = dir.Join("signer.json");
  ASSERT_TRUE(wallet::Save(*signer, keystore, "").has_value());
  const std::string buyer = signer->Address();
  const std::string seller = AddressOf("c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0002");

  // The node mines to the signer, who then has coins for fees and funding.
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  NodeProcess node(dir, "node", port, {"--mine", "--miner-address", buyer, "--cpus", "1"});
  ASSERT_TRUE(node.ready) << node.process->out() << node.process->err();
  const rpcclient::Client client = rpcclient::New(node.url);
  auto nonce = [&] {
    auto a = client.Account(buyer);
    return a ? a->nonce : 0;
  };
  ASSERT_TRUE(Eventually([&] {
    auto a = client.Account(buyer);
    return a && a->balance >= 200'000'000;
  }));

  int step = 0;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "contract");
    args.insert(args.end(), {"--rpc", node.url, "--keystore", keystore});
    return RunZelkmint(dir, "step" + std::to_string(step++), args);
  };
  const std::string record_url = node.url + "/chain/contract?id=";

  const Finished deploy =
      run({"deploy", "--template", "milestone-escrow", "--params",
           "buyer=" + buyer + ", seller=" + seller + ", amount=150000000"});
  ASSERT_EQ(deploy.status, 0) << deploy.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(deploy.out, m,
                               std::regex("deploying contract\n  id      : ([0-9a-f]{64})\n  address : (W\\w{33})\n"
                                          "  txid    : ([0-9a-f]{64})\n")))
      << deploy.out;
  const std::string id = m[1], address = m[2];
  ASSERT_TRUE(Eventually([&] { return GetExact(record_url + id).is_object(); })) << node.process->err();
  nlohmann::json record = GetExact(record_url + id);
  EXPECT_EQ(record["vm"]["status"], "deployed");
  EXPECT_EQ(record["vm"]["address"], address);
  EXPECT_EQ(record["vm"]["params"]["seller"], seller);
  EXPECT_EQ(nonce(), 1u);

  const Finished fund = run({"fund", "--id", id, "--amount", "150000000"});
  ASSERT_EQ(fund.status, 0) << fund.err;
  EXPECT_TRUE(fund.out.starts_with("funded 150000000 flux to contract " + id + "\n  txid: ")) << fund.out;
  ASSERT_TRUE(Eventually([&] { return GetExact(record_url + id)["vm"]["balance"] == 150'000'000; }));
  EXPECT_EQ(GetExact(record_url + id)["vm"]["status"], "funded");

  // Invoking fires nothing here (release waits for an approval) but is applied: the nonce moves.
  const Finished invoke = run({"invoke", "--id", id});
  ASSERT_EQ(invoke.status, 0) << invoke.err;
  EXPECT_TRUE(invoke.out.starts_with("invoke submitted for contract " + id + "\n  txid: ")) << invoke.out;
  ASSERT_TRUE(Eventually([&] { return nonce() == 3; }));
  EXPECT_EQ(GetExact(record_url + id)["vm"]["status"], "funded");

  // An oracle report from an address the contract does not name is refused by the node.
  const Finished oracle = run({"oracle", "--id", id, "--ref", "seller"});
  EXPECT_EQ(oracle.status, 1);
  EXPECT_EQ(oracle.out, "");
  EXPECT_TRUE(oracle.err.starts_with("error: rpc: ")) << oracle.err;
  EXPECT_NE(oracle.err.find("oracle op not signed by the authorized oracle"), std::string::npos) << oracle.err;

  // The buyer's approval releases the escrow to the seller.
  const Finished approve = run({"approve", "--id", id});
  ASSERT_EQ(approve.status, 0) << approve.err;
  EXPECT_TRUE(approve.out.starts_with("approve submitted for contract " + id + "\n  txid: ")) << approve.out;
  ASSERT_TRUE(Eventually([&] { return GetExact(record_url + id)["vm"]["status"] == "settled"; }));
  auto paid = client.Account(seller);
  ASSERT_TRUE(paid.has_value());
  EXPECT_EQ(paid->balance, 150'000'000u);

  // "show" writes what the node holds, members sorted, indented by two.
  const Finished show = run({"show", "--id", id});
  ASSERT_EQ(show.status, 0) << show.err;
  auto shown = base::ParseJson(show.out);
  ASSERT_TRUE(shown.has_value()) << show.out;
  EXPECT_EQ(*shown, GetExact(record_url + id));
  EXPECT_EQ((*shown)["vm"]["balance"], 0);
  EXPECT_EQ((*shown)["vm"]["executed"]["release"], true);
  EXPECT_TRUE((*shown)["vm"]["approvals"].contains(buyer));
  EXPECT_TRUE(show.out.starts_with("{\n  \"")) << show.out;
  EXPECT_TRUE(show.out.ends_with("\n}\n"));
  EXPECT_NE(show.out.find("\n    \"status\": \"settled\"\n"), std::string::npos) << show.out;

  const Finished unknown = run({"show", "--id", std::string(64, '0')});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: rpc: contract not deployed on-chain\n");
}

TEST(ContractProcess, FlagsTakePlainDecimalFlux) {
  TempDir dir;
  int n = 0;
  for (const char* amount : {"1.5", "0x10", "-1", "1e3"}) {
    const Finished run = RunZelkmint(dir, "amount" + std::to_string(n++), {"contract", "fund", "--id", "x", "--amount", amount});
    EXPECT_EQ(run.status, 2) << amount;
    EXPECT_NE(run.err.find("  -amount uint\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // --amount belongs to fund only, --template to deploy only.
  EXPECT_EQ(RunZelkmint(dir, "approve", {"contract", "approve", "--amount", "5"}).status, 2);
  EXPECT_EQ(RunZelkmint(dir, "fund", {"contract", "fund", "--template", "subscription"}).status, 2);
  const Finished help = RunZelkmint(dir, "help", {"contract", "deploy", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of contract:\n")) << help.err;
  EXPECT_NE(help.err.find("  -params string\n"), std::string::npos) << help.err;
}

TEST(MinerProcess, MinesThroughGetworkAndRetriesAcrossANodeRestart) {
  TempDir dir;
  const std::string payee = AddressOf("c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0003");
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  std::optional<NodeProcess> node;
  node.emplace(dir, "node", port);
  ASSERT_TRUE(node->ready) << node->process->err();
  const std::string url = node->url;

  const auto started = steady_clock::now();
  Zelkmint miner(dir, "miner", {"miner", "--rpc", url, "--address", payee, "--cpus", "1"});
  const std::string start_line = "mining ZELK to " + payee + " via " + url + " with 1 workers\n";
  ASSERT_TRUE(OutputMatches(miner, std::regex("block 2 accepted: [0-9a-f]{64}\n"))) << miner.out() << miner.err();
  EXPECT_TRUE(miner.out().starts_with(start_line + "block 1 accepted: ")) << miner.out();

  // Each accepted line names a block of the node's chain that pays the miner.
  std::smatch m;
  const std::string out = miner.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("block 1 accepted: ([0-9a-f]{64})\n")));
  nlohmann::json block = GetExact(url + "/block?height=1");
  ASSERT_TRUE(block.is_object());
  EXPECT_EQ(block["transactions"][0]["to"], payee);
  EXPECT_EQ(GetExact(url + "/block?hash=" + std::string(m[1]))["header"]["height"], 1);

  // The hash rate comes every 5 s.
  const std::regex rate("hashrate: [0-9]+\\.[0-9]{2} kH/s \\(total [0-9]+ hashes\\)\n");
  ASSERT_TRUE(OutputMatches(miner, rate, seconds(10))) << miner.out();
  EXPECT_GE(steady_clock::now() - started, milliseconds(4900));

  // With the node gone the miner says so and retries; once it is back, mining goes on from the
  // chain the node kept.
  node->process->Kill();
  const size_t before = miner.out().size();
  ASSERT_TRUE(Eventually([&] {
    std::string since = miner.out().substr(before);
    size_t first = since.find("getwork failed: ");
    return first != std::string::npos && since.find("getwork failed: ", first + 1) != std::string::npos;
  }, seconds(15))) << miner.out();
  std::string since = miner.out().substr(before);
  EXPECT_TRUE(std::regex_search(since, std::regex("getwork failed: Get \"" + url + "/getwork\\?address=" + payee +
                                                  "\": [^\n]+ \\(retrying\\)\n")))
      << since;

  node.emplace(dir, "node", port);
  ASSERT_TRUE(node->ready) << node->process->err();
  const size_t restarted = miner.out().size();
  ASSERT_TRUE(Eventually([&] {
    return std::regex_search(miner.out().substr(restarted), std::regex("block [0-9]+ accepted: "));
  })) << miner.out();
  auto status = rpcclient::New(url).Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_GE(rpcclient::Member(*status, "height").get<double>(), 3);
  EXPECT_EQ(miner.err(), "");
}

TEST(MinerProcess, StartLineAndRefusals) {
  TempDir dir;
  const std::string payee = AddressOf("c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0004");
  // Nothing listens there: the miner starts with every core and keeps asking.
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort());
  Zelkmint miner(dir, "down", {"miner", "--rpc", url, "--address", payee, "--cpus", "0"});
  ASSERT_TRUE(miner.WaitForOutput("(retrying)\n"));
  EXPECT_TRUE(miner.out().starts_with("mining ZELK to " + payee + " via " + url + " with " +
                                      std::to_string(node::LogicalProcessors()) + " workers\ngetwork failed: "))
      << miner.out();

  // No address and no wallet in the (empty) home folder; a malformed address.
  Zelkmint none(dir, "none", {"miner", "--rpc", url});
  EXPECT_EQ(none.Wait(), 1);
  EXPECT_EQ(none.err(), "error: a valid --address (or keystore) is required to receive rewards\n");
  EXPECT_EQ(none.out(), "");
  Zelkmint bad(dir, "bad", {"miner", "--rpc", url, "--address", payee + "x"});
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_EQ(bad.err(), "error: a valid --address (or keystore) is required to receive rewards\n");
  const Finished cpus = RunZelkmint(dir, "cpus", {"miner", "--address", payee, "--cpus", "1.5"});
  EXPECT_EQ(cpus.status, 2);
  EXPECT_NE(cpus.err.find("  -cpus int\n"), std::string::npos) << cpus.err;
  EXPECT_EQ(cpus.out, "");
}

}  // namespace
}  // namespace zelk::e2e
