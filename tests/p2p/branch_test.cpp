// What a block whose parent is unknown must show before the server holds it while fetching
// its ancestors, and the memory such held branches may take, per peer and for the node.
#include "p2p/branch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/pow.h"
#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;
using core::testing::NextBlock;
using core::testing::Solve;

// A rival block at height 3 on top of the rival branch, whose parent a node on the main
// branch does not hold.
core::Block RivalChild(core::testing::BlockSpec spec = {}) {
  return NextBlock(RivalBranch()[1], Miner(3), std::move(spec));
}

// A deploy transaction whose specification has many empty conditions: a few bytes each in a
// frame, a whole record each once decoded.
core::Transaction WideDeploy(size_t conditions) {
  zelkscript::Clause clause;
  clause.conditions.emplace(conditions);
  zelkscript::ContractSpec spec;
  spec.clauses.emplace(1, clause);
  core::Transaction tx;
  tx.from = Miner(1);
  tx.op = core::ContractOp{"deploy", "", spec, ""};
  return tx;
}

// Resolves the header again after a change to it.
core::Block Resolved(core::Block b) {
  Solve(b);
  return b;
}

TEST(BranchTest, ChecksThatNeedNoParent) {
  const uint32_t easiest = core::kPowLimitBits;
  core::Block good = RivalChild();
  ASSERT_TRUE(CheckDetached(good, easiest));

  auto with = [&](auto change) {
    core::Block b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    core::Block block;
    uint32_t floor;
    const char* error;
  };
  const Case cases[] = {
      {"no transactions", Resolved(with([](core::Block& b) {
         b.transactions.clear();
         b.SetMerkleRoot();
       })),
       easiest, "p2p: block has no transactions"},
      {"5001 transactions", with([](core::Block& b) {
         b.transactions.resize(core::kMaxBlockTransactions + 1, b.transactions[0]);
       }),
       easiest, "p2p: block has too many transactions"},
      {"a null transaction", with([](core::Block& b) { b.null_transactions = 1; }), easiest,
       "p2p: block has a null transaction"},
      {"parent hash in capitals", Resolved(with([](core::Block& b) {
         for (char& c : b.header.prev_hash) c = static_cast<char>(std::toupper(c));
       })),
       easiest, "p2p: block header cannot follow any block"},
      {"short parent hash", Resolved(with([](core::Block& b) { b.header.prev_hash.pop_back(); })),
       easiest, "p2p: block header cannot follow any block"},
      {"nonce that misses", with([](core::Block& b) { ++b.header.nonce; }), easiest,
       "p2p: invalid proof of work"},
      {"bits easier than the floor", good, 0x1f00fbba,
       "p2p: proof of work easier than the chain's recent blocks"},
      {"timestamp far ahead", Resolved(with([](core::Block& b) {
         b.header.timestamp = base::NowSeconds() + core::kMaxFutureBlockTime + 60;
       })),
       easiest, "p2p: block timestamp too far in the future"},
      {"repeated transaction", Resolved(with([](core::Block& b) {
         b.transactions.push_back(b.transactions[0]);
         b.SetMerkleRoot();
       })),
       easiest, "p2p: duplicate transaction in block"},
      {"merkle root of other transactions", Resolved(with([](core::Block& b) {
         b.transactions.push_back(WideDeploy(1));
       })),
       easiest, "p2p: merkle root mismatch"},
  };
  for (const Case& c : cases) {
    auto got = CheckDetached(c.block, c.floor);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // Bits harder than the floor pass.
  core::Block hard = RivalChild({.bits = 0x1f00fbba});
  EXPECT_TRUE(CheckDetached(hard, easiest));
  EXPECT_TRUE(CheckDetached(hard, 0x1f00fbba));
}

TEST(BranchTest, DecodedBytesCountRecordsNotFrameBytes) {
  core::Block wide = RivalChild({.txs = {WideDeploy(5000)}});
  size_t frame = core::ToJson(wide).size();
  EXPECT_GT(DecodedBytes(wide), 5000 * sizeof(zelkscript::Condition));
  EXPECT_GT(DecodedBytes(wide), 4 * frame);
  core::Block plain = RivalChild();
  EXPECT_GT(DecodedBytes(plain), sizeof(core::Block) + sizeof(core::Transaction));
}

// Sends a block whose parent the node lacks; true when the node holds it and asks for that
// parent.
bool HoldsAndAsksForParent(RawPeer& peer, const core::Block& block) {
  EXPECT_TRUE(peer.Send(kNewBlock, NewBlockPayload{std::make_shared<core::Block>(block)}));
  for (const Inbound& m : peer.Sync()) {
    if (AskedHeight(m) == static_cast<int64_t>(block.header.height) - 1) return true;
  }
  return false;
}

TEST(BranchTest, UncheckedBlocksAreNotHeld) {
  TestNode node(NodeConfig{}, FirstOf(MainBranch(), 3));
  RawPeer peer(node.addr());
  peer.Handshake("rival", 3);
  core::Block mismatch = RivalChild();
  mismatch.header.merkle_root = std::string(64, 'a');
  EXPECT_FALSE(HoldsAndAsksForParent(peer, Resolved(mismatch)));
  EXPECT_TRUE(HoldsAndAsksForParent(peer, RivalChild()));
}

// A chain of 60 blocks: the last one carries the first retarget's bits, harder than the
// easiest target.
const std::vector<core::Block>& RetargetedChain() {
  static const std::vector<core::Block> blocks = [] {
    std::vector<core::Block> out = MineOn(core::GenesisBlock(), 59, 0);
    out.push_back(NextBlock(out.back(), Miner(0), {.bits = 0x1f00fbba}));
    return out;
  }();
  return blocks;
}

// Held blocks must have worked as hard as the best chain lately: a branch at the easiest
// target costs next to nothing to make.
TEST(BranchTest, HeldBlocksMeetTheRecentDifficulty) {
  Options options = FastOptions();
  options.pow_floor_blocks = 1;  // the tip's bits only
  TestNode node(NodeConfig{.options = options}, RetargetedChain());
  ASSERT_EQ(node.chain().Height(), 60u);
  RawPeer peer(node.addr());
  peer.Handshake("rival", 1);
  EXPECT_FALSE(HoldsAndAsksForParent(peer, RivalChild()));
  EXPECT_TRUE(HoldsAndAsksForParent(peer, RivalChild({.bits = 0x1f00fbba})));

  // Over the default 500 blocks the genesis block's easiest target still counts.
  TestNode young(NodeConfig{}, RetargetedChain());
  RawPeer other(young.addr());
  other.Handshake("rival", 1);
  EXPECT_TRUE(HoldsAndAsksForParent(other, RivalChild()));
}

// The budget counts what a block takes once decoded: a small frame can be a large block.
TEST(BranchTest, PeerBudgetCountsDecodedBytes) {
  core::Block wide = RivalChild({.txs = {WideDeploy(5000)}});
  size_t frame = Body(Encode(kNewBlock, NewBlockPayload{std::make_shared<core::Block>(wide)})).size();
  Options options = FastOptions();
  options.max_pending_bytes = 2 * frame;
  ASSERT_GT(DecodedBytes(wide), options.max_pending_bytes);
  TestNode node(NodeConfig{.options = options}, FirstOf(MainBranch(), 3));
  RawPeer peer(node.addr());
  peer.Handshake("rival", 3);
  EXPECT_FALSE(HoldsAndAsksForParent(peer, wide));
  EXPECT_TRUE(HoldsAndAsksForParent(peer, RivalChild()));
}

// Every peer's held branch counts against one node-wide budget, given back when the peer goes.
TEST(BranchTest, NodeBudgetIsSharedByAllPeers) {
  core::Block first = RivalChild({.txs = {WideDeploy(100)}});
  core::Block second = RivalChild({.txs = {WideDeploy(101)}});
  Options options = FastOptions();
  options.max_pending_total_bytes = DecodedBytes(first) + DecodedBytes(second) - 1;
  TestNode node(NodeConfig{.options = options}, FirstOf(MainBranch(), 3));
  auto one = std::make_unique<RawPeer>(node.addr());
  one->Handshake("one", 3);
  ASSERT_TRUE(HoldsAndAsksForParent(*one, first));
  RawPeer two(node.addr());
  two.Handshake("two", 3);
  EXPECT_FALSE(HoldsAndAsksForParent(two, second));

  one->Close();
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
  EXPECT_TRUE(HoldsAndAsksForParent(two, second));
}

}  // namespace
}  // namespace zelk::p2p
