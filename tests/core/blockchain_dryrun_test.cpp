// Dry runs on the live ledger: the mempool's check of one transaction and the block builder's
// selection of many.
#include <gtest/gtest.h>

#include <vector>

#include "core/blockchain.h"
#include "core/reward.h"
#include "core/test_chain.h"

namespace zelk::core {
namespace {

using testing::SignedTransfer;
using testing::TestWallet;

class DryRunTest : public testing::ChainFixture {
 protected:
  DryRunTest() : alice_(TestWallet(0)), bob_(TestWallet(1)) { Extend(alice_.Address()); }

  TxPtr Pay(uint64_t nonce, uint64_t amount = 10) {
    return std::make_shared<const Transaction>(
        SignedTransfer(alice_, bob_.Address(), amount, 1, nonce));
  }

  wallet::Wallet alice_, bob_;
};

TEST_F(DryRunTest, SelectKeepsWhatAppliesInOrder) {
  auto before = chain_->Snapshot();
  std::vector<TxPtr> reversed = {Pay(1), Pay(0)};
  std::vector<TxPtr> kept = chain_->SelectExecutable(reversed, now_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], reversed[1]);

  // A failing candidate is dropped and the later ones are judged without it.
  std::vector<TxPtr> mixed = {Pay(0), Pay(1, BlockReward(1)), Pay(1), Pay(2), nullptr};
  kept = chain_->SelectExecutable(mixed, now_);
  EXPECT_EQ(kept, (std::vector<TxPtr>{mixed[0], mixed[2], mixed[3]}));
  EXPECT_EQ(chain_->Snapshot(), before);
}

// The block builder hands over pooled transactions, which admission has verified: they are
// not checked again, and the walk stops once enough are kept.
TEST_F(DryRunTest, SelectOptionsSkipKnownChecksAndStopEarly) {
  Transaction forged = *Pay(1);
  forged.amount = 11;  // no longer matches its signature, but the ledger would take it
  std::vector<TxPtr> list = {Pay(0), std::make_shared<const Transaction>(forged), Pay(2), nullptr,
                             Pay(3)};
  using Options = Blockchain::SelectOptions;
  struct Case {
    const char* name;
    Options options;
    std::vector<TxPtr> want;
  } cases[] = {
      {"checked", {}, {list[0]}},
      {"known to verify", {.verified = true}, {list[0], list[1], list[2], list[4]}},
      {"two kept", {.verified = true, .max_kept = 2}, {list[0], list[1]}},
      {"none kept", {.max_kept = 0}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chain_->SelectExecutable(list, now_, c.options), c.want) << c.name;
  }
}

TEST_F(DryRunTest, CanApplyLeavesTheLedgerAlone) {
  auto before = chain_->Snapshot();
  EXPECT_TRUE(chain_->CanApply(*Pay(0), now_));
  auto late = chain_->CanApply(*Pay(1), now_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "core: bad nonce for " + alice_.Address() + ": have 0, tx 1");
  EXPECT_EQ(chain_->Snapshot(), before);
}

TEST_F(DryRunTest, SelectionIsAboutTheLedgerAsCopied) {
  std::vector<TxPtr> candidates = {Pay(0), Pay(1)};
  // Copies taken before a block lands stay valid after it; new ones see the block.
  Extend(bob_.Address(), {.txs = {*candidates[0]}});
  EXPECT_EQ(chain_->SelectExecutable(candidates, now_), (std::vector<TxPtr>{candidates[1]}));
}

}  // namespace
}  // namespace zelk::core
