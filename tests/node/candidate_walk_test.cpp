// The candidate's walk over the pool: executable transactions only, and only so many; a
// flood of transactions that cannot apply never holds back one that can.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/blockchain.h"
#include "core/mempool.h"
#include "core/reward.h"
#include "core/test_chain.h"
#include "node/candidate.h"
#include "node/miner.h"

namespace zelk::node {
namespace {

using core::testing::SignedTransfer;
using core::testing::TestWallet;

class CandidateWalkTest : public core::testing::ChainFixture {
 protected:
  CandidateWalkTest() : alice_(TestWallet(0)), bob_(TestWallet(1)) {
    Extend(alice_.Address());
    Extend(bob_.Address());
  }
  void Pool(const core::Transaction& tx) {
    auto st = pool_.Add(tx, *chain_);
    ASSERT_TRUE(st) << st.error().message();
  }

  wallet::Wallet alice_, bob_;
  std::string payee_ = TestWallet(3).Address();
  core::Mempool pool_{[this] { return now_; }};
};

// The walk looks at max_walk executable transactions, those that do not apply counted too,
// and no more: alice's nonces 1 to 3 are covered by her balance one by one but not after her
// nonce 0. Transactions behind a nonce gap are not looked at at all.
TEST_F(CandidateWalkTest, WalkStopsAfterMaxWalkExecutableTransactions) {
  const uint64_t reward = core::BlockReward(1);
  core::Transaction alice0 = SignedTransfer(alice_, payee_, reward - 100, 100, 0);
  Pool(alice0);
  for (uint64_t n = 1; n <= 3; ++n) Pool(SignedTransfer(alice_, payee_, 1, 100, n));
  for (uint64_t n = 10; n <= 12; ++n) Pool(SignedTransfer(alice_, payee_, 1, 1000, n));
  core::Transaction bob0 = SignedTransfer(bob_, payee_, 1, 2, 0);
  Pool(bob0);
  struct Case {
    size_t max_walk;
    std::vector<core::Transaction> want;
  } cases[] = {{0, {}},
               {1, {alice0}},
               {4, {alice0}},
               {5, {alice0, bob0}},
               {kMaxCandidateWalk, {alice0, bob0}}};
  for (const Case& c : cases) {
    core::Block b = BuildCandidate(*chain_, pool_, payee_, now_, {.max_walk = c.max_walk});
    ASSERT_FALSE(b.transactions.empty());
    EXPECT_EQ(std::vector<core::Transaction>(b.transactions.begin() + 1, b.transactions.end()),
              c.want)
        << c.max_walk;
  }
}

// A nonce paying more than its sender's nonce before it comes first in the walk's order and
// so never applies, nor does anything behind it: such runs must not use up the walk. Runs
// whose fees never rise give the candidate they always gave.
TEST_F(CandidateWalkTest, RisingFeesInARunDoNotUseUpTheWalk) {
  std::vector<wallet::Wallet> senders;
  for (int i = 10; i < 15; ++i) senders.push_back(TestWallet(i));
  for (const wallet::Wallet& w : senders) Extend(w.Address());
  std::vector<uint64_t> reversed(13, 1000);
  reversed[0] = 0;
  constexpr int kHonest = -1;
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> runs;  // each sender's fees from nonce 0 on
    uint64_t honest_fee;
    std::vector<std::pair<int, uint64_t>> want;  // sender and nonce
  } cases[] = {
      {"five reversed runs fill more than the walk",
       {reversed, reversed, reversed, reversed, reversed},
       10,
       {{kHonest, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {"fees that never rise", {{30, 20, 20, 10}, {20, 20}}, 15,
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {kHonest, 0}, {0, 3}}},
      {"a rise in the middle cuts the run", {{50, 40, 60, 1}}, 45, {{0, 0}, {kHonest, 0}, {0, 1}}},
  };
  for (const Case& c : cases) {
    core::Mempool pool([this] { return now_; });
    for (size_t s = 0; s < c.runs.size(); ++s) {
      for (uint64_t n = 0; n < c.runs[s].size(); ++n) {
        auto st = pool.Add(SignedTransfer(senders[s], payee_, 1, c.runs[s][n], n), *chain_);
        ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      }
    }
    ASSERT_TRUE(pool.Add(SignedTransfer(bob_, payee_, 1, c.honest_fee, 0), *chain_)) << c.name;
    core::Block b = BuildCandidate(*chain_, pool, payee_, now_, {.max_walk = 50});
    std::vector<std::pair<int, uint64_t>> got;
    for (size_t i = 1; i < b.transactions.size(); ++i) {
      const core::Transaction& tx = b.transactions[i];
      int who = kHonest;
      for (size_t s = 0; s < senders.size(); ++s) {
        if (senders[s].Address() == tx.from) who = static_cast<int>(s);
      }
      got.emplace_back(who, tx.nonce);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Mines the node's own candidates until `tx` is in one; the blocks it took, or 0 after `most`.
int BlocksUntilMined(core::Blockchain& chain, core::Mempool& pool, const core::Transaction& tx,
                     const std::string& payee, int64_t now, CandidateLimits limits, int most) {
  for (int i = 1; i <= most; ++i) {
    core::Block b = BuildCandidate(chain, pool, payee, now, limits);
    core::testing::Solve(b);
    const bool holds = std::find(b.transactions.begin(), b.transactions.end(), tx) !=
                       b.transactions.end();
    auto added = AcceptMinedBlock(chain, pool, std::move(b));
    if (!added) {
      ADD_FAILURE() << added.error().message();
      return 0;
    }
    if (holds) return i;
  }
  return 0;
}

// The same flood at a tenth of a full pool and walk: copies of one transfer at nonce + 1
// that differ in amount only, each covered by the balance alone.
TEST_F(CandidateWalkTest, CopiesAtTheNextNonceDoNotHoldBackAnHonestTransfer) {
  core::Mempool pool([this] { return now_; }, {.max_transactions = 200});
  const std::string copy_refused =
      "core: transaction with nonce 1 of this sender is already pooled; a replacement pays a "
      "fee of at least 110000000";
  for (uint64_t i = 0; i < 300; ++i) {
    auto st = pool.Add(SignedTransfer(alice_, payee_, 1 + i, 100'000'000, 1), *chain_);
    ASSERT_EQ(st ? std::string("ok") : st.error().message(), i == 0 ? "ok" : copy_refused);
  }
  EXPECT_EQ(pool.Size(), 1u);
  core::Transaction honest = SignedTransfer(bob_, payee_, 100'000, 0, 0);
  auto st = pool.Add(honest, *chain_);
  ASSERT_TRUE(st) << st.error().message();
  int blocks = BlocksUntilMined(*chain_, pool, honest, payee_, now_, {.max_walk = 20}, 3);
  EXPECT_GE(blocks, 1);
}

// 16 senders each send transfers at nonces 1 to 15 ahead, none executable, all paying more
// than the honest transfer.
TEST_F(CandidateWalkTest, WaitingTransfersDoNotHoldBackAnHonestTransfer) {
  core::Mempool pool([this] { return now_; }, {.max_transactions = 200});
  std::vector<wallet::Wallet> senders;
  for (int i = 10; i < 26; ++i) senders.push_back(TestWallet(i));
  for (const wallet::Wallet& w : senders) Extend(w.Address());
  size_t pooled = 0;
  for (const wallet::Wallet& w : senders) {
    for (uint64_t n = 1; n <= 15; ++n) pooled += pool.Add(SignedTransfer(w, payee_, 1, 1000 * n, n), *chain_).has_value();
  }
  EXPECT_EQ(pooled, 200u / core::kMempoolWaitingShareDivisor);
  core::Transaction honest = SignedTransfer(bob_, payee_, 100'000, 1, 0);
  auto st = pool.Add(honest, *chain_);
  ASSERT_TRUE(st) << st.error().message();
  int blocks = BlocksUntilMined(*chain_, pool, honest, payee_, now_, {.max_walk = 20}, 3);
  EXPECT_GE(blocks, 1);
}

}  // namespace
}  // namespace zelk::node
