// The "explorer" command, and the node command's --explorer, as real zelkmint processes on a
// chain mined beforehand into a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/genesis.h"
#include "core/test_chain.h"
#include "e2e/process.h"
#include "httpx/listener.h"
#include "httpx/test_client.h"

namespace zelk::cli {
namespace {

using core::testing::NextBlock;
using core::testing::SignedTransfer;
using core::testing::TestWallet;
using e2e::FreePort;
using e2e::TempDir;
using e2e::Zelkmint;
using httpx::testing::RawConn;
using httpx::testing::Reply;

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Sends one raw HTTP/1.1 GET and passes 10000 to ReadReply as its wait limit. A failed connect,
// send or read records a test failure and returns a default Reply, so the caller's own checks fail
// on it instead of the test stopping.
Reply Get(uint16_t port, const std::string& target) {
  RawConn c(port);
  std::optional<Reply> r;
  if (c.connected() && c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n")) {
    r = c.ReadReply(false, 10000);
  }
  if (!r) ADD_FAILURE() << "no reply from port " << port << " to " << target;
  return r.value_or(Reply{});
}

TEST(ExplorerProcess, ServesTheWholeChainAndItsRpcTakesNoToken) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const wallet::Wallet w0 = TestWallet(0), w1 = TestWallet(1);
  const core::Transaction transfer = SignedTransfer(w0, w1.Address(), 700, 3, 0);
  {
    // The chain is built in an inner scope so this handle is gone before the explorer process
    // opens the same data folder.
    auto chain = core::NewBlockchain(data);
    ASSERT_TRUE(chain) << chain.error().message();
    // Block 1 pays its coinbase to w0, which funds the transfer. Block 2 pays w1 and carries that
    // transfer, so the chain ends at height 2 and w1 appears in two transactions.
    core::Block b1 = NextBlock(*(*chain)->Tip(), w0.Address());
    ASSERT_TRUE((*chain)->AddBlock(b1));
    ASSERT_TRUE((*chain)->AddBlock(NextBlock(b1, w1.Address(), {.txs = {transfer}})));
  }

  const uint16_t http = FreePort(), p2p = FreePort(), rpc = FreePort();
  ASSERT_TRUE(http && p2p && rpc);
  // The token is put in the environment only so the last check can show that this node's RPC does
  // not require it.
  Zelkmint ex(dir, "explorer",
              {"explorer", "--http", Loopback(http), "--datadir", data, "--p2p", Loopback(p2p),
               "--rpc", Loopback(rpc)},
              {"ZELK_RPC_TOKEN=e2e-token"});
  ASSERT_TRUE(ex.WaitForOutput("Press Ctrl-C to stop.\n")) << ex.out() << ex.err();
  // The banner must match exactly, including the height read from the mined folder.
  EXPECT_EQ(ex.out(), "ZelkMint explorer\n  web    : http://" + Loopback(http) +
                          "\n  supply : http://" + Loopback(http) + "/api/supply\n  p2p    : " +
                          Loopback(p2p) + "\n  height : 2\n"
                          "Serving the block explorer and supply API. Press Ctrl-C to stop.\n");

  Reply max = Get(http, "/api/supply/max");
  EXPECT_EQ(max.status, 200);
  EXPECT_EQ(max.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(max.body, "229999999.76900000");
  EXPECT_EQ(Get(http, "/healthz").body, "{\"height\":2,\"status\":\"ok\"}\n");
  nlohmann::json stats = nlohmann::json::parse(Get(http, "/api/stats").body, nullptr, false);
  EXPECT_EQ(stats["height"], 2);
  // Beyond the genesis transactions there are three: one coinbase in each of the two blocks, plus
  // the transfer.
  EXPECT_EQ(stats["total_transactions"], core::GenesisBlock().transactions.size() + 3);
  EXPECT_EQ(stats["max_supply"], "229999999.76900000");
  nlohmann::json addr =
      nlohmann::json::parse(Get(http, "/api/address/" + w1.Address()).body, nullptr, false);
  EXPECT_EQ(addr["tx_count"], 2);  // its coinbase and the transfer
  EXPECT_EQ(addr["transactions"][0]["txid"], transfer.ID());

  // ZELK_RPC_TOKEN is not applied to this node's RPC.
  EXPECT_EQ(Get(rpc, "/status").status, 200);

  // SIGTERM must end with status 0 and the farewell after a blank line, the same as Ctrl-C.
  ex.Signal(SIGTERM);
  EXPECT_EQ(ex.Wait(), 0);
  EXPECT_TRUE(ex.out().ends_with("Press Ctrl-C to stop.\n\nshutting down.\n")) << ex.out();
}

TEST(ExplorerProcess, NodeCommandServesTheExplorerAndBothFailOnATakenAddress) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  auto taken = httpx::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string in_use =
      "error: node: start explorer: listen tcp " + taken->addr() + ": bind: address already in use\n";
  const std::vector<std::string> common = {"--datadir", data, "--p2p", "127.0.0.1:0", "--rpc",
                                           "127.0.0.1:0"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return args;
  };

  Zelkmint ex(dir, "explorer", with({"explorer", "--http", taken->addr()}));
  EXPECT_EQ(ex.Wait(), 1);
  EXPECT_EQ(ex.err(), in_use);
  EXPECT_EQ(ex.out(), "");
  Zelkmint node_taken(dir, "node-taken", with({"node", "--explorer", taken->addr()}));
  EXPECT_EQ(node_taken.Wait(), 1);
  EXPECT_EQ(node_taken.err(), in_use);

  const uint16_t http = FreePort();
  Zelkmint node(dir, "node", with({"node", "--explorer", Loopback(http)}));
  ASSERT_TRUE(node.WaitForOutput("Press Ctrl-C to stop.\n")) << node.err();
  EXPECT_NE(node.out().find("  explorer : http://" + Loopback(http) + "\n"), std::string::npos);
  EXPECT_EQ(Get(http, "/healthz").body, "{\"height\":0,\"status\":\"ok\"}\n");
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace zelk::cli
