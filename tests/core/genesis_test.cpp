/*
 * Checks the fixed genesis block field by field and against hashes worked out independently,
 * checks that each call returns an equal but separate block, and checks that the genesis state
 * holds just the three premine accounts. Also checks MinedSupply across reward eras, and how a
 * fresh chain splits issued supply into locked premine and circulating coins before and after one
 * mined block.
 */
#include "core/genesis.h"

#include <gtest/gtest.h>

#include "core/blockchain.h"
#include "core/reward.h"
#include "core/test_chain.h"

namespace zelk::core {
namespace {

// Worked out by a separate script with hashlib from the genesis fields and the hashing rules
// (length-prefixed signing bytes, double SHA-256, Merkle pairs, 96-byte big-endian header).
constexpr const char* kGenesisMerkle =
    "fc0bfddf64c77a5b4875b5d1384dd68e2af81991f62be296861e373bbe02b604";
constexpr const char* kGenesisHash =
    "ab515e2f718a73590910e235fb4c57c9d97d81fb4ce43a13f63b44816757172d";
constexpr const char* kGenesisMessageTxID =
    "fb25fd37f71bad20b6daa5aeb9f301d7e53863dbd247b9b80107f629829b80d1";

TEST(Genesis, BlockFieldsHashAndMerkleRoot) {
  Block g = GenesisBlock();
  EXPECT_EQ(g.header.version, 1u);
  EXPECT_EQ(g.header.prev_hash, std::string(64, '0'));
  EXPECT_EQ(g.header.timestamp, 1'700'000'000);
  EXPECT_EQ(g.header.height, 0u);
  EXPECT_EQ(g.header.bits, 0x1f00ffffu);
  EXPECT_EQ(g.header.nonce, 0u);
  // The message transaction comes first, then one coinbase per allocation, so index i + 1 pairs
  // with GenesisAllocations[i].
  ASSERT_EQ(g.transactions.size(), 4u);
  EXPECT_EQ(g.transactions[0].to, "ZelkMint genesis: fast, fair, mineable by everyone.");
  EXPECT_EQ(g.transactions[0].ID(), kGenesisMessageTxID);
  for (size_t i = 0; i < 3; ++i) {
    const Transaction& t = g.transactions[i + 1];
    EXPECT_TRUE(t.IsCoinbase());
    EXPECT_EQ(t.to, GenesisAllocations[i].address);
    EXPECT_EQ(t.amount, GenesisAllocations[i].amount);
    // Allocation i carries nonce i + 1, so the three coinbases have nonces 1, 2 and 3.
    EXPECT_EQ(t.nonce, i + 1);
    EXPECT_EQ(t.fee, 0u);
    EXPECT_EQ(t.timestamp, 0);
    EXPECT_TRUE(t.pub_key.empty() && t.signature.empty() && !t.op);
  }
  EXPECT_EQ(g.header.merkle_root, kGenesisMerkle);
  EXPECT_EQ(g.Hash(), kGenesisHash);
}

TEST(Genesis, EachCallBuildsAnEqualSeparateBlock) {
  Block a = GenesisBlock();
  Block b = GenesisBlock();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  // Changing one copy must not show up in a later call, so GenesisBlock builds a new block each
  // time rather than handing out shared storage.
  a.transactions[0].to = "changed";
  EXPECT_NE(GenesisBlock().transactions[0].to, "changed");
}

TEST(Genesis, StateHoldsThePremineWithNonceZero) {
  State s = genesisState();
  // The state gives each premine account nonce 0, even though its coinbase carried nonce 1 to 3.
  EXPECT_EQ(s.AccountCount(), 3u);
  EXPECT_EQ(s.Get("WhgToZN7oNwPWan29uCt8YExAw6hnFex4y"), (Account{1'000'000'000'000'000, 0}));
  EXPECT_EQ(s.Get("WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96"), (Account{500'000'000'000'000, 0}));
  EXPECT_EQ(s.Get("WZKvgQeJUdWFmu5LZKXRZrs1owzR9QPhMk"), (Account{500'000'000'000'000, 0}));
}

// The cases show that height 0 pays nothing and heights 1 to 2,099,999 pay 5,000,000,000 each.
// Height 2,100,000 adds 2,500,000,000, since 10,499,997,500,000,000 − 2,099,999 × 5,000,000,000 =
// 2,500,000,000.
TEST(Supply, MinedSupplyByEra) {
  struct Case {
    uint64_t height;
    uint64_t want;
  } cases[] = {
      {0, 0},
      {1, 5'000'000'000},
      {2, 10'000'000'000},
      {2'099'999, 2'099'999ull * 5'000'000'000},
      {2'100'000, 10'499'997'500'000'000},
      {2'100'001, 10'499'997'500'000'000 + 2'500'000'000},
      // Every era paid out: the maximum supply less the premine and less height 0's reward.
      {69'300'000, 20'999'994'976'900'000},
      {UINT64_MAX, 20'999'994'976'900'000},
  };
  for (const Case& c : cases) EXPECT_EQ(MinedSupply(c.height), c.want) << c.height;
}

TEST(Supply, FreshChainThenOneMinedBlock) {
  auto chain = NewBlockchain("");
  ASSERT_TRUE(chain);
  // Issued supply starts at the premine sum 1e15 + 5e14 + 5e14, all of it locked.
  EXPECT_EQ((*chain)->IssuedSupply(), 2'000'000'000'000'000u);
  EXPECT_EQ((*chain)->LockedSupply(), 2'000'000'000'000'000u);
  EXPECT_EQ((*chain)->CirculatingSupply(), 0u);

  // A block that claims nothing still counts its reward as issued.
  Block b = testing::NextBlock(*(*chain)->Tip(), testing::TestWallet(0).Address(),
                               {.coinbase_amount = 0});
  ASSERT_TRUE((*chain)->AddBlock(b));
  EXPECT_EQ((*chain)->IssuedSupply(), 2'000'005'000'000'000u);
  EXPECT_EQ((*chain)->LockedSupply(), 2'000'000'000'000'000u);
  // Circulating supply is issued less locked: 2,000,005,000,000,000 − 2,000,000,000,000,000.
  EXPECT_EQ((*chain)->CirculatingSupply(), 5'000'000'000u);
}

}  // namespace
}  // namespace zelk::core
