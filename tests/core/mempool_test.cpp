#include "core/mempool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/reward.h"
#include "core/test_chain.h"

namespace zelk::core {
namespace {

using testing::NextBlock;
using testing::SignedOp;
using testing::SignedTransfer;
using testing::TestWallet;

class MempoolTest : public testing::ChainFixture {
 protected:
  MempoolTest() : alice_(TestWallet(0)), bob_(TestWallet(1)), carol_(TestWallet(2)) {
    Extend(alice_.Address());  // alice holds one reward
    Extend(bob_.Address());
  }

  Transaction Pay(const wallet::Wallet& from, uint64_t fee, uint64_t nonce, uint64_t amount = 1) {
    return SignedTransfer(from, carol_.Address(), amount, fee, nonce);
  }
  std::string AddError(Mempool& pool, Transaction tx) {
    auto r = pool.Add(std::move(tx), *chain_);
    return r ? std::string("ok") : r.error().message();
  }
  static std::vector<std::pair<uint64_t, uint64_t>> FeesAndNonces(const std::vector<TxPtr>& txs) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const TxPtr& t : txs) out.emplace_back(t->fee, t->nonce);
    return out;
  }

  wallet::Wallet alice_, bob_, carol_;
  Mempool pool_{[this] { return now_; }};
};

TEST_F(MempoolTest, AdmissionChecksInOrder) {
  uint64_t reward = BlockReward(1);
  Transaction coinbase = NewCoinbase(alice_.Address(), 3, 0);
  Transaction pooled = Pay(alice_, 1, 0);
  ASSERT_EQ(AddError(pool_, pooled), "ok");
  Transaction broke = SignedTransfer(carol_, alice_.Address(), 1, 0, 0);

  struct Case {
    const char* name;
    Transaction tx;
    std::string want;
  } cases[] = {
      {"coinbase", coinbase, "core: cannot submit coinbase to mempool"},
      {"unverifiable", Pay(alice_, 0, 0, 0), "core: transaction amount must be positive"},
      {"both would not fit but each does", Pay(alice_, 0, 1, reward - 1), "ok"},
      {"above balance", Pay(alice_, 1, 2, reward), "core: insufficient funds"},
      {"empty account", broke, "core: insufficient funds"},
      {"duplicate", pooled, "core: transaction already in mempool"},
      {"gap of five waits", Pay(alice_, 0, 5), "ok"},
      {"contract op next in line runs the ledger",
       SignedOp(bob_, ContractOp{"fund", "no-such-contract", std::nullopt, ""}, 5, 0, 0),
       "core: unknown contract"},
      {"contract op further ahead is not run",
       SignedOp(bob_, ContractOp{"fund", "no-such-contract", std::nullopt, ""}, 5, 0, 1), "ok"},
  };
  for (Case& c : cases) EXPECT_EQ(AddError(pool_, c.tx), c.want) << c.name;
  EXPECT_EQ(pool_.Size(), 4u);
  EXPECT_TRUE(pool_.Has(pooled.ID()));
  EXPECT_FALSE(pool_.Has(coinbase.ID()));
}

