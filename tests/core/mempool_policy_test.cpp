// What the pool keeps under a flood: one transaction per sender and nonce, a quarter of the
// places for transactions behind a nonce gap, which go first and expire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mempool.h"
#include "core/test_chain.h"

namespace zelk::core {
namespace {

using testing::SignedTransfer;
using testing::TestWallet;

constexpr int64_t kHour = 60 * 60;

class MempoolPolicyTest : public testing::ChainFixture {
 protected:
  MempoolPolicyTest() : alice_(TestWallet(0)), bob_(TestWallet(1)), dave_(TestWallet(3)) {
    Extend(alice_.Address());
    Extend(bob_.Address());
    Extend(dave_.Address());
  }

  Transaction Pay(const wallet::Wallet& from, uint64_t fee, uint64_t nonce, uint64_t amount = 1) {
    return SignedTransfer(from, TestWallet(2).Address(), amount, fee, nonce);
  }
  std::string AddError(Mempool& pool, const Transaction& tx) {
    auto r = pool.Add(tx, *chain_);
    return r ? std::string("ok") : r.error().message();
  }

  wallet::Wallet alice_, bob_, dave_;
};

TEST_F(MempoolPolicyTest, OneTransactionPerSenderAndNonce) {
  struct Case {
    uint64_t nonce;  // 0 is executable, 3 waits
    uint64_t old_fee;
    uint64_t new_fee;
    bool replaces;
  } cases[] = {
      {0, 100, 100, false}, {0, 100, 105, false}, {0, 100, 109, false}, {0, 100, 110, true},
      {3, 100, 105, false}, {3, 100, 110, true},  {0, 0, 0, false},     {0, 0, 1, true},
      {0, 5, 6, true},      {0, 11, 12, false},   {0, 11, 13, true},    {3, 9, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<uint64_t>{c.nonce, c.old_fee, c.new_fee}));
    Mempool pool([this] { return now_; });
    Transaction old_tx = Pay(alice_, c.old_fee, c.nonce, 1);
    Transaction new_tx = Pay(alice_, c.new_fee, c.nonce, 2);  // differs in amount only
    ASSERT_EQ(AddError(pool, old_tx), "ok");
    std::string want =
        c.replaces ? "ok"
                   : "core: transaction with nonce " + std::to_string(c.nonce) +
                         " of this sender is already pooled; a replacement pays a fee of at least " +
                         std::to_string(ReplacementFee(c.old_fee));
    EXPECT_EQ(AddError(pool, new_tx), want);
    EXPECT_EQ(pool.Size(), 1u);
    EXPECT_EQ(pool.Has(new_tx.ID()), c.replaces);
    EXPECT_EQ(pool.Has(old_tx.ID()), !c.replaces);
    EXPECT_EQ(pool.Bytes(), ToJson(c.replaces ? new_tx : old_tx).size());
  }
}

TEST(MempoolReplacementFee, ATenthMoreAndAtLeastOneFlux) {
  struct Case {
    uint64_t fee, want;
  } cases[] = {{0, 1}, {1, 2}, {9, 10}, {10, 11}, {11, 13}, {100, 110}, {105, 116},
               {UINT64_MAX, UINT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(ReplacementFee(c.fee), c.want) << c.fee;
}

// A pool of 12 places keeps at most 3 waiting transactions.
TEST_F(MempoolPolicyTest, WaitingTransactionsTakeAQuarterOfThePlaces) {
  Mempool pool([this] { return now_; }, {.max_transactions = 12});
  for (uint64_t n = 5; n <= 7; ++n) ASSERT_EQ(AddError(pool, Pay(alice_, 1, n)), "ok");
  EXPECT_EQ(AddError(pool, Pay(alice_, 1000, 8)),
            "mempool: no room for waiting transactions: nonce 8 waits for nonce 0 of its sender");
  EXPECT_EQ(AddError(pool, Pay(bob_, 1000, 2)),
            "mempool: no room for waiting transactions: nonce 2 waits for nonce 0 of its sender");
  // Executable ones still come in; a replacement takes no new place.
  EXPECT_EQ(AddError(pool, Pay(alice_, 1, 0)), "ok");
  EXPECT_EQ(AddError(pool, Pay(bob_, 1, 0)), "ok");
  EXPECT_EQ(AddError(pool, Pay(bob_, 1, 1)), "ok");
  EXPECT_EQ(AddError(pool, Pay(alice_, 2, 5)), "ok");
  EXPECT_EQ(pool.Size(), 6u);
  // Once nonces 1 to 4 arrive, 5 to 7 no longer wait and their places are free again.
  for (uint64_t n = 1; n <= 4; ++n) ASSERT_EQ(AddError(pool, Pay(alice_, 1, n)), "ok");
  EXPECT_EQ(AddError(pool, Pay(bob_, 1000, 3)), "ok");
  EXPECT_EQ(pool.Size(), 11u);
}

TEST_F(MempoolPolicyTest, FullPoolDropsWaitingBeforeExecutable) {
  Mempool pool([this] { return now_; }, {.max_transactions = 8});
  std::vector<Transaction> executable;
  for (uint64_t n = 0; n < 5; ++n) executable.push_back(Pay(alice_, 5, n));
  executable.push_back(Pay(bob_, 3, 0));
  for (const Transaction& tx : executable) ASSERT_EQ(AddError(pool, tx), "ok");
  Transaction wait_rich = Pay(bob_, 1000, 5);
  Transaction wait_newer = Pay(bob_, 1000, 6);
  ASSERT_EQ(AddError(pool, wait_rich), "ok");
  ASSERT_EQ(AddError(pool, wait_newer), "ok");
  ASSERT_EQ(pool.Size(), 8u);

  // An executable newcomer paying less than all of them drops the waiting ones, newest first.
  EXPECT_EQ(AddError(pool, Pay(dave_, 1, 0)), "ok");
  EXPECT_FALSE(pool.Has(wait_newer.ID()));
  EXPECT_TRUE(pool.Has(wait_rich.ID()));
  // A waiting newcomer never pushes out an executable transaction, nor a waiting one that
  // pays as much.
  EXPECT_EQ(AddError(pool, Pay(alice_, 1000, 10)), "mempool: full");
  EXPECT_EQ(AddError(pool, Pay(dave_, 1, 1)), "ok");
  EXPECT_FALSE(pool.Has(wait_rich.ID()));
  // Then only an executable one that pays less, the cheapest first.
  EXPECT_EQ(AddError(pool, Pay(dave_, 3, 2)), "mempool: full");
  EXPECT_EQ(AddError(pool, Pay(dave_, 4, 2)), "ok");
  EXPECT_FALSE(pool.Has(executable.back().ID()));
  for (size_t i = 0; i + 1 < executable.size(); ++i) EXPECT_TRUE(pool.Has(executable[i].ID()));
  EXPECT_EQ(pool.Size(), 8u);
}

TEST_F(MempoolPolicyTest, WaitingTransactionsExpireAfterThreeHours) {
  Mempool pool([this] { return now_; });
  const int64_t start = now_;
  Transaction waits = Pay(alice_, 1, 2);
  Transaction ready = Pay(alice_, 1, 0);
  Transaction filled_later = Pay(dave_, 1, 1);  // waits an hour, then its gap is filled
  for (const Transaction& tx : {waits, ready, filled_later}) ASSERT_EQ(AddError(pool, tx), "ok");
  now_ = start + kHour;
  ASSERT_EQ(AddError(pool, Pay(dave_, 1, 0)), "ok");

  // Each admission looks at the clock first.
  now_ = start + 3 * kHour - 1;
  ASSERT_EQ(AddError(pool, Pay(bob_, 1, 0)), "ok");
  EXPECT_TRUE(pool.Has(waits.ID()));
  now_ = start + 3 * kHour;
  ASSERT_EQ(AddError(pool, Pay(bob_, 1, 1)), "ok");
  EXPECT_FALSE(pool.Has(waits.ID()));
  EXPECT_TRUE(pool.Has(ready.ID()));
  EXPECT_TRUE(pool.Has(filled_later.ID()));
  EXPECT_EQ(pool.Size(), 5u);

  // So does each new tip.
  Transaction late = Pay(bob_, 1, 9);
  ASSERT_EQ(AddError(pool, late), "ok");
  now_ += 3 * kHour;
  Block b = Extend(TestWallet(4).Address());
  pool.Prune(b, *chain_);
  EXPECT_FALSE(pool.Has(late.ID()));
  EXPECT_EQ(pool.Size(), 5u);
}

TEST_F(MempoolPolicyTest, AReplacementWaitsOnFromWhenTheOneItReplacedBegan) {
  Mempool pool([this] { return now_; });
  const int64_t start = now_;
  ASSERT_EQ(AddError(pool, Pay(alice_, 10, 2)), "ok");
  now_ = start + 2 * kHour;
  Transaction dearer = Pay(alice_, 11, 2);
  ASSERT_EQ(AddError(pool, dearer), "ok");
  now_ = start + 3 * kHour;
  ASSERT_EQ(AddError(pool, Pay(bob_, 1, 0)), "ok");
  EXPECT_FALSE(pool.Has(dearer.ID()));
  EXPECT_EQ(pool.Size(), 1u);
}

}  // namespace
}  // namespace zelk::core
