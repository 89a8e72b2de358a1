/*
 * Exercises the explorer's transaction index as it follows a test chain. The tests cover reading
 * the chain at Start, following new tips, switching branches in either direction, blocks accepted
 * while Start is still catching up, and readers running during branch switches. The fixture wraps
 * chain insertion and index lookups, so each test reads as counts and locations; Where also checks
 * the stored record against the transaction sought. Expected totals count the genesis block's four
 * transactions plus each best-chain block's coinbase and payments.
 */
#include "explorer/indexer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/genesis.h"
#include "core/test_chain.h"

namespace zelk::explorer {
namespace {

using core::testing::NextBlock;
using core::testing::SignedTransfer;
using core::testing::TestWallet;

class IndexerTest : public core::testing::ChainFixture {
 protected:
  IndexerTest() : w0_(TestWallet(0)), w1_(TestWallet(1)), w2_(TestWallet(2)) {}

  // Adds a mined block; returns whether it became the tip.
  bool Add(const core::Block& b) {
    // A rejected block fails the test with its error message. Add then returns false, just as it
    // does for a block that did not become the tip.
    auto added = chain_->AddBlock(b);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message());
    return added && added->became_tip;
  }
  TxRef Where(const core::Transaction& tx) {
    // Tx yields the stored record pointer, the location and a found flag.
    auto [record, ref, found] = ix_->Tx(tx.ID());
    EXPECT_TRUE(found) << tx.to << " at nonce " << tx.nonce;
    if (found) {
      EXPECT_EQ(*record, tx);
    }
    return ref;
  }
  // The third element of Tx's tuple is the found flag.
  bool Has(const core::Transaction& tx) { return std::get<2>(ix_->Tx(tx.ID())); }
  // A limit of 100 exceeds any history in these tests, so the second element is the full count.
  int64_t Count(const wallet::Wallet& w) { return ix_->AddressTxs(w.Address(), 100).second; }

  wallet::Wallet w0_, w1_, w2_;
  // Members are built after the base fixture, so *chain_ exists when NewIndexer runs. Each test
  // gets a fresh index that has not been started.
  std::shared_ptr<Indexer> ix_ = NewIndexer(*chain_);
};

TEST_F(IndexerTest, GenesisOnly) {
  EXPECT_EQ(ix_->TotalTxs(), 0);  // nothing is read before Start
  ix_->Start();
  core::Block genesis = core::GenesisBlock();
  EXPECT_EQ(ix_->TotalTxs(), static_cast<int64_t>(genesis.transactions.size()));
  // The genesis entry at index 3 is located at height 0 with the genesis timestamp.
  TxRef ref = Where(genesis.transactions[3]);
  EXPECT_EQ(ref, (TxRef{genesis.transactions[3].ID(), genesis.Hash(), 0, 3,
                        core::kGenesisTimestamp}));
  // An unknown id yields a null record and a default TxRef.
  auto [missing, none, found] = ix_->Tx(std::string(64, 'f'));
  EXPECT_FALSE(found);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(none, TxRef{});
}

TEST_F(IndexerTest, CatchUpThenFollowsNewTips) {
  core::Block b1 = Extend(w0_.Address());
  core::Block b2 = Extend(w1_.Address());
  ix_->Start();
  // Both blocks were added before Start: 4 genesis transactions plus two coinbases give 6.
  EXPECT_EQ(ix_->TotalTxs(), 6);
  EXPECT_EQ(Where(b2.transactions[0]).block_hash, b2.Hash());
  EXPECT_EQ(Where(b2.transactions[0]).timestamp, b2.header.timestamp);

  core::Transaction pay = SignedTransfer(w0_, w1_.Address(), 1'000, 10, 0);
  core::Block b3 = Extend(w2_.Address(), {.txs = {pay}});
  // b3 adds its coinbase and the payment, giving 8. The payment sits at index 1 because the
  // coinbase comes first.
  EXPECT_EQ(ix_->TotalTxs(), 8);
  TxRef ref = Where(pay);
  EXPECT_EQ(ref.height, 3u);
  EXPECT_EQ(ref.index, 1);
  // Entries come newest first: the payment in block 3, then w1's coinbase in block 2.
  auto [refs, total] = ix_->AddressTxs(w1_.Address(), 10);
  EXPECT_EQ(total, 2);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].txid, pay.ID());
  EXPECT_EQ(refs[1].txid, b2.transactions[0].ID());
  EXPECT_EQ(Count(w0_), 2);  // its coinbase and the payment out
}

