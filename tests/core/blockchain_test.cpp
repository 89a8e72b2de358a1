#include "core/blockchain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/genesis.h"
#include "core/pow.h"
#include "core/reward.h"
#include "core/test_chain.h"

namespace zelk::core {
namespace {

using testing::BlockSpec;
using testing::NextBlock;
using testing::SignedTransfer;
using testing::Solve;
using testing::TestWallet;

class BlockchainTest : public testing::ChainFixture {
 protected:
  std::string a_ = TestWallet(0).Address();
  std::string b_ = TestWallet(1).Address();
  std::string c_ = TestWallet(2).Address();
};

// A copy of the block whose header no longer meets its target.
Block BreakProofOfWork(Block b) {
  do {
    ++b.header.nonce;
  } while (CheckProofOfWork(b.header));
  return b;
}

TEST_F(BlockchainTest, FreshChainStartsAtGenesis) {
  BlockPtr tip = chain_->Tip();
  EXPECT_EQ(tip->Hash(), GenesisBlock().Hash());
  EXPECT_EQ(chain_->Height(), 0u);
  EXPECT_EQ(chain_->BlockAtHeight(0)->Hash(), tip->Hash());
  EXPECT_EQ(chain_->BlockAtHeight(1), nullptr);
  EXPECT_EQ(chain_->GetBlock(tip->Hash()), tip);
  EXPECT_EQ(chain_->NextBitsForTip(), 0x1f00ffffu);
  EXPECT_EQ(chain_->Account(GenesisAllocations[0].address).balance, GenesisAllocations[0].amount);
}

TEST_F(BlockchainTest, ExtendingAppliesAndReadersFollow) {
  std::vector<std::string> told;
  chain_->Subscribe([&](const BlockPtr& b) { told.push_back(b->Hash()); });
  Block b1 = Extend(a_);
  Block b2 = Extend(a_, {.txs = {SignedTransfer(TestWallet(0), b_, 1000, 10, 0)}});
  EXPECT_EQ(chain_->Height(), 2u);
  EXPECT_EQ(chain_->Tip()->Hash(), b2.Hash());
  EXPECT_EQ(chain_->BlockAtHeight(1)->Hash(), b1.Hash());
  EXPECT_EQ(chain_->BlockAtHeight(2)->Hash(), b2.Hash());
  EXPECT_EQ(chain_->BlockAtHeight(3), nullptr);
  EXPECT_EQ(*chain_->GetBlock(b1.Hash()), b1);
  EXPECT_EQ(chain_->GetBlock("nope"), nullptr);
  EXPECT_EQ(chain_->Account(a_), (Account{2 * BlockReward(1) + 10 - 1010, 1}));
  EXPECT_EQ(chain_->Account(b_), (Account{1000, 0}));
  EXPECT_EQ(chain_->Snapshot().size(), 5u);  // premine rows plus two
  EXPECT_EQ(told, (std::vector<std::string>{b1.Hash(), b2.Hash()}));
}

TEST_F(BlockchainTest, FixedRefusalsComeInOrder) {
  Block b1 = Extend(a_);
  auto again = chain_->AddBlock(b1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorCode::kBlockKnown));
  EXPECT_EQ(again.error().message(), "core: block already known");

  Block orphan = NextBlock(b1, a_);
  orphan.header.prev_hash = std::string(64, 'a');
  Solve(orphan);
  auto unknown = chain_->AddBlock(orphan);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(base::ErrorCode::kParentUnknown));
  EXPECT_EQ(unknown.error().message(), "core: parent block unknown");

  // Proof of work is checked before the parent is looked up.
  auto bad = chain_->AddBlock(BreakProofOfWork(orphan));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(base::ErrorCode::kInvalidProofOfWork));
  EXPECT_EQ(bad.error().message(), "core: invalid proof of work");

  // A parent named in upper-case hexadecimal is not found: hashes are compared as text.
  Block upper = NextBlock(b1, a_);
  for (char& ch : upper.header.prev_hash) ch = static_cast<char>(std::toupper(ch));
  Solve(upper);
  ASSERT_FALSE(chain_->AddBlock(upper));
}

