// The largest block the chain accepts is what one peer frame carries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/blockchain.h"
#include "core/genesis.h"
#include "core/test_chain.h"
#include "p2p/message.h"

namespace zelk::node {
namespace {

// The chain's figure must match the frames that the peer server really sends: a block of
// kMaxBlockBytes fills the larger one exactly.
TEST(BlockRelayLimitTest, LargestAcceptedBlockFillsOnePeerFrame) {
  static_assert(core::kMaxPeerFrameBytes == p2p::kMaxMessageBytes);
  core::Block block =
      core::testing::NextBlock(core::GenesisBlock(), core::testing::TestWallet(0).Address());
  std::string& to = block.transactions[0].to;
  to.resize(to.size() + core::kMaxBlockBytes - core::ToJson(block).size(), 'x');
  const std::string json = core::ToJson(block);
  ASSERT_EQ(json.size(), core::kMaxBlockBytes);
  auto ptr = std::make_shared<const core::Block>(block);

  const std::string newblock = p2p::Body(p2p::Encode(p2p::kNewBlock, p2p::NewBlockPayload{ptr}));
  const std::string reply =
      p2p::Body(p2p::Encode(p2p::kBlock, p2p::BlockPayload{.found = true, .block = ptr}));
  const std::string tail(core::kBlockFrameTail);
  EXPECT_EQ(newblock, std::string(core::kNewBlockFrameHead) + json + tail);
  EXPECT_EQ(reply, std::string(core::kBlockReplyFrameHead) + json + tail);
  EXPECT_LT(newblock.size(), p2p::kMaxMessageBytes);
  EXPECT_EQ(reply.size(), p2p::kMaxMessageBytes);
}

}  // namespace
}  // namespace zelk::node
