#include <gtest/gtest.h>

#include "core/test_chain.h"

namespace zelk::core::testing {
namespace {

class RecentBitsTest : public ChainFixture {};

// The first retarget makes the target smaller: only a window that reaches below it sees the
// easiest target again.
TEST_F(RecentBitsTest, EasiestBitsOfTheLastBlocks) {
  const std::string miner = TestWallet(0).Address();
  EXPECT_EQ(chain_->EasiestRecentBits(500), kPowLimitBits);  // the genesis block alone
  for (int i = 0; i < 59; ++i) Extend(miner);
  Extend(miner, {.bits = 0x1f00fbba});
  EXPECT_EQ(chain_->EasiestRecentBits(1), 0x1f00fbbau);
  EXPECT_EQ(chain_->EasiestRecentBits(2), kPowLimitBits);
  EXPECT_EQ(chain_->EasiestRecentBits(0), 0x1f00fbbau);  // the tip at least
}

}  // namespace
}  // namespace zelk::core::testing