TEST_F(BlockchainTest, ContextualChecks) {
  Block parent = Extend(a_);
  Transaction pay = SignedTransfer(TestWallet(0), b_, 1, 0, 0);
  Transaction coinbase = NewCoinbase(a_, 2, 0);
  struct Case {
    const char* name;
    std::function<void(Block&)> change;  // then the block is mined again
    std::string want;
  };
  std::vector<Case> cases = {
      {"height", [](Block& b) { b.header.height = 5; }, "core: height 5 does not follow parent 1"},
      {"before parent", [&](Block& b) { b.header.timestamp = parent.header.timestamp - 1; },
       "core: block timestamp precedes parent"},
      {"too far ahead", [&](Block& b) { b.header.timestamp = now_ + 7201; },
       "core: block timestamp too far in the future"},
      {"bits", [](Block& b) { b.header.bits = 0x1f00fffe; },
       "core: wrong difficulty bits 0x1f00fffe, want 0x1f00ffff"},
      {"no transactions",
       [](Block& b) {
         b.transactions.clear();
         b.SetMerkleRoot();
       },
       "core: block has no coinbase transaction"},
      // 5001 copies of one transaction: refused for the count, before any ID is compared.
      {"5001 transactions",
       [&](Block& b) {
         b.transactions.assign(5001, coinbase);
         b.header.merkle_root = std::string(64, '0');
       },
       "core: block exceeds transaction limit"},
      {"5000 nulls and a coinbase", [](Block& b) { b.null_transactions = 5000; },
       "core: block exceeds transaction limit"},
      {"null entry", [](Block& b) { b.null_transactions = 1; },
       "core: block has a null transaction"},
      {"duplicate",
       [&](Block& b) {
         b.transactions = {coinbase, pay, pay};
         b.SetMerkleRoot();
       },
       "core: duplicate transaction in block"},
      {"merkle mismatch", [](Block& b) { b.transactions[0].amount -= 1; },
       "core: merkle root mismatch"},
  };
  for (Case& c : cases) {
    Block b = NextBlock(parent, a_);
    c.change(b);
    Solve(b);
    auto added = chain_->AddBlock(b);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().message(), c.want) << c.name;
    EXPECT_EQ(chain_->GetBlock(b.Hash()), nullptr) << c.name;
  }
  EXPECT_EQ(chain_->Tip()->Hash(), parent.Hash());
}

TEST_F(BlockchainTest, BoundaryValuesPass) {
  Block parent = Extend(a_);
  Block same_second = NextBlock(parent, a_, {.spacing = 0});
  auto r1 = chain_->AddBlock(same_second);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_TRUE(r1->became_tip);

  // A rival child of the same parent, at the clock's limit: valid, but only a side branch.
  Block at_limit = NextBlock(parent, b_, {.spacing = now_ + 7200 - parent.header.timestamp});
  auto r2 = chain_->AddBlock(at_limit);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_FALSE(r2->became_tip);

  // 5000 entries pass the count; this block then fails only when applied.
  Block full = NextBlock(*chain_->Tip(), a_);
  for (uint64_t i = 1; i < 5000; ++i) full.transactions.push_back(NewCoinbase(a_, 3 + i, 0));
  full.SetMerkleRoot();
  Solve(full);
  auto r3 = chain_->AddBlock(full);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "core: coinbase must be the first transaction");
}

TEST_F(BlockchainTest, RetargetAtHeightSixty) {
  for (int i = 0; i < 58; ++i) Extend(a_);
  EXPECT_EQ(chain_->NextBitsForTip(), 0x1f00ffffu);  // child at 59 keeps the bits
  Extend(a_);
  // 59 intervals of 30 s against 1800 s: the target shrinks by 1770/1800 (worked by hand
  // with the compact rules).
  EXPECT_EQ(chain_->NextBitsForTip(), 0x1f00fbbau);
  Block kept = NextBlock(*chain_->Tip(), a_);
  auto refused = chain_->AddBlock(kept);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "core: wrong difficulty bits 0x1f00ffff, want 0x1f00fbba");
  Extend(a_, {.bits = 0x1f00fbba});
  EXPECT_EQ(chain_->Height(), 60u);
  EXPECT_EQ(chain_->NextBitsForTip(), 0x1f00fbbau);  // carried until the next interval
}