// Transactions behind a nonce gap wait in the pool, but only so far ahead of the sender's
// account nonce; the limit counts from that nonce, not from 0.
TEST_F(MempoolTest, NonceMayRunAtMostSixtyFourAheadOfTheAccount) {
  Extend(carol_.Address(), {.txs = {Pay(bob_, 0, 0)}});
  ASSERT_EQ(chain_->Account(bob_.Address()).nonce, 1u);
  const uint64_t balance = chain_->Account(bob_.Address()).balance;
  struct Case {
    uint64_t nonce;
    uint64_t amount;
    std::string want;
  } cases[] = {
      {65, 1, "ok"},
      {66, 1, "core: transaction nonce 66 is more than 64 ahead of account nonce 1"},
      {UINT64_MAX, 1,
       "core: transaction nonce 18446744073709551615 is more than 64 ahead of account nonce 1"},
      // Checked before the balance.
      {66, balance + 1, "core: transaction nonce 66 is more than 64 ahead of account nonce 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddError(pool_, Pay(bob_, 0, c.nonce, c.amount)), c.want) << c.nonce;
  }
  EXPECT_EQ(pool_.Size(), 1u);
}

TEST_F(MempoolTest, ContractDryRunUsesTheClock) {
  ContractOp deploy{"deploy", "", zelkscript::ContractSpec{}, ""};
  deploy.spec->clauses.emplace();
  // Verified, then run on a copy of the ledger: a specification without clauses is refused.
  EXPECT_EQ(AddError(pool_, SignedOp(bob_, deploy, 0, 0, 0)), "core: contract has no clauses");
  EXPECT_EQ(chain_->Account(bob_.Address()).nonce, 0u);
}

TEST_F(MempoolTest, SelectOrdersByFeeThenNonce) {
  for (auto [fee, nonce] : {std::pair<uint64_t, uint64_t>{5, 3}, {9, 2}, {9, 1}}) {
    ASSERT_EQ(AddError(pool_, Pay(alice_, fee, nonce)), "ok");
  }
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(FeesAndNonces(pool_.Select(0)), (V{{9, 1}, {9, 2}, {5, 3}}));
  EXPECT_EQ(FeesAndNonces(pool_.Select(-1)), (V{{9, 1}, {9, 2}, {5, 3}}));
  EXPECT_EQ(FeesAndNonces(pool_.Select(2)), (V{{9, 1}, {9, 2}}));
  EXPECT_EQ(FeesAndNonces(pool_.Select(10)).size(), 3u);
  EXPECT_EQ(pool_.All().size(), 3u);
}

TEST_F(MempoolTest, RemoveIgnoresUnknownTransactions) {
  Transaction a = Pay(alice_, 1, 0);
  Transaction b = Pay(alice_, 2, 1);
  ASSERT_EQ(AddError(pool_, a), "ok");
  ASSERT_EQ(AddError(pool_, b), "ok");
  size_t bytes = pool_.Bytes();
  std::vector<Transaction> others = {Pay(bob_, 1, 0)};
  pool_.Remove(others);
  EXPECT_EQ(pool_.Size(), 2u);
  EXPECT_EQ(pool_.Bytes(), bytes);
  std::vector<Transaction> first = {a};
  pool_.Remove(first);
  EXPECT_EQ(pool_.Size(), 1u);
  EXPECT_FALSE(pool_.Has(a.ID()));
  EXPECT_EQ(pool_.Bytes(), ToJson(b).size());
}

TEST(MempoolLimits, Defaults) {
  MempoolLimits limits;
  EXPECT_EQ(limits.max_transactions, 50'000u);
  EXPECT_EQ(limits.max_bytes, 64u * 1024 * 1024);
}

TEST_F(MempoolTest, FullPoolEvictsOnlyForAHigherFee) {
  wallet::Wallet dave = TestWallet(3);
  Extend(dave.Address());
  Mempool pool([this] { return now_; }, {.max_transactions = 3});
  ASSERT_EQ(AddError(pool, Pay(alice_, 4, 0)), "ok");
  ASSERT_EQ(AddError(pool, Pay(bob_, 2, 0)), "ok");
  ASSERT_EQ(AddError(pool, Pay(dave, 6, 0)), "ok");
  EXPECT_EQ(AddError(pool, Pay(alice_, 2, 1)), "mempool: full");  // equal to the lowest
  EXPECT_EQ(AddError(pool, Pay(alice_, 1, 1)), "mempool: full");
  Transaction richer = Pay(alice_, 3, 1);
  EXPECT_EQ(AddError(pool, richer), "ok");
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(FeesAndNonces(pool.Select(0)), (V{{6, 0}, {4, 0}, {3, 1}}));
  // The duplicate test still comes before the room test.
  EXPECT_EQ(AddError(pool, richer), "core: transaction already in mempool");
}

TEST_F(MempoolTest, ByteBoundEvictsAsManyAsNeededOrNone) {
  Transaction small1 = Pay(alice_, 1, 1);
  Transaction small2 = Pay(alice_, 2, 2);
  size_t one = ToJson(small1).size();
  Mempool pool([this] { return now_; }, {.max_bytes = 2 * one + 5});
  ASSERT_EQ(AddError(pool, small1), "ok");
  ASSERT_EQ(AddError(pool, small2), "ok");
  // A larger transaction needs both gone; it pays more than only one of them.
  ContractOp op{"fund", std::string(one - 64, 'c'), std::nullopt, ""};
  Transaction wide = SignedOp(alice_, op, 1, 2, 3);
  ASSERT_GT(ToJson(wide).size(), one + 5);
  ASSERT_LE(ToJson(wide).size(), 2 * one + 5);
  EXPECT_EQ(AddError(pool, wide), "mempool: full");
  EXPECT_EQ(pool.Size(), 2u);  // nothing was evicted for a refused transaction
  Transaction wide_rich = SignedOp(alice_, op, 1, 3, 3);
  EXPECT_EQ(AddError(pool, wide_rich), "ok");
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.Bytes(), ToJson(wide_rich).size());
}

TEST_F(MempoolTest, PruneDropsIncludedAndOutdatedTransactions) {
  Transaction mined = Pay(alice_, 1, 0);
  Transaction next = Pay(alice_, 1, 1);
  Transaction rival = Pay(bob_, 2, 0, 7);  // its nonce goes to another transaction
  Transaction bob_mined = Pay(bob_, 1, 0);
  for (const Transaction& t : {mined, next, rival}) ASSERT_EQ(AddError(pool_, t), "ok");

  Block b = NextBlock(*chain_->Tip(), carol_.Address(), {.txs = {mined, bob_mined}});
  auto added = chain_->AddBlock(b);
  ASSERT_TRUE(added) << added.error().message();
  // Still pooled but no longer valid: the validity error wins, the duplicate test comes last.
  EXPECT_EQ(AddError(pool_, mined), "core: transaction nonce already used");
  pool_.Prune(b, *chain_);
  EXPECT_FALSE(pool_.Has(mined.ID()));
  EXPECT_FALSE(pool_.Has(rival.ID()));
  EXPECT_TRUE(pool_.Has(next.ID()));
  EXPECT_EQ(pool_.Size(), 1u);
  EXPECT_EQ(AddError(pool_, mined), "core: transaction nonce already used");
}

// Each of these was admitted against the balance alone; once a block has spent part of it,
// what the sender can no longer pay leaves, and what may still land stays.
TEST_F(MempoolTest, PruneDropsWhatItsSenderCanNoLongerPay) {
  const uint64_t half = BlockReward(1) / 2;
  Transaction mined = Pay(alice_, 1, 0, half);
  Transaction unpaid = Pay(alice_, 1, 1, half);   // half + 1 after half + 1 of the reward
  Transaction small = Pay(alice_, 1, 2, 1);       // fits once nonce 1 is refilled
  Transaction large = Pay(alice_, 1, 3, half);    // fits neither way
  Transaction bob_first = Pay(bob_, 1, 0);
  Transaction bob_run = SignedOp(bob_, ContractOp{"invoke", "c1", std::nullopt, ""}, 0, 5, 1);
  Transaction bob_after_run = Pay(bob_, 0, 2, 2 * half - 5);  // may be paid by the run
  for (const Transaction& t : {mined, unpaid, small, large, bob_first, bob_run, bob_after_run}) {
    ASSERT_EQ(AddError(pool_, t), "ok");
  }

  pool_.Prune(Extend(carol_.Address(), {.txs = {mined}}), *chain_);
  EXPECT_FALSE(pool_.Has(unpaid.ID()));
  EXPECT_FALSE(pool_.Has(large.ID()));
  EXPECT_TRUE(pool_.Has(small.ID()));
  for (const Transaction& t : {bob_first, bob_run, bob_after_run}) EXPECT_TRUE(pool_.Has(t.ID()));
  EXPECT_EQ(pool_.Size(), 4u);

  // The freed nonce takes a payment the sender can afford, and the one behind it goes on.
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(FeesAndNonces(pool_.SelectExecutable(0)), (V{{1, 0}}));
  ASSERT_EQ(AddError(pool_, Pay(alice_, 1, 1, 1)), "ok");
  EXPECT_EQ(FeesAndNonces(pool_.SelectExecutable(0)), (V{{1, 0}, {1, 1}, {1, 2}}));
}

// Executable: the nonce continues its sender's run of pooled nonces from the account nonce.
TEST_F(MempoolTest, SelectExecutableTakesEachSendersRunOnly) {
  Transaction first = Pay(alice_, 60, 0);
  ASSERT_EQ(AddError(pool_, first), "ok");
  ASSERT_EQ(AddError(pool_, Pay(alice_, 9, 1)), "ok");
  ASSERT_EQ(AddError(pool_, Pay(alice_, 2, 3)), "ok");
  ASSERT_EQ(AddError(pool_, Pay(bob_, 5, 0)), "ok");
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(FeesAndNonces(pool_.SelectExecutable(0)), (V{{60, 0}, {9, 1}, {5, 0}}));
  EXPECT_EQ(FeesAndNonces(pool_.SelectExecutable(2)), (V{{60, 0}, {9, 1}}));
  EXPECT_EQ(pool_.Select(0).size(), 4u);

  // Filling the gap lets nonce 3 in; removing nonce 0 leaves the rest waiting behind it.
  Transaction gap = Pay(alice_, 2, 2);
  ASSERT_EQ(AddError(pool_, gap), "ok");
  EXPECT_EQ(FeesAndNonces(pool_.SelectExecutable(0)), (V{{60, 0}, {9, 1}, {5, 0}, {2, 2}, {2, 3}}));
  pool_.Remove(std::vector<Transaction>{first});
  EXPECT_EQ(FeesAndNonces(pool_.SelectExecutable(0)), (V{{5, 0}}));

  // A new tip that used alice's nonce 0 makes her run executable again.
  Block b = Extend(carol_.Address(), {.txs = {first}});
  pool_.Prune(b, *chain_);
  EXPECT_EQ(FeesAndNonces(pool_.SelectExecutable(0)), (V{{9, 1}, {5, 0}, {2, 2}, {2, 3}}));
}

// Only the part of a run before a nonce that pays more than the one before it can apply in a
// walk in fee order; the rest stays pooled and executable, and counts as such.
TEST_F(MempoolTest, SelectExecutableCutsEachRunAtARisingFee) {
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    std::vector<uint64_t> fees;  // alice's, from nonce 0 on
    V want;
  } cases[] = {
      {"rises at once", {1, 9}, {{1, 0}}},
      {"equal fees stay", {9, 9, 10, 1}, {{9, 0}, {9, 1}}},
      {"falling", {5, 4, 3}, {{5, 0}, {4, 1}, {3, 2}}},
      {"free first nonce", {0, 100, 100, 100}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    Mempool pool([this] { return now_; });
    for (uint64_t n = 0; n < c.fees.size(); ++n) {
      ASSERT_EQ(AddError(pool, Pay(alice_, c.fees[n], n)), "ok") << c.name;
    }
    EXPECT_EQ(FeesAndNonces(pool.SelectExecutable(0)), c.want) << c.name;
    EXPECT_EQ(pool.Size(), c.fees.size()) << c.name;
  }

  // Raising the first nonce's fee by replacement, or mining it, lets the rest in.
  Mempool pool([this] { return now_; });
  ASSERT_EQ(AddError(pool, Pay(alice_, 0, 0)), "ok");
  ASSERT_EQ(AddError(pool, Pay(alice_, 100, 1)), "ok");
  Transaction bob_free = Pay(bob_, 0, 0);
  ASSERT_EQ(AddError(pool, bob_free), "ok");
  ASSERT_EQ(AddError(pool, Pay(bob_, 70, 1)), "ok");
  EXPECT_EQ(FeesAndNonces(pool.SelectExecutable(0)), (V{{0, 0}, {0, 0}}));
  ASSERT_EQ(AddError(pool, Pay(alice_, 200, 0, 2)), "ok");
  EXPECT_EQ(FeesAndNonces(pool.SelectExecutable(0)), (V{{200, 0}, {100, 1}, {0, 0}}));
  Block b = Extend(carol_.Address(), {.txs = {bob_free}});
  pool.Prune(b, *chain_);
  EXPECT_EQ(FeesAndNonces(pool.SelectExecutable(0)), (V{{200, 0}, {100, 1}, {70, 1}}));
}

TEST_F(MempoolTest, ConcurrentAddsOfOneTransactionAdmitItOnce) {
  Transaction tx = Pay(alice_, 1, 0);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (pool_.Add(tx, *chain_)) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(pool_.Size(), 1u);
}

}  // namespace
}  // namespace zelk::core
