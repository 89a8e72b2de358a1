// The RPC's "/block" by the explorer's rule: sized and charged before it is built, and past the
// bound written run by run with the bytes a whole build gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "explorer/explorer_fixture.h"
#include "rpc_fixture.h"

namespace zelk::node::testing {
namespace {

class RpcBlockReply : public ::testing::Test {
 protected:
  // Blocks 2 and 3 of about 6 MiB each, past the bound and past what the kernel buffers for a
  // client that takes nothing, and 4 and 5 of one deploy of about 8 MiB each.
  void SetUp() override {
    ASSERT_TRUE(t_.Start());
    t_.Mine(TestWallet(0).Address());
    for (uint64_t first : {0, 100}) {
      blocks_.push_back(t_.Mine(TestWallet(1).Address(), explorer::testing::Deploys(TestWallet(0), first, 100, 60'000)));
    }
    for (uint64_t nonce : {200, 201}) {
      blocks_.push_back(
          t_.Mine(TestWallet(1).Address(), {explorer::testing::DeployOfEscapes(TestWallet(0), nonce, 4 << 20)}));
    }
  }
  std::string Whole(size_t i) const { return core::ToJson(blocks_[i]) + "\n"; }

  TestNode t_;
  std::vector<core::Block> blocks_;  // heights 2 to 5
};

TEST_F(RpcBlockReply, ALargeBlockIsByteIdenticalWithExactLengthAndHead) {
  RawConn conn(t_.port());
  for (const std::string& query :
       std::vector<std::string>{"height=2", "height=3", "hash=" + blocks_[0].Hash(), "height=4", ""}) {
    SCOPED_TRACE(query);
    const std::string want = query == "height=3" ? Whole(1)
                             : query == "height=4" ? Whole(2)
                             : query.empty()       ? Whole(3)
                                                   : Whole(0);
    const std::string target = "/block" + (query.empty() ? "" : "?" + query);
    ASSERT_TRUE(conn.Send(httpx::testing::Get(target)));
    auto r = conn.ReadReply(false, 30000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(want.size()));
    EXPECT_TRUE(r->body == want);
    ASSERT_TRUE(conn.Send(httpx::testing::Get(target, "", "HEAD")));
    auto head = conn.ReadReply(true, 30000);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(want.size()));
  }
}

// Readers of other blocks hold the reply room: the RPC builds no whole block past it, and an
// honest request for another large block is answered.
TEST_F(RpcBlockReply, ALargeBlockIsChargedAndNotKeptWaitingByReadersOfOthers) {
  explorer::testing::ExpectLargeBlockServedWhileRoomIsHeld(t_.port(), "/block?height=2",
                                                           "/block?height=3", Whole(1));
}

TEST_F(RpcBlockReply, ABlockOfOneLongTransactionIsNotKeptWaitingByReadersOfOthers) {
  explorer::testing::ExpectLargeBlockServedWhileRoomIsHeld(t_.port(), "/block?height=4",
                                                           "/block?height=5", Whole(3));
}

}  // namespace
}  // namespace zelk::node::testing
