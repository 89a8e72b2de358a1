// A block's JSON reply: past the bound written run by run with the bytes a whole build gives,
// its exact length first, and never kept waiting for room that readers of other blocks hold.
#include "explorer/block_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/genesis.h"
#include "explorer/explorer_fixture.h"
#include "httpx/streamed_pieces.h"

namespace zelk::explorer {
namespace {

using core::testing::SignedTransfer;
using testing::DeployNaming;
using testing::DeployOfEscapes;
using testing::Deploys;
using testing::ExplorerFixture;
using testing::Reply;
using testing::TestWallet;

class BlockJsonTest : public ExplorerFixture {
 protected:
  // Genesis, a plain block, one with a payment and a contract whose texts need escaping, two of
  // about 6 MiB (100 deploys of 60,000 bytes each) and two of one deploy of about 8 MiB of JSON
  // each: past the bound, and past what the kernel buffers for a client that takes nothing.
  void Grow() {
    blocks_.push_back(core::GenesisBlock());
    blocks_.push_back(Extend(TestWallet(0).Address()));
    blocks_.push_back(Extend(
        TestWallet(1).Address(),
        {.txs = {SignedTransfer(TestWallet(0), TestWallet(2).Address(), 7, 1, 0),
                 DeployNaming(TestWallet(0), "a<b>&\u2028c", "", 1)}}));
    blocks_.push_back(Extend(TestWallet(1).Address(), {.txs = Deploys(TestWallet(0), 2, 100, 60'000)}));
    blocks_.push_back(Extend(TestWallet(1).Address(), {.txs = Deploys(TestWallet(0), 102, 100, 60'000)}));
    for (uint64_t nonce : {202, 203}) {
      blocks_.push_back(Extend(TestWallet(1).Address(), {.txs = {DeployOfEscapes(TestWallet(0), nonce, 4 << 20)}}));
    }
  }
  std::string Whole(size_t height) const { return core::ToJson(blocks_[height]) + "\n"; }

  std::vector<core::Block> blocks_;
};

// Run by run, for every length the runs may be cut to, the pieces are the block's JSON; no run
// is longer than that length, however long a transaction is, and nothing stays charged.
TEST_F(BlockJsonTest, RunsAreTheWholeBuildsBytes) {
  Grow();
  httpx::ReplyBudget budget(size_t{64} << 20, std::chrono::seconds(3));
  httpx::SharedReplies replies(size_t{64} << 20, budget);
  for (size_t piece_bytes : {size_t{1}, size_t{700}, size_t{200'000}, BlockReplies::kPieceBytes, SIZE_MAX}) {
    // The large blocks at the server's own length only: they take a while.
    for (size_t h = 0; h < (piece_bytes == BlockReplies::kPieceBytes ? blocks_.size() : 3); ++h) {
      SCOPED_TRACE("piece bytes " + std::to_string(piece_bytes) + ", height " + std::to_string(h));
      auto block = std::make_shared<const core::Block>(blocks_[h]);
      auto layout = std::make_shared<const BlockLayout>(LayOut(*block, piece_bytes));
      EXPECT_EQ(layout->size, core::ToJson(*block).size());
      ASSERT_EQ(layout->first_tx.size(), layout->bytes.size());
      for (size_t k = 0; k < layout->bytes.size(); ++k) EXPECT_LE(layout->bytes[k], piece_bytes) << k;
      BlockJsonBody body(block, block->Hash(), layout, replies, true);
      ASSERT_EQ(body.size(), Whole(h).size());
      bool ok = false;
      std::vector<httpx::testing::TakenPiece> pieces = httpx::testing::TakeAll(body, &ok);
      ASSERT_TRUE(ok);
      std::string got;
      size_t runs = 0;
      for (const auto& piece : pieces) {
        got += piece.bytes;
        if (piece.hold) {
          EXPECT_EQ(piece.bytes.size(), layout->bytes[runs++]);
        }
      }
      EXPECT_EQ(runs, layout->bytes.size());
      EXPECT_TRUE(got == Whole(h));
      if (h >= 3 && piece_bytes == BlockReplies::kPieceBytes) {
        EXPECT_GT(pieces.size(), 20u);
        for (const auto& piece : pieces) EXPECT_LE(piece.bytes.size(), BlockReplies::kPieceBytes);
      }
    }
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Over HTTP, small and large blocks alike: exactly the whole build's bytes after an exact
// Content-Length, HEAD gets the head only, and the connection carries the next request.
TEST_F(BlockJsonTest, RepliesAreByteIdenticalWithExactLength) {
  Grow();
  Serve();
  httpx::testing::RawConn conn(http_->port());
  for (size_t h : {1u, 2u, 3u, 4u, 5u, 3u, 6u}) {
    SCOPED_TRACE("height " + std::to_string(h));
    const std::string target = "/api/block/" + std::to_string(h);
    ASSERT_TRUE(conn.Send(httpx::testing::Get(target)));
    auto r = conn.ReadReply(false, 30000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(Whole(h).size()));
    EXPECT_FALSE(r->headers.Has("Transfer-Encoding"));
    EXPECT_TRUE(r->body == Whole(h));
    ASSERT_TRUE(conn.Send(httpx::testing::Get(target, "", "HEAD")));
    auto head = conn.ReadReply(true, 30000);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(Whole(h).size()));
  }
  // Nothing followed the HEAD replies' heads: the last reply was read whole above and the
  // connection holds no more bytes.
  EXPECT_FALSE(conn.Readable());
  // A list of large blocks carries the same bytes.
  Reply list = Get("/api/blocks?limit=3");
  EXPECT_TRUE(list.body == "[" + core::ToJson(blocks_[6]) + "," + core::ToJson(blocks_[5]) + "," +
                               core::ToJson(blocks_[4]) + "]\n");
}

// Readers of other blocks hold the reply room; an honest request for a large block is still
// answered, and the room is never passed.
TEST_F(BlockJsonTest, ALargeBlockIsNotKeptWaitingByReadersOfOthers) {
  Grow();
  Serve();
  testing::ExpectLargeBlockServedWhileRoomIsHeld(http_->port(), "/api/block/3", "/api/block/4",
                                                 Whole(4));
}

// The same with blocks of one transaction each, longer than the room left.
TEST_F(BlockJsonTest, ABlockOfOneLongTransactionIsNotKeptWaitingByReadersOfOthers) {
  Grow();
  Serve();
  testing::ExpectLargeBlockServedWhileRoomIsHeld(http_->port(), "/api/block/5", "/api/block/6",
                                                 Whole(6));
}

}  // namespace
}  // namespace zelk::explorer
