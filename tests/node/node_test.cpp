// Building and starting a node, and its operations for the RPC: transaction submission and
// relay, work issued and accepted with the mempool kept in step, and the dry check.
#include "node/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "core/pow.h"
#include "httpx/listener.h"
#include "node/miner.h"
#include "rpc_fixture.h"

namespace zelk::node::testing {
namespace {

using core::testing::Solve;

// For each bad address the same config is tried twice. With Mine set, New refuses and echoes the
// address quoted with escapes, so a tab comes back as \t. With Mine cleared, the same address
// builds a node that has no miner at all.
TEST(NodeNew, MinerAddressIsCheckedOnlyWhenMining) {
  TempDir dir;
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"", "node: mining enabled but miner address \"\" is invalid"},
      {"WhgToZN7oNwPWan29uCt8YExAw6hnFex4", "node: mining enabled but miner address "
                                            "\"WhgToZN7oNwPWan29uCt8YExAw6hnFex4\" is invalid"},
      {"bad\taddr", "node: mining enabled but miner address \"bad\\taddr\" is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Every case uses one data folder. The node held in off is destroyed at the end of its
    // iteration, before the next New opens the same folder, and the limits test shows a live node
    // keeps that folder locked.
    Config cfg{.DataDir = dir.path(), .P2PAddr = "127.0.0.1:0", .Mine = true, .MinerAddr = c.address};
    auto built = New(cfg);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.error);
    cfg.Mine = false;
    auto off = New(cfg);
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ((*off)->Miner, nullptr);
  }
  Config mining{.DataDir = dir.path(), .P2PAddr = "127.0.0.1:0", .Mine = true,
                .MinerAddr = TestWallet(0).Address()};
  auto built = New(mining);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_NE((*built)->Miner, nullptr);
  EXPECT_EQ((*built)->Miner->HashesTried(), 0u);  // built, not started
}

TEST(NodeNew, WorkerCountFollowsTheProcessors) {
  const int cpus = LogicalProcessors();
  EXPECT_GE(cpus, 1);
  // MinerWorkers treats a zero or negative request as "use every logical processor", and passes a
  // positive count through unchanged.
  EXPECT_EQ(MinerWorkers(0), cpus);
  EXPECT_EQ(MinerWorkers(-4), cpus);
  EXPECT_EQ(MinerWorkers(3), 3);
}

TEST(NodeNew, ChainErrorsComeBackUnchanged) {
  TempDir dir;
  std::string file = dir.path() + "/not-a-folder";
  std::ofstream(file) << "x";
  // The expected error comes from building the chain directly on a plain file, so New is shown to
  // pass the chain's message through without wrapping it.
  auto chain = core::NewBlockchain(file);
  ASSERT_FALSE(chain);
  auto built = New(Config{.DataDir = file, .P2PAddr = "127.0.0.1:0"});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), chain.error().message());
}

TEST(NodeStart, WithoutRpcOrExplorerOnlyThePeerServerRuns) {
  TestNode t;
  // An empty RPC address means no RPC listener: RPCBoundAddr stays empty while the peer server
  // still binds.
  t.cfg.RPCAddr = "";
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(t.node->RPCBoundAddr(), "");
  EXPECT_NE(t.node->P2P->BoundAddr(), "");
}

TEST(NodeStart, RpcAddressInUseFailsAfterThePeerServerListens) {
  // Holding a listener on the port makes the node's RPC bind fail, and Start prefixes the
  // listener's error with "node: start rpc: ".
  auto taken = httpx::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  TestNode t;
  t.cfg.RPCAddr = taken->addr();
  auto built = New(t.cfg);
  ASSERT_TRUE(built);
  // Start opens the peer listener before the RPC one, so after this failure the peer port still
  // accepts connections.
  auto started = (*built)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "node: start rpc: listen tcp " + taken->addr() + ": bind: address already in use");
  // The peer listener stays open.
  RawConn peer(PortOf((*built)->P2P->BoundAddr()));
  EXPECT_TRUE(peer.connected());
}

class NodeWork : public ::testing::Test {
 protected:
  // The node is started and block 1 is mined to wallet 0, so every test here begins at height 1
  // with wallet 0 funded and its nonce at 0.
  void SetUp() override {
    ASSERT_TRUE(t_.Start());
    t_.Mine(w0_.Address());  // wallet 0 holds 50 coins
  }
  Node& node() { return *t_.node; }

