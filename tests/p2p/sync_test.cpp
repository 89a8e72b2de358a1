// Relay of new blocks and catching up with taller peers, forks included.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;

std::string ReplyFor(const std::vector<core::Block>& blocks, int64_t height) {
  if (height < 1 || static_cast<size_t>(height) > blocks.size()) {
    return PayloadJson(BlockPayload{false, nullptr});
  }
  return PayloadJson(
      BlockPayload{true, std::make_shared<core::Block>(blocks[static_cast<size_t>(height) - 1])});
}

// Answers every "getblock" from blocks (heights 1 and up) and returns the heights asked, in
// order, until the server stops asking.
std::vector<int64_t> ServeBlocks(RawPeer& peer, const std::vector<core::Block>& blocks) {
  std::vector<int64_t> asked;
  for (;;) {
    std::vector<Inbound> got = peer.Sync();
    if (got.empty()) return asked;
    for (const Inbound& m : got) {
      int64_t h = AskedHeight(m);
      if (h < 0) continue;
      asked.push_back(h);
      EXPECT_TRUE(peer.Send(kBlock, ReplyFor(blocks, h)));
    }
    if (asked.size() > 50) return asked;
  }
}

TEST(SyncTest, CatchUpFromGenesis) {
  TestNode tall(NodeConfig{}, MainBranch());
  TestNode fresh(NodeConfig{.seeds = {tall.addr()}});
  ASSERT_TRUE(WaitFor([&] { return fresh.chain().Height() == MainBranch().size(); }));
  EXPECT_EQ(fresh.tip(), tall.tip());
}

// The server asks one height at a time until the peer has nothing more.
TEST(SyncTest, AsksTheNextHeightUntilThePeerHasNoMore) {
  TestNode node(NodeConfig{}, FirstOf(MainBranch(), 2));
  RawPeer peer(node.addr());
  peer.Handshake("taller", 4);
  EXPECT_EQ(ServeBlocks(peer, FirstOf(MainBranch(), 4)), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(node.chain().Height(), 4u);

  // A peer that is not taller gets no request.
  RawPeer level(node.addr());
  level.Handshake("level", 4);
  auto first = level.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "getmempool");
}