TEST_F(IndexerTest, FollowsBranchSwitchesBothWays) {
  ix_->Start();
  core::Block a1 = Extend(w0_.Address());
  core::Transaction pay = SignedTransfer(w0_, w1_.Address(), 1'000, 0, 0);
  core::Block a2 = Extend(w0_.Address(), {.txs = {pay}});
  ASSERT_EQ(Where(pay).block_hash, a2.Hash());

  // A heavier branch from a1 that carries the same payment one block later.
  core::Block b2 = NextBlock(a1, w2_.Address(), {.spacing = 31});
  core::Block b3 = NextBlock(b2, w2_.Address(), {.txs = {pay}});
  // The test expects b2 alone not to take the tip. b3 does, so the index must drop a2 and place
  // the payment again at height 3.
  EXPECT_FALSE(Add(b2));
  EXPECT_TRUE(Add(b3));

  EXPECT_FALSE(Has(a2.transactions[0]));
  EXPECT_EQ(Where(b2.transactions[0]).block_hash, b2.Hash());
  TxRef moved = Where(pay);
  EXPECT_EQ(moved.block_hash, b3.Hash());
  EXPECT_EQ(moved.height, 3u);
  // 4 genesis transactions, plus a1's coinbase, b2's coinbase, and b3's coinbase and payment.
  EXPECT_EQ(ix_->TotalTxs(), 4 + 4);
  EXPECT_EQ(Count(w0_), 2);  // a1's coinbase and the payment; a2's coinbase left
  EXPECT_EQ(Count(w1_), 1);
  EXPECT_EQ(Count(w2_), 2);

  // New tips on the new branch extend it directly.
  core::Block b4 = NextBlock(b3, w1_.Address());
  EXPECT_TRUE(Add(b4));
  // Once switched, a new tip on the same branch is simply appended.
  EXPECT_EQ(Where(b4.transactions[0]).height, 4u);

  // And back: the first branch outgrows the second.
  core::Block a3 = NextBlock(a2, w0_.Address());
  core::Block a4 = NextBlock(a3, w0_.Address());
  core::Block a5 = NextBlock(a4, w0_.Address());
  EXPECT_FALSE(Add(a3));
  EXPECT_FALSE(Add(a4));
  // Only a5 switches back. Until then the index stays on the b branch.
  EXPECT_TRUE(Add(a5));
  EXPECT_EQ(Where(pay).block_hash, a2.Hash());
  EXPECT_FALSE(Has(b2.transactions[0]));
  EXPECT_FALSE(Has(b4.transactions[0]));
  EXPECT_EQ(Count(w2_), 0);
  EXPECT_EQ(Count(w1_), 1);
  // Five coinbases from a1 to a5, plus the payment counted once.
  EXPECT_EQ(Count(w0_), 6);
  // 4 genesis transactions, plus a1, a2's two entries, and a3 to a5.
  EXPECT_EQ(ix_->TotalTxs(), 4 + 6);
}

TEST_F(IndexerTest, BlockAcceptedDuringCatchUpIsIndexed) {
  core::Block b1 = Extend(w0_.Address());
  core::Block late;
  // The hook runs inside Start's catch-up. Extending the chain there checks that a block accepted
  // mid-read is indexed once, not lost or doubled.
  ix_->setCatchUpHookForTest([&] { late = Extend(w1_.Address()); });
  ix_->Start();
  ASSERT_EQ(late.header.height, 2u);
  EXPECT_EQ(Where(late.transactions[0]).height, 2u);
  EXPECT_EQ(Where(b1.transactions[0]).height, 1u);
  EXPECT_EQ(ix_->TotalTxs(), 6);
  // The subscription works on from there.
  core::Block next = Extend(w2_.Address());
  EXPECT_EQ(Where(next.transactions[0]).height, 3u);
}

TEST_F(IndexerTest, BranchSwitchDuringCatchUp) {
  core::Block a1 = Extend(w0_.Address());
  core::Block a2 = Extend(w0_.Address());
  core::Block b2 = NextBlock(a1, w1_.Address(), {.spacing = 31});
  core::Block b3 = NextBlock(b2, w1_.Address());
  // The branch switch happens mid catch-up. The index must end on the b branch: 4 + a1 + b2 + b3 =
  // 7.
  ix_->setCatchUpHookForTest([&] {
    EXPECT_FALSE(Add(b2));
    EXPECT_TRUE(Add(b3));
  });
  ix_->Start();
  EXPECT_FALSE(Has(a2.transactions[0]));
  EXPECT_EQ(Where(b3.transactions[0]).height, 3u);
  EXPECT_EQ(Count(w1_), 2);
  EXPECT_EQ(Count(w0_), 1);
  EXPECT_EQ(ix_->TotalTxs(), 4 + 3);
}

TEST_F(IndexerTest, ReadersDuringBranchSwitches) {
  ix_->Start();
  core::Block base = Extend(w0_.Address());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto [refs, total] = ix_->AddressTxs(w1_.Address(), 100);
      // A list and its count always come from one state of the index.
      EXPECT_EQ(static_cast<int64_t>(refs.size()), total);
      // w1's coinbases are at heights 2 to 4 on the first branch. The height-5 block belongs to
      // the other branch and pays w2.
      for (const TxRef& r : refs) EXPECT_LE(r.height, 4u);
      // The result is ignored; the call only adds concurrent reads of the total.
      ix_->TotalTxs();
    }
  });
  core::Block a = base, b = base;
  // The comma operator assigns the new block before Add sees it.
  for (int i = 0; i < 3; ++i) a = NextBlock(a, w1_.Address()), Add(a);
  for (int i = 0; i < 3; ++i) b = NextBlock(b, w2_.Address(), {.spacing = 29}), Add(b);
  b = NextBlock(b, w2_.Address());
  Add(b);
  stop = true;
  reader.join();
  EXPECT_EQ(Count(w1_), 0);
  EXPECT_EQ(Count(w2_), 4);
  // 4 genesis transactions, plus base and the four b-branch coinbases that end as the best chain.
  EXPECT_EQ(ix_->TotalTxs(), 4 + 5);
}

}  // namespace
}  // namespace zelk::explorer
