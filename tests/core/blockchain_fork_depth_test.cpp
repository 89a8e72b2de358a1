// Side branches may leave the best chain at most kMaxForkDepth blocks below the tip; a block
// log written before that rule still replays whole.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/blockchain.h"
#include "core/genesis.h"
#include "core/test_chain.h"

namespace zelk::core {
namespace {

using testing::NextBlock;
using testing::TempDir;
using testing::TestWallet;

class ForkDepthTest : public testing::ChainFixture {
 protected:
  std::string AddError(const Block& b) {
    auto r = chain_->AddBlock(b);
    return r ? "ok" : r.error().message();
  }

  std::string rival_ = TestWallet(1).Address();
  const std::string too_deep_ =
      "core: block's branch leaves the best chain more than 500 blocks below the tip";
};

// One test, because mining the kMaxForkDepth + 1 best-chain blocks is what costs.
TEST_F(ForkDepthTest, DeepBranchesAreRefusedLiveButReplayedFromAnOldLog) {
  std::vector<Block> main;
  Block parent = GenesisBlock();
  for (uint64_t h = 1; h <= kMaxForkDepth + 1; ++h) {
    // A minute apart keeps the easiest bits at every retarget.
    main.push_back(NextBlock(parent, TestWallet(0).Address(), {.spacing = 60}));
    parent = main.back();
  }
  now_ = main.back().header.timestamp + 60;
  for (const Block& b : main) ASSERT_TRUE(chain_->AddBlock(b)) << b.header.height;

  Block from_genesis = NextBlock(GenesisBlock(), rival_);  // 501 below the tip
  Block side1 = NextBlock(main.front(), rival_);           // leaves at height 1: 500 below
  Block side2 = NextBlock(side1, rival_);
  EXPECT_EQ(AddError(from_genesis), too_deep_);
  EXPECT_EQ(chain_->GetBlock(from_genesis.Hash()), nullptr);
  EXPECT_EQ(AddError(side1), "ok");
  EXPECT_EQ(AddError(side2), "ok");  // its branch still leaves at height 1

  // One more best-chain block puts the branch's fork 501 below the tip.
  Extend(TestWallet(0).Address(), {.spacing = 60});
  Block side3 = NextBlock(side2, rival_);
  EXPECT_EQ(AddError(side3), too_deep_);
  EXPECT_EQ(chain_->GetBlock(side3.Hash()), nullptr);
  EXPECT_EQ(chain_->Height(), kMaxForkDepth + 2);

  // A log written before the rule may hold such a branch: the start still takes it.
  TempDir dir;
  {
    std::ofstream log(dir.path() + "/blocks.dat");
    for (const Block& b : main) log << ToJson(b) << '\n';
    log << ToJson(from_genesis) << '\n';
  }
  std::unique_ptr<Blockchain> replayed = Open(dir.path());
  ASSERT_NE(replayed, nullptr);
  EXPECT_EQ(replayed->Tip()->Hash(), main.back().Hash());
  EXPECT_NE(replayed->GetBlock(from_genesis.Hash()), nullptr);
  auto again = replayed->AddBlock(from_genesis);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorCode::kBlockKnown));
}

}  // namespace
}  // namespace zelk::core