// A new block on top of one we missed: fetch upwards from our tip.
TEST(SyncTest, MissedBlockIsFetchedBeforeTheNewOne) {
  TestNode node(NodeConfig{}, FirstOf(MainBranch(), 2));
  RawPeer peer(node.addr());
  peer.Handshake("peer", 2);
  const auto& main = MainBranch();
  ASSERT_TRUE(peer.Send(kNewBlock, NewBlockPayload{std::make_shared<core::Block>(main[3])}));
  EXPECT_EQ(ServeBlocks(peer, FirstOf(main, 4)), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(node.tip(), main[3].Hash());
}

// A peer may drop a reply it finds no room for and keep the link: the height is asked again,
// so catching up does not stop for good.
TEST(SyncTest, ABlockReplyThatNeverCameIsAskedForAgain) {
  Options options = FastOptions();
  options.block_reply_lost = 1s;
  options.peers_reply_interval = 0ms;
  TestNode node(NodeConfig{.options = options}, FirstOf(MainBranch(), 2));
  RawPeer peer(node.addr());
  peer.Handshake("dropper", 4);
  std::vector<Inbound> first = peer.Sync();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(AskedHeight(first[0]), 3);
  // The reply is lost; the peer goes on talking.
  bool asked_again = WaitFor([&] {
    std::this_thread::sleep_for(100ms);
    for (const Inbound& m : peer.Sync()) {
      if (AskedHeight(m) == 3) return true;
    }
    return false;
  });
  ASSERT_TRUE(asked_again);
  ASSERT_TRUE(peer.Send(kBlock, ReplyFor(MainBranch(), 3)));
  EXPECT_EQ(ServeBlocks(peer, FirstOf(MainBranch(), 4)), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(node.chain().Height(), 4u);
}

// A peer's branch forked below our tip: its blocks are held while the peer is asked for
// the ones below, one at a time, until the branch meets our chain; then it is added and
// catching up goes on upwards.
TEST(SyncTest, ForkIsFollowedDownToWhereItMeetsOurChain) {
  TestNode node(NodeConfig{}, FirstOf(MainBranch(), 3));
  RawPeer peer(node.addr());
  peer.Handshake("rival", 5);
  EXPECT_EQ(ServeBlocks(peer, RivalBranch()), (std::vector<int64_t>{4, 3, 2, 1, 5, 6}));
  EXPECT_EQ(node.tip(), RivalBranch()[4].Hash());
}

TEST(SyncTest, ForkDeeperThanTheBufferIsLeftAlone) {
  Options options = FastOptions();
  options.max_pending_blocks = 2;
  TestNode node(NodeConfig{.options = options}, FirstOf(MainBranch(), 3));
  RawPeer peer(node.addr());
  peer.Handshake("rival", 5);
  EXPECT_EQ(ServeBlocks(peer, RivalBranch()), (std::vector<int64_t>{4, 3, 2}));
  EXPECT_EQ(node.tip(), MainBranch()[2].Hash());
}

// A new block whose parent is unknown starts one request, never two, and none while one
// is in flight.
TEST(SyncTest, UnknownParentsNeverMultiplyRequests) {
  TestNode node(NodeConfig{}, FirstOf(MainBranch(), 3));
  RawPeer peer(node.addr());
  peer.Handshake("rival", 3);
  const auto& rival = RivalBranch();
  ASSERT_TRUE(peer.Send(kNewBlock, NewBlockPayload{std::make_shared<core::Block>(rival[3])}));
  ASSERT_TRUE(peer.Send(kNewBlock, NewBlockPayload{std::make_shared<core::Block>(rival[4])}));
  ASSERT_TRUE(peer.Send(kNewBlock, NewBlockPayload{std::make_shared<core::Block>(rival[2])}));
  std::vector<Inbound> got = peer.Sync();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(AskedHeight(got[0]), 3);
  ASSERT_TRUE(peer.Send(kBlock, ReplyFor(rival, 3)));
  EXPECT_EQ(ServeBlocks(peer, rival), (std::vector<int64_t>{2, 1, 5, 6}));
  EXPECT_EQ(node.tip(), rival[4].Hash());
}

TEST(SyncTest, ServersMinedApartConverge) {
  TestNode shorter(NodeConfig{}, FirstOf(MainBranch(), 3));
  TestNode longer(NodeConfig{.seeds = {shorter.addr()}}, RivalBranch());
  ASSERT_TRUE(WaitFor([&] { return shorter.tip() == longer.tip(); }));
  EXPECT_EQ(shorter.tip(), RivalBranch().back().Hash());
}

TEST(SyncTest, NewBlockTravelsThroughAMiddleServer) {
  TestNode middle;
  TestNode left(NodeConfig{.seeds = {middle.addr()}});
  TestNode right(NodeConfig{.seeds = {middle.addr()}});
  ASSERT_TRUE(WaitFor([&] {
    return middle.server().PeerCount() == 2 && left.server().PeerCount() == 1 &&
           right.server().PeerCount() == 1;
  }));
  ASSERT_TRUE(left.chain().AddBlock(MainBranch()[0]));
  ASSERT_TRUE(WaitFor([&] { return right.chain().Height() == 1; }));
  EXPECT_EQ(right.tip(), MainBranch()[0].Hash());
  // The outer two never met.
  EXPECT_EQ(left.server().PeerCount(), 1);
  EXPECT_EQ(right.server().PeerCount(), 1);
}

// Every new tip goes to every peer, the sender included; a peer that holds it stays quiet.
TEST(SyncTest, NewTipIsAnnouncedAndEchoesStop) {
  TestNode node(NodeConfig{}, FirstOf(MainBranch(), 1));
  RawPeer peer(node.addr());
  peer.Handshake("peer", 1);
  auto block = std::make_shared<core::Block>(MainBranch()[1]);
  ASSERT_TRUE(peer.Send(kNewBlock, NewBlockPayload{block}));
  auto echo = peer.Next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, "newblock");
  auto decoded = DecodeNewBlock(*echo);
  ASSERT_TRUE(decoded && decoded->block);
  EXPECT_EQ(*decoded->block, *block);
  // Sent back again: already known, so no answer at all.
  ASSERT_TRUE(peer.Send(kNewBlock, NewBlockPayload{block}));
  EXPECT_TRUE(peer.Sync().empty());

  ASSERT_TRUE(node.chain().AddBlock(MainBranch()[2]));
  auto announced = peer.Next();
  ASSERT_TRUE(announced);
  auto third = DecodeNewBlock(*announced);
  ASSERT_TRUE(third && third->block);
  EXPECT_EQ(third->block->Hash(), MainBranch()[2].Hash());
}

}  // namespace
}  // namespace zelk::p2p
