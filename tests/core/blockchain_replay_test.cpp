// The block log behind the chain: every accepted block is logged, and a restart replays the
// log in file order to the same tip and ledger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/blockchain.h"
#include "core/reward.h"
#include "core/test_chain.h"

namespace zelk::core {
namespace {

using testing::NextBlock;
using testing::SignedTransfer;
using testing::TempDir;
using testing::TestWallet;

blockStore::FileOps RealFileOps() {
  blockStore::FileOps ops;
  ops.write = [](int fd, const void* p, size_t n) { return ::write(fd, p, n); };
  ops.fsync = [](int fd) { return ::fsync(fd); };
  ops.ftruncate = [](int fd, off_t size) { return ::ftruncate(fd, size); };
  return ops;
}

class ReplayTest : public testing::ChainFixture {
 protected:
  ReplayTest() { chain_ = Open(dir_.path()); }

  std::string LogPath() const { return dir_.path() + "/blocks.dat"; }
  size_t LogLines() const {
    std::ifstream in(LogPath());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  void ExpectSameChain(const Blockchain& a, const Blockchain& b) {
    EXPECT_EQ(a.Tip()->Hash(), b.Tip()->Hash());
    EXPECT_EQ(a.Snapshot(), b.Snapshot());
    for (uint64_t h = 0; h <= a.Height(); ++h) {
      EXPECT_EQ(*a.BlockAtHeight(h), *b.BlockAtHeight(h)) << h;
    }
  }

  TempDir dir_;
  std::string a_ = TestWallet(0).Address();
  std::string b_ = TestWallet(1).Address();
};

TEST_F(ReplayTest, EmptyFolderIsCreatedAndStartsAtGenesis) {
  TempDir parent;
  std::string nested = parent.path() + "/x/y";
  auto chain = Open(nested);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->Height(), 0u);
  EXPECT_TRUE(std::filesystem::exists(nested + "/blocks.dat"));
}

TEST_F(ReplayTest, SideBranchThenReorgReplaysToTheSameTipAndState) {
  Block g = *chain_->Tip();
  Block a1 = Extend(a_);
  Block a2 = Extend(a_, {.txs = {SignedTransfer(TestWallet(0), b_, 500, 1, 0)}});
  // A rival branch arrives: stored on the side, then it wins.
  Block b1 = NextBlock(g, b_, {.spacing = 20});
  Block b2 = NextBlock(b1, b_);
  Block b3 = NextBlock(b2, b_, {.txs = {SignedTransfer(TestWallet(1), a_, 9, 0, 0)}});
  for (const Block* b : {&b1, &b2}) {
    auto r = chain_->AddBlock(*b);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->became_tip);
  }
  ASSERT_TRUE(chain_->AddBlock(b3));
  Block b4 = Extend(a_);
  EXPECT_EQ(LogLines(), 6u);  // every accepted block, side branch included, none twice

  auto reopened = Open(dir_.path());
  ASSERT_NE(reopened, nullptr);
  ExpectSameChain(*chain_, *reopened);
  EXPECT_EQ(reopened->Tip()->Hash(), b4.Hash());
  EXPECT_EQ(reopened->Account(a_), (Account{BlockReward(4) + 9, 0}));
  EXPECT_NE(reopened->GetBlock(a2.Hash()), nullptr);  // the losing branch is kept too
  EXPECT_EQ(LogLines(), 6u);                          // replay writes nothing
}

// A rival that was never applied (it could not be) must not be replayed ahead of the block
// that was tip when it arrived; file order guarantees that, a sort by height does not.
TEST_F(ReplayTest, NeverAppliedRivalDoesNotStopTheStart) {
  Block g = *chain_->Tip();
  Block a1 = Extend(a_);
  Transaction forged = SignedTransfer(TestWallet(1), a_, 5, 0, 0);
  forged.amount = 6;
  Block rival = NextBlock(g, b_, {.txs = {forged}});
  auto r = chain_->AddBlock(rival);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->became_tip);
  Block a2 = Extend(a_);

  auto reopened = Open(dir_.path());
  ASSERT_NE(reopened, nullptr);
  ExpectSameChain(*chain_, *reopened);
  EXPECT_NE(reopened->GetBlock(rival.Hash()), nullptr);
}

// A tampered log: a best-chain block whose transfer no longer matches its signature.
TEST_F(ReplayTest, BadSignatureInTheLogFailsTheStartWithItsHeight) {
  Transaction forged = SignedTransfer(TestWallet(0), b_, 5, 0, 0);
  forged.amount = 6;
  Block bad = NextBlock(*chain_->Tip(), a_, {.txs = {forged}});
  {
    std::ofstream out(LogPath(), std::ios::app);
    out << ToJson(bad) << "\n";
  }
  auto chain = NewBlockchain(dir_.path(), [this] { return now_; });
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "core: replay block 1: core: invalid signature");
}

TEST_F(ReplayTest, ClockSetBackFailsTheStart) {
  Block a1 = Extend(a_);
  now_ = a1.header.timestamp - 7201;
  auto chain = NewBlockchain(dir_.path(), [this] { return now_; });
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(),
            "core: replay block 1: core: block timestamp too far in the future");
}

TEST_F(ReplayTest, FailedAppendTakesTheBlockBack) {
  std::vector<std::string> told;
  chain_->Subscribe([&](const BlockPtr& b) { told.push_back(b->Hash()); });
  Block g = *chain_->Tip();
  Block a1 = Extend(a_);
  blockStore::FileOps no_space = RealFileOps();
  no_space.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  chain_->setLogFileOpsForTest(no_space);
  Block a2 = NextBlock(a1, a_);
  Block side = NextBlock(g, b_);
  ASSERT_FALSE(chain_->AddBlock(a2));
  ASSERT_FALSE(chain_->AddBlock(side));
  EXPECT_EQ(chain_->Tip()->Hash(), a1.Hash());
  EXPECT_EQ(chain_->Account(a_).balance, BlockReward(1));
  EXPECT_EQ(chain_->GetBlock(a2.Hash()), nullptr);
  EXPECT_EQ(chain_->GetBlock(side.Hash()), nullptr);
  EXPECT_EQ(told.size(), 1u);

  // A reorganisation whose block cannot be logged keeps the old branch and its ledger.
  chain_->setLogFileOpsForTest(RealFileOps());
  ASSERT_TRUE(chain_->AddBlock(side));
  Block side2 = NextBlock(side, b_);
  blockStore::FileOps no_sync = RealFileOps();
  no_sync.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  chain_->setLogFileOpsForTest(no_sync);
  ASSERT_FALSE(chain_->AddBlock(side2));
  EXPECT_EQ(chain_->Tip()->Hash(), a1.Hash());
  EXPECT_EQ(chain_->Account(b_).balance, 0u);

  chain_->setLogFileOpsForTest(RealFileOps());
  auto later = chain_->AddBlock(side2);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(later->became_tip);
  auto reopened = Open(dir_.path());
  ASSERT_NE(reopened, nullptr);
  ExpectSameChain(*chain_, *reopened);
}

TEST_F(ReplayTest, ChainWithoutAFolderWritesNothing) {
  auto memory = Open("");
  ASSERT_NE(memory, nullptr);
  Block b = NextBlock(*memory->Tip(), a_);
  ASSERT_TRUE(memory->AddBlock(b));
  EXPECT_EQ(memory->Height(), 1u);
  EXPECT_EQ(LogLines(), 0u);
}

}  // namespace
}  // namespace zelk::core
