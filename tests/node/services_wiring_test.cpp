// The node's four services as New builds them, the merchant's payments going through the
// node, and the block explorer that Start serves when an address is configured.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/registry.h"
#include "core/genesis.h"
#include "escrow/escrow.h"
#include "httpx/listener.h"
#include "merchant/merchant.h"
#include "nameservice/registry.h"
#include "node/node.h"
#include "rpc_fixture.h"

namespace zelk::node::testing {
namespace {

// Connects to the port of the explorer's bound address and sends a bare HTTP/1.1 GET with only a
// Host header, then reads the reply with 20000 as its wait limit. If the connection, the send or
// the read fails, it records a non-fatal failure and returns an empty Reply, so the calling test
// goes on and fails at its own checks.
Reply ExplorerGet(const Node& n, std::string_view target) {
  RawConn c(PortOf(n.ExplorerBoundAddr()));
  std::optional<Reply> r;
  if (c.connected() && c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n")) {
    r = c.ReadReply(false, 20000);
  }
  if (!r) {
    ADD_FAILURE() << "no explorer reply to " << target;
    return Reply{};
  }
  return *r;
}

nlohmann::json ExplorerJson(const Node& n, std::string_view target) {
  Reply r = ExplorerGet(n, target);
  EXPECT_EQ(r.status, 200) << target << ": " << Clip(r.body);
  // Parses with exceptions turned off, so a body that is not JSON yields a discarded value instead
  // of throwing, and the field comparisons after it fail.
  return nlohmann::json::parse(r.body, nullptr, false);
}

// A freshly started node has all four services built and empty, and a merchant payment is admitted
// or refused by the node's mempool.
TEST(NodeServices, BuiltEmptyAndTheMerchantPaysThroughTheNode) {
  TestNode t;
  ASSERT_TRUE(t.Start());
  Node& n = *t.node;
  ASSERT_NE(n.Tags, nullptr);
  ASSERT_NE(n.Escrow, nullptr);
  ASSERT_NE(n.Merchant, nullptr);
  ASSERT_NE(n.Contracts, nullptr);
  // Lookups on the empty name, escrow and contract registries all come back empty.
  EXPECT_FALSE(n.Tags->Resolve("alice"));
  EXPECT_FALSE(n.Escrow->Get("esc_000000000000000000000000"));
  EXPECT_FALSE(n.Contracts->Get("0000"));
  EXPECT_EQ(n.ExplorerBoundAddr(), "");  // no explorer address, no explorer

  const wallet::Wallet payer = TestWallet(0), shop = TestWallet(1), broke = TestWallet(2);
  // Only the payer gets mined coins. The broke wallet never receives any, so its transfer must
  // fail admission.
  t.Mine(payer.Address());
  auto merchant = n.Merchant->RegisterMerchant("Shop", shop.Address(), "");
  ASSERT_TRUE(merchant) << merchant.error().message();
  auto invoice = n.Merchant->CreateInvoice(merchant->APIKey, {.Amount = 1000});
  ASSERT_TRUE(invoice) << invoice.error().message();

  // The node's own admission decides: a payment the mempool refuses is not recorded.
  auto refused = n.Merchant->PayInvoice(invoice->ID, SignedTransfer(broke, shop.Address(), 1000, 1, 0));
  // The refusal message is the merchant's prefix wrapped around core's reason, and the mempool
  // stays at zero, so nothing of the refused payment is kept.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "merchant: payment rejected: core: insufficient funds");
  EXPECT_EQ(n.Mempool->Size(), 0u);

  core::Transaction pay = SignedTransfer(payer, shop.Address(), 1000, 5, 0);
  auto paid = n.Merchant->PayInvoice(invoice->ID, pay);
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->Status, merchant::InvoiceStatus::kPaid);
  // The paid invoice carries the ID of the accepted transaction, and that same transaction sits in
  // the mempool.
  EXPECT_EQ(paid->TxID, pay.ID());
  EXPECT_TRUE(n.Mempool->Has(pay.ID()));
}

TEST(NodeExplorer, IndexesTheWholeChainBeforeServingThenFollowsIt) {
  TestNode t;
  ASSERT_TRUE(t.Start());
  const wallet::Wallet w0 = TestWallet(0), w1 = TestWallet(1);
  t.Mine(w0.Address());
  core::Transaction transfer = SignedTransfer(w0, w1.Address(), 700, 3, 0);
  t.Mine(w1.Address(), {transfer});
  // Dropping the node lets the second Start build a new one from the changed t.cfg over the two
  // blocks already mined.
  t.node.reset();

  // The same folder again, now with an explorer and a token on the RPC.
  t.cfg.ExplorerAddr = "127.0.0.1:0";
  t.cfg.RPCToken = "secret-token";
  ASSERT_TRUE(t.Start());
  Node& n = *t.node;
  ASSERT_NE(n.ExplorerBoundAddr(), "");
  // With RPCToken set, this plain status request to the RPC is answered with 401.
  EXPECT_EQ(t.Get("/status").status, 401);

  // No bearer check on the explorer.
  ExpectJson(ExplorerGet(n, "/healthz"), 200, R"({"height":2,"status":"ok"})");
  const size_t genesis_txs = core::GenesisBlock().transactions.size();
  nlohmann::json stats = ExplorerJson(n, "/api/stats");
  // Genesis transactions plus 3: the coinbases of blocks 1 and 2 and the transfer in block 2.
  EXPECT_EQ(stats["total_transactions"], genesis_txs + 3);
  EXPECT_EQ(stats["tip_hash"], n.Chain->Tip()->Hash());
  nlohmann::json tx = ExplorerJson(n, "/api/tx/" + transfer.ID());
  EXPECT_EQ(tx["location"]["height"], 2);
  // The transfer is at height 2 and the tip is at 2, so 2 - 2 + 1 gives 1 confirmation.
  EXPECT_EQ(tx["confirmations"], 1);

  // New tips reach the index; the counters are the mempool's and the peer server's.
  core::Block b3 = t.Mine(w1.Address());
  // This transfer only enters the mempool. That is why total_transactions grows by one, for b3's
  // coinbase alone, while mempool reads 1.
  ASSERT_TRUE(n.SubmitTransaction(SignedTransfer(w1, w0.Address(), 10, 1, 0)));
  stats = ExplorerJson(n, "/api/stats");
  EXPECT_EQ(stats["height"], 3);
  EXPECT_EQ(stats["total_transactions"], genesis_txs + 4);
  EXPECT_EQ(stats["mempool"], 1);
  EXPECT_EQ(stats["peers"], 0);
  tx = ExplorerJson(n, "/api/tx/" + b3.transactions[0].ID());
  EXPECT_EQ(tx["location"]["height"], 3);
  // After b3 the tip is at 3, so the height-2 transfer has 3 - 2 + 1 = 2 confirmations.
  EXPECT_EQ(ExplorerJson(n, "/api/tx/" + transfer.ID())["confirmations"], 2);
  Reply max = ExplorerGet(n, "/api/supply/max");
  EXPECT_EQ(max.status, 200);
  // This route answers with a plain decimal text with eight fractional digits, not JSON.
  EXPECT_EQ(max.body, "229999999.76900000");
}

// A taken explorer address makes Start fail, yet the RPC and peer servers it already started keep
// answering.
TEST(NodeExplorer, AddressInUseFailsWhileThePeerAndRpcServersKeepRunning) {
  // The listener stays open for the whole test so its address remains occupied.
  auto taken = httpx::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  TestNode t;
  t.cfg.ExplorerAddr = taken->addr();
  auto built = New(t.cfg);
  // New does not bind the explorer, so it succeeds and the failure only shows at Start.
  ASSERT_TRUE(built);
  t.node = std::move(*built);
  auto started = t.node->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "node: start explorer: listen tcp " + taken->addr() + ": bind: address already in use");
  EXPECT_EQ(t.node->ExplorerBoundAddr(), "");
  EXPECT_EQ(t.Get("/healthz").status, 200);
  RawConn peer(PortOf(t.node->P2P->BoundAddr()));
  EXPECT_TRUE(peer.connected());
}

}  // namespace
}  // namespace zelk::node::testing
