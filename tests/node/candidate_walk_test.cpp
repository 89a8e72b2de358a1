// The candidate's walk over the pool stops after a number of pooled transactions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/blockchain.h"
#include "core/mempool.h"
#include "core/test_chain.h"
#include "node/candidate.h"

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

// Well-paying transactions behind a nonce gap come first in the pool's order and never apply;
// the walk looks at max_walk pooled transactions and no more.
TEST_F(CandidateWalkTest, WalkStopsAfterMaxWalkPooledTransactions) {
  for (uint64_t n = 1; n <= 3; ++n) Pool(SignedTransfer(alice_, payee_, 1, 100, n));
  core::Transaction bob0 = SignedTransfer(bob_, payee_, 1, 1, 0);
  Pool(bob0);
  struct Case {
    size_t max_walk;
    size_t want_kept;
  } cases[] = {{0, 0}, {3, 0}, {4, 1}, {kMaxCandidateWalk, 1}};
  for (const Case& c : cases) {
    core::Block b = BuildCandidate(*chain_, pool_, payee_, now_, {.max_walk = c.max_walk});
    ASSERT_EQ(b.transactions.size(), 1 + c.want_kept) << c.max_walk;
    if (c.want_kept) EXPECT_EQ(b.transactions[1], bob0);
  }
}

}  // namespace
}  // namespace zelk::node