TEST_F(BlockchainTest, EqualWorkRivalStaysSideUntilItsBranchIsHeavier) {
  std::vector<std::string> told;
  chain_->Subscribe([&](const BlockPtr& b) { told.push_back(b->Hash()); });
  Block g = *chain_->Tip();
  Block a1 = Extend(a_);
  Block b1 = NextBlock(g, b_);
  auto side = chain_->AddBlock(b1);
  ASSERT_TRUE(side);
  EXPECT_FALSE(side->became_tip);
  EXPECT_EQ(chain_->Tip()->Hash(), a1.Hash());
  EXPECT_EQ(chain_->BlockAtHeight(1)->Hash(), a1.Hash());
  EXPECT_EQ(chain_->Account(b_).balance, 0u);
  EXPECT_NE(chain_->GetBlock(b1.Hash()), nullptr);
  auto known = chain_->AddBlock(b1);
  ASSERT_FALSE(known);
  EXPECT_TRUE(known.error().Is(base::ErrorCode::kBlockKnown));

  Block b2 = NextBlock(b1, b_);
  auto reorg = chain_->AddBlock(b2);
  ASSERT_TRUE(reorg) << reorg.error().message();
  EXPECT_TRUE(reorg->became_tip);
  EXPECT_EQ(chain_->Tip()->Hash(), b2.Hash());
  EXPECT_EQ(chain_->BlockAtHeight(1)->Hash(), b1.Hash());
  EXPECT_EQ(chain_->Account(a_).balance, 0u);
  EXPECT_EQ(chain_->Account(b_).balance, 2 * BlockReward(1));
  EXPECT_NE(chain_->GetBlock(a1.Hash()), nullptr);  // left behind, still stored
  // Told of a1 and then of b2 only: b1 was never announced, a1 never retracted.
  EXPECT_EQ(told, (std::vector<std::string>{a1.Hash(), b2.Hash()}));
}

TEST_F(BlockchainTest, HeavierForkReorganisesTheLedger) {
  Block g = *chain_->Tip();
  Extend(a_);
  Extend(a_, {.txs = {SignedTransfer(TestWallet(0), b_, 777, 3, 0)}});
  ASSERT_EQ(chain_->Account(b_).balance, 777u);

  Block f1 = NextBlock(g, c_, {.spacing = 31});
  Block f2 = NextBlock(f1, c_);
  Block f3 = NextBlock(f2, c_, {.txs = {SignedTransfer(TestWallet(2), b_, 5, 0, 0)}});
  ASSERT_TRUE(chain_->AddBlock(f1));
  ASSERT_TRUE(chain_->AddBlock(f2));
  EXPECT_EQ(chain_->Account(b_).balance, 777u);  // f2 only ties
  auto r = chain_->AddBlock(f3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->became_tip);
  EXPECT_EQ(chain_->Account(a_), Account{});
  EXPECT_EQ(chain_->Account(b_), (Account{5, 0}));
  EXPECT_EQ(chain_->Account(c_), (Account{3 * BlockReward(1) - 5, 1}));
  for (uint64_t h = 1; h <= 3; ++h) {
    EXPECT_EQ(chain_->BlockAtHeight(h)->Hash(), (h == 1 ? f1 : h == 2 ? f2 : f3).Hash());
  }
}

