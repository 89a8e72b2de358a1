/*
 * Checks the block reward schedule, the supply totals derived from it, the genesis allocation
 * table and the shape of a coinbase built by NewCoinbase.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/reward.h"
#include "wallet/keys.h"

namespace zelk::core {
namespace {

// Figures from a separate python3 script summing the schedule era by era.
TEST(Reward, Schedule) {
  struct Case {
    uint64_t height;
    uint64_t reward;
  };
  // The reward starts at 5'000'000'000 and halves every 2'100'000 heights. Height 4'200'000 is era
  // 2, so it pays 5'000'000'000 >> 2 = 1'250'000'000. Era 32 (height 67'200'000) still rounds down
  // to 1, and era 33 (height 69'300'000) is the first to pay 0.
  const Case cases[] = {
      {0, 5'000'000'000},          {1, 5'000'000'000},  {2'099'999, 5'000'000'000},
      {2'100'000, 2'500'000'000},  {4'200'000, 1'250'000'000},
      {67'200'000, 1},             {69'299'999, 1},     {69'300'000, 0},
      {134'400'000, 0},  // era 64: the shift itself would be out of range
      {std::numeric_limits<uint64_t>::max(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BlockReward(c.height), c.reward) << c.height;
}

TEST(Reward, SupplyFigures) {
  EXPECT_EQ(MaxSupply(), 22'999'999'976'900'000u);
  EXPECT_EQ(maxSupplyFlux, MaxSupply());
  EXPECT_EQ(GenesisSupply(), 2'000'000'000'000'000u);
}

TEST(Reward, PremineTable) {
  ASSERT_EQ(GenesisAllocations.size(), 3u);
  EXPECT_EQ(GenesisAllocations[0].label, "Treasury Reserve");
  EXPECT_EQ(GenesisAllocations[1].label, "Development Fund");
  EXPECT_EQ(GenesisAllocations[2].label, "Ecosystem & Community");
  EXPECT_EQ(GenesisAllocations[0].amount, 1'000'000'000'000'000u);
  EXPECT_EQ(GenesisAllocations[2].address, "WZKvgQeJUdWFmu5LZKXRZrs1owzR9QPhMk");
  for (const GenesisAllocation& a : GenesisAllocations) {
    EXPECT_TRUE(wallet::ValidateAddress(a.address)) << a.address;
  }
}

TEST(Reward, NewCoinbase) {
  // A coinbase carries its height as the nonce and pays reward plus fees, with no key, no
  // signature and no op.
  Transaction cb = NewCoinbase("WhgToZN7oNwPWan29uCt8YExAw6hnFex4y", 1, 0);
  EXPECT_TRUE(cb.IsCoinbase());
  EXPECT_EQ(cb.to, "WhgToZN7oNwPWan29uCt8YExAw6hnFex4y");
  EXPECT_EQ(cb.amount, 5'000'000'000u);
  EXPECT_EQ(cb.nonce, 1u);
  EXPECT_EQ(cb.fee, 0u);
  EXPECT_EQ(cb.timestamp, 0);
  EXPECT_TRUE(cb.pub_key.empty());
  EXPECT_TRUE(cb.signature.empty());
  EXPECT_FALSE(cb.op);

  // At height 2'100'000 the reward has halved, so the amount is 2'500'000'000 plus the 777 in
  // fees.
  Transaction later = NewCoinbase("x", 2'100'000, 777);
  EXPECT_EQ(later.amount, 2'500'000'777u);
  EXPECT_EQ(later.nonce, 2'100'000u);

  // Reward plus a maximal fee total saturates at the uint64 maximum instead of wrapping round to a
  // small amount.
  EXPECT_EQ(NewCoinbase("x", 1, std::numeric_limits<uint64_t>::max()).amount,
            std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace zelk::core
