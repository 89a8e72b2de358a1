// Lists of blocks: kept under what they show, sized from the blocks before they are built, and
// past the streaming bound written block by block with the same bytes.
#include "explorer/block_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/genesis.h"
#include "explorer/explorer_fixture.h"
#include "httpx/streamed_pieces.h"

namespace zelk::explorer {
namespace {

using core::testing::SignedTransfer;
using testing::DeployNaming;
using testing::ExplorerFixture;
using testing::Reply;
using testing::TestWallet;

class BlockListTest : public ExplorerFixture {
 protected:
  // Genesis, a block with a payment, one with a contract whose texts need escaping, and two
  // plain ones.
  void Grow() {
    blocks_.push_back(core::GenesisBlock());
    blocks_.push_back(Extend(TestWallet(0).Address()));
    blocks_.push_back(Extend(TestWallet(1).Address(),
                             {.txs = {SignedTransfer(TestWallet(0), TestWallet(2).Address(), 7, 1, 0)}}));
    blocks_.push_back(Extend(TestWallet(1).Address(),
                             {.txs = {DeployNaming(TestWallet(1), "a<b>&\u2028c", "", 0)}}));
    blocks_.push_back(Extend(TestWallet(3).Address()));
  }
  // The list as it is built whole: the newest `count` blocks.
  std::string Whole(size_t count) const {
    std::string want = "[";
    for (size_t i = 0; i < count; ++i) {
      want += (i > 0 ? "," : "") + core::ToJson(blocks_[blocks_.size() - 1 - i]);
    }
    return want + "]\n";
  }

  std::vector<core::Block> blocks_;
};

TEST_F(BlockListTest, SizeOfABlockIsItsJsonLength) {
  Grow();
  for (const core::Block& b : blocks_) EXPECT_EQ(JsonSize(b), core::ToJson(b).size()) << b.header.height;
}

// Every limit from the chain's length up shows the same five blocks: one build, one entry.
TEST_F(BlockListTest, EveryLimitThatShowsTheSameBlocksSharesOneReply) {
  Grow();
  Serve();
  for (int limit = 5; limit <= 200; ++limit) {
    Reply r = Get("/api/blocks?limit=" + std::to_string(limit));
    ASSERT_EQ(r.body, Whole(5)) << limit;
  }
  EXPECT_EQ(server_->replies().builds(), 1u);
  const size_t kept = server_->replies().kept_bytes();
  EXPECT_LT(kept, 2 * Whole(5).size());
  // Fewer blocks are another list.
  EXPECT_EQ(Get("/api/blocks?limit=4").body, Whole(4));
  EXPECT_EQ(server_->replies().builds(), 2u);
}

// Past the bound the list goes out block by block, each block's JSON shared with
// "/api/block/{id}", framed by its exact length; the list itself is never built or kept.
TEST_F(BlockListTest, PastTheBoundTheListIsWrittenBlockByBlock) {
  Grow();
  Serve();
  server_->setStreamAbove(64);
  for (size_t count : {5u, 2u, 1u}) {
    const std::string target = "/api/blocks?limit=" + std::to_string(count);
    Reply r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(Whole(count).size()));
    EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
    EXPECT_EQ(r.body, Whole(count)) << count;
    Reply head = Get(target, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(Whole(count).size()));
    EXPECT_EQ(head.body, "");
  }
  // Only the five blocks were built, once each; a block's own reply uses the same bytes.
  EXPECT_EQ(server_->replies().builds(), 5u);
  Reply one = Get("/api/block/3");
  EXPECT_EQ(one.body, core::ToJson(blocks_[3]) + "\n");
  EXPECT_EQ(server_->replies().builds(), 5u);
  // The connection carries the next request after a streamed reply.
  httpx::testing::RawConn conn(http_->port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.Send(httpx::testing::Get("/api/blocks?limit=3")));
    auto r = conn.ReadReply(false, 30000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, Whole(3));
  }
}

// The pieces are the list's bytes in order, none of them the whole list, and a held piece is
// one block's shared reply.
TEST_F(BlockListTest, PiecesAreTheBlocksOwnReplies) {
  Grow();
  httpx::ReplyBudget budget(size_t{1} << 20, std::chrono::seconds(3));
  httpx::SharedReplies replies(size_t{64} << 20, budget);
  BlockReplies blocks(replies, budget);
  BlockList list;
  for (size_t i = blocks_.size(); i-- > 0;) {
    list.blocks.push_back(chain_->BlockAtHeight(i));
    list.hashes.push_back(list.blocks.back()->Hash());
    list.layouts.push_back(blocks.Layout(*list.blocks.back(), list.hashes.back()));
  }
  BlockListBody body(std::move(list), blocks);
  const std::string want = Whole(blocks_.size());
  ASSERT_EQ(body.size(), want.size());
  bool ok = false;
  std::vector<httpx::testing::TakenPiece> pieces = httpx::testing::TakeAll(body, &ok);
  ASSERT_TRUE(ok);
  std::string got;
  size_t held = 0;
  for (const auto& piece : pieces) {
    EXPECT_LT(piece.bytes.size(), want.size() / 2);
    if (piece.hold) {
      ++held;
      EXPECT_EQ(piece.bytes + "\n", *piece.hold);
    }
    got += piece.bytes;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(held, blocks_.size());
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace zelk::explorer
