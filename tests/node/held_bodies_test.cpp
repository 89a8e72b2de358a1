// "/submitwork" takes a valid block whatever the request bodies of other clients hold.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/input_budget.h"
#include "core/test_chain.h"
#include "node/rpc_fixture.h"

namespace zelk::node::testing {
namespace {

using namespace std::chrono_literals;

// Clients hold the HTTP share with bodies they have half sent, the youngest waiting for room
// to read more: a block whose transfer list needs room past its free allowance is taken all
// the same, and that waiting body gives way to it.
TEST(HeldBodiesTest, SubmitWorkTakesAValidBlockWhileBodiesHoldTheShare) {
  TestNode t;
  ASSERT_TRUE(t.Start());
  const wallet::Wallet payer = TestWallet(0);
  t.Mine(payer.Address());
  core::testing::BlockSpec spec;
  for (uint64_t n = 0; n < 150; ++n) {
    spec.txs.push_back(SignedTransfer(payer, TestWallet(1).Address(), 1, 1, n));
  }
  const core::Block block = NextBlock(*t.node->Chain->Tip(), payer.Address(), std::move(spec));

  base::InputBudget& share = base::InputBudget::Http();
  auto now = [] { return base::InputBudget::Clock::now(); };
  auto older = share.Acquire(share.capacity() / 2, now(), {}, "10.0.0.1");
  auto younger = share.Acquire(share.capacity() - share.in_use(), now(), {}, "10.0.0.2");
  ASSERT_TRUE(older.has_value() && younger.has_value());
  auto more = std::async(std::launch::async, [&] { return younger->Grow(1, now() + 60s); });
  ASSERT_TRUE(WaitFor([&] { return share.waiting() == 1; }));

  ExpectJson(t.Post("/submitwork", core::ToJson(block)), 200,
             "{\"hash\":\"" + block.Hash() + "\",\"height\":2,\"status\":\"accepted\"}");
  EXPECT_EQ(t.node->Chain->Tip()->Hash(), block.Hash());
  ASSERT_EQ(more.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(more.get());
}

}  // namespace
}  // namespace zelk::node::testing