  GetWorkResponse Work(const std::string& payee) {
    auto work = node().GetWork(payee);
    EXPECT_TRUE(work) << work.error().message();
    // A failed GetWork is reported, but it yields an empty response so the test can carry on.
    return work ? *work : GetWorkResponse{};
  }

  TestNode t_;
  wallet::Wallet w0_ = TestWallet(0);
  wallet::Wallet w1_ = TestWallet(1);
};

TEST_F(NodeWork, GetWorkNeedsAValidAddressAndStampsNoEarlierThanTheParent) {
  auto bad = node().GetWork("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "node: invalid miner address \"nope\"");

  GetWorkResponse work = Work(w1_.Address());
  // The height is 2 because SetUp mined block 1. The bits are still the proof-of-work limit, whose
  // expanded target is the easiest one.
  EXPECT_EQ(work.Height, 2u);
  EXPECT_EQ(work.Bits, core::kPowLimitBits);
  EXPECT_EQ(work.Block.header.bits, work.Bits);
  EXPECT_EQ(work.Target, "0000ffff00000000000000000000000000000000000000000000000000000000");
  EXPECT_GE(work.Block.header.timestamp, node().Chain->Tip()->header.timestamp);
  EXPECT_EQ(work.Block.header.merkle_root, core::MerkleRoot(work.Block.transactions));

  // A tip stamped an hour ahead of the clock (the chain allows two): the candidate is not
  // older than its parent.
  core::Block ahead = NextBlock(*node().Chain->Tip(), w0_.Address(), {.spacing = 0});
  // Overwriting the timestamp changes the header, so the merkle root is set again and the block is
  // re-solved before it is submitted.
  ahead.header.timestamp = base::NowSeconds() + 3600;
  ahead.SetMerkleRoot();
  Solve(ahead);
  ASSERT_TRUE(node().SubmitWork(ahead));
  GetWorkResponse later = Work(w1_.Address());
  // The candidate carries exactly the parent's future stamp, not the earlier clock time.
  EXPECT_EQ(later.Block.header.timestamp, ahead.header.timestamp);
}

TEST_F(NodeWork, SubmittedTipPrunesTheMempoolAndASideBranchLeavesIt) {
  // Two candidates on one tip: the first before the payment arrived, the second with it.
  GetWorkResponse empty = Work(w1_.Address());
  core::Transaction pay = SignedTransfer(w0_, w1_.Address(), 1000, 5, 0);
  ASSERT_TRUE(node().SubmitTransaction(pay));
  GetWorkResponse with_pay = Work(w1_.Address());
  // The first candidate is a lone coinbase. The second, issued after the payment entered the pool,
  // holds the coinbase plus the payment.
  ASSERT_EQ(with_pay.Block.transactions.size(), 2u);
  ASSERT_EQ(empty.Block.transactions.size(), 1u);

  Solve(empty.Block);
  ASSERT_TRUE(node().SubmitWork(empty.Block));
  ASSERT_EQ(node().Chain->Tip()->Hash(), empty.Block.Hash());
  EXPECT_TRUE(node().Mempool->Has(pay.ID()));  // not in the new tip, still spendable

  // Equal work: stored on a side branch, accepted, and the payment stays pending.
  Solve(with_pay.Block);
  ASSERT_TRUE(node().SubmitWork(with_pay.Block));
  // Both blocks sit at height 2 on block 1, so the branch seen first keeps the tip.
  EXPECT_EQ(node().Chain->Tip()->Hash(), empty.Block.Hash());
  EXPECT_TRUE(node().Mempool->Has(pay.ID()));
  EXPECT_EQ(node().Mempool->Size(), 1u);

  // The same block again, and a block whose parent is unknown: refused, mempool untouched.
  auto again = node().SubmitWork(with_pay.Block);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorCode::kBlockKnown));
  core::Block stranger = *node().Chain->Tip();
  // Bumping the nonce changes the tip's hash, so orphan names a parent the chain never stored.
  stranger.header.nonce += 1;
  core::Block orphan = NextBlock(stranger, w1_.Address(), {.txs = {pay}});
  auto unknown = node().SubmitWork(orphan);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(base::ErrorCode::kParentUnknown));
  EXPECT_EQ(node().Mempool->Size(), 1u);

  // Extending the side branch moves the tip onto it: the payment is now mined.
  core::Block heavier = NextBlock(with_pay.Block, w1_.Address());
  ASSERT_TRUE(node().SubmitWork(heavier));
  EXPECT_EQ(node().Chain->Tip()->Hash(), heavier.Hash());
  EXPECT_EQ(node().Mempool->Size(), 0u);
}