TEST_F(BlockchainTest, FailedApplicationForgetsTheBlock) {
  Block g = *chain_->Tip();
  Extend(a_);
  // An extension that fails to apply is refused, and refused the same way when offered again.
  Block greedy = NextBlock(*chain_->Tip(), a_, {.coinbase_amount = BlockReward(2) + 1});
  for (int i = 0; i < 2; ++i) {
    auto r = chain_->AddBlock(greedy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "core: coinbase reward 5000000001 exceeds allowed 5000000000");
  }
  // A side block that could never apply is stored; the block that would make its branch the
  // best is refused and forgotten, while the side block stays.
  Block bad_side = NextBlock(g, b_, {.coinbase_amount = BlockReward(1) + 1});
  auto stored = chain_->AddBlock(bad_side);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->became_tip);
  Block on_bad = NextBlock(bad_side, b_);
  for (int i = 0; i < 2; ++i) {
    auto r = chain_->AddBlock(on_bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "core: coinbase reward 5000000001 exceeds allowed 5000000000");
  }
  EXPECT_EQ(chain_->GetBlock(on_bad.Hash()), nullptr);
  EXPECT_NE(chain_->GetBlock(bad_side.Hash()), nullptr);
  EXPECT_EQ(chain_->Height(), 1u);
  EXPECT_EQ(chain_->Account(a_).balance, BlockReward(1));
}

// Large blocks have their signatures checked on several threads ahead of the lock; the
// refusals must still come in the order of application.
TEST_F(BlockchainTest, LargeBlocksKeepTheOrderOfRefusals) {
  wallet::Wallet alice = TestWallet(0);
  Extend(a_);
  auto transfers = [&](size_t n) {
    std::vector<Transaction> txs;
    for (uint64_t i = 0; i < n; ++i) txs.push_back(SignedTransfer(alice, b_, 1, 0, i));
    return txs;
  };
  std::vector<Transaction> late_nonce = transfers(40);
  late_nonce[3] = SignedTransfer(alice, b_, 1, 0, 99);
  late_nonce[20].amount = 2;  // no longer matches its signature
  std::vector<Transaction> forged = transfers(40);
  forged[39].amount = 2;
  struct Case {
    std::vector<Transaction> txs;
    std::string want;
  } cases[] = {
      {late_nonce, "core: bad nonce for " + a_ + ": have 3, tx 99"},
      {forged, "core: invalid signature"},
  };
  for (Case& c : cases) {
    auto r = chain_->AddBlock(NextBlock(*chain_->Tip(), a_, {.txs = c.txs}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  Extend(a_, {.txs = transfers(40)});
  EXPECT_EQ(chain_->Account(b_).balance, 40u);
}

// Every accepted block must fit one peer frame with the larger of the two envelopes that
// carry blocks, or a node that is catching up could never fetch it. Blocks are sized through
// the coinbase recipient and offered as rivals of the tip, which are stored without being
// applied.
TEST_F(BlockchainTest, BlockMustFitOnePeerFrame) {
  static_assert(kMaxBlockBytes == 16'777'216 - 50);
  Extend(a_);
  auto sized = [&](size_t bytes) {
    Block b = NextBlock(GenesisBlock(), a_, {.coinbase_amount = 0});
    // The nonce's digits count too: size, mine and size again until they settle.
    while (ToJson(b).size() != bytes) {
      std::string& to = b.transactions[0].to;
      to.resize(to.size() + bytes - ToJson(b).size(), 'x');
      b.SetMerkleRoot();
      Solve(b);
    }
    return b;
  };
  struct Case {
    size_t bytes;
    std::string want;
  } cases[] = {
      {kMaxBlockBytes, "ok"},
      {kMaxBlockBytes + 1,
       "core: block of 16777167 bytes exceeds the limit of 16777166 that a peer frame carries"},
      // Also too long for a line of the block log.
      {16 * 1024 * 1024 + 1,
       "core: block of 16777217 bytes exceeds the limit of 16777166 that a peer frame carries"},
  };
  for (const Case& c : cases) {
    Block b = sized(c.bytes);
    auto r = chain_->AddBlock(b);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.bytes;
    EXPECT_EQ(chain_->GetBlock(b.Hash()) != nullptr, c.want == "ok") << c.bytes;
  }
  EXPECT_EQ(chain_->Height(), 1u);
}

}  // namespace
}  // namespace zelk::core