TEST_F(NodeWork, NewTipDropsTransactionsItMadeStale) {
  // Two payments with the same nonce: the block carries one, the other can never apply.
  core::Transaction mined = SignedTransfer(w0_, w1_.Address(), 1000, 5, 0);
  core::Transaction rival = SignedTransfer(w0_, w1_.Address(), 2000, 5, 0);
  ASSERT_TRUE(node().SubmitTransaction(rival));
  // The mined transfer uses wallet 0's nonce 0 and moves the account to nonce 1. The pooled rival
  // also uses nonce 0, so the new tip makes it unspendable and it is dropped, though it was never
  // in the block.
  core::Block b = NextBlock(*node().Chain->Tip(), w1_.Address(), {.txs = {mined}});
  ASSERT_TRUE(node().SubmitWork(b));
  EXPECT_FALSE(node().Mempool->Has(rival.ID()));
  EXPECT_EQ(node().Mempool->Size(), 0u);
}

TEST_F(NodeWork, SubmitWorkChecksProofFirst) {
  GetWorkResponse work = Work(w1_.Address());
  Solve(work.Block);
  // Solving first and then stepping the nonce until the proof fails guarantees an unsolved header,
  // whatever nonce Solve found.
  do ++work.Block.header.nonce;
  while (core::CheckProofOfWork(work.Block.header));
  auto refused = node().SubmitWork(work.Block);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorCode::kInvalidProofOfWork));
  EXPECT_EQ(refused.error().message(), "core: invalid proof of work");
}

TEST_F(NodeWork, RefusedTransactionsAreNotPooled) {
  // Wallet 1 holds nothing after SetUp, so a transfer of 1 plus a fee of 1 is refused and nothing
  // reaches the pool.
  core::Transaction broke = SignedTransfer(w1_, w0_.Address(), 1, 1, 0);
  auto refused = node().SubmitTransaction(broke);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "core: insufficient funds");
  EXPECT_EQ(node().Mempool->Size(), 0u);
}

TEST(NodeRelay, TransactionsAndSubmittedBlocksReachPeers) {
  NodePair pair;
  ASSERT_TRUE(pair.Start());
  TestNode& a = pair.a;
  TestNode& b = pair.b;

  wallet::Wallet w0 = TestWallet(0);
  core::Block b1 = a.Mine(w0.Address());
  // Block 1, mined on a, reaches b only by relay, so b's height is polled rather than read once.
  ASSERT_TRUE(WaitFor([&] { return b.node->Chain->Height() == 1; }));
  EXPECT_EQ(b.node->Chain->Tip()->Hash(), b1.Hash());

  core::Transaction tx = SignedTransfer(w0, TestWallet(1).Address(), 1000, 5, 0);
  ASSERT_TRUE(a.node->SubmitTransaction(tx));
  ASSERT_TRUE(WaitFor([&] { return b.node->Mempool->Has(tx.ID()); }));

  // A block submitted to b travels back, and both pools forget the payment.
  auto work = b.node->GetWork(w0.Address());
  ASSERT_TRUE(work);
  Solve(work->Block);
  ASSERT_TRUE(b.node->SubmitWork(work->Block));
  // b's pool empties as soon as its own tip takes the payment. a learns of the block only through
  // relay, so its height is polled.
  EXPECT_EQ(b.node->Mempool->Size(), 0u);
  ASSERT_TRUE(WaitFor([&] { return a.node->Chain->Height() == 2; }));
  EXPECT_EQ(a.node->Chain->Tip()->Hash(), work->Block.Hash());
}

}  // namespace
}  // namespace zelk::node::testing
