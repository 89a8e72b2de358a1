// Peers that ask and never read: the replies they make the server hold stay within the
// node's send budget, large bodies are shared by every request that wants them, and a link
// once cut handles nothing more of what it already received.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;
using core::testing::SignedTransfer;
using core::testing::TestWallet;

// An address book of about 25 KB, told by a peer that goes at once.
void FillBook(const std::string& addr) {
  RawPeer teller(addr, "127.0.0.9");
  teller.Handshake("teller");
  PeersPayload book;
  for (int i = 0; i < 100; ++i) book.addrs.push_back("h" + std::to_string(i) + std::string(240, 'a') + ":1");
  ASSERT_TRUE(teller.Send(kPeers, book));
  teller.Sync();
}

// Asks and asks and reads nothing; a server that stops reading it makes it stop too.
void Flood(RawPeer& peer, std::string_view type, std::string_view payload, int requests) {
  for (int i = 0; i < requests; ++i) {
    if (!peer.Send(type, payload)) return;
  }
}

// The largest value fn gives while work runs.
size_t PeakWhile(const std::function<size_t()>& fn, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      size_t now = fn();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(1ms);
    }
  });
  work();
  done.store(true);
  sampler.join();
  return std::max(peak.load(), fn());
}

// Every request's reply waits for room in one node-wide budget, whatever the number of peers.
TEST(RepliesTest, QueuedRepliesOfAllPeersStayWithinTheBudget) {
  Options options = FastOptions();
  // Rebuilt replies stop at three quarters of the budget: room for three of the 25 KB
  // replies, where four peers would hold four or more.
  options.send_budget_bytes = 112 * 1024;
  options.shared_reply_interval = 0ms;
  options.peers_reply_interval = 0ms;  // the replies pile up as fast as they are asked for
  TestNode node(NodeConfig{.options = options});
  FillBook(node.addr());
  const size_t body = Body(Encode(kPeers, PeersPayload{node.server().KnownAddrs()})).size();
  std::vector<std::unique_ptr<RawPeer>> peers;
  size_t peak = PeakWhile([&] { return node.server().QueuedBytes(); }, [&] {
    for (int i = 0; i < 4; ++i) {
      peers.push_back(std::make_unique<RawPeer>(node.addr(), "127.0.1." + std::to_string(i + 1)));
      peers.back()->Handshake("stalled-" + std::to_string(i));
      // About 15 MB of replies each, each of another book: the address told before it is new.
      for (int r = 0; r < 600; ++r) {
        if (!peers.back()->Send(kPeers, PeersPayload{{"a" + std::to_string(r) + ".test:1"}}) ||
            !peers.back()->Send(kGetPeers, kEmptyPayload)) {
          break;
        }
      }
    }
    // Until the write limit cuts them, they hold what they were given.
    EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 0; }, 30s));
  });
  // Our own "getmempool" to each peer is counted too, and never waits.
  EXPECT_LE(peak, options.send_budget_bytes + 4 * 64);
  EXPECT_GT(peak, 3 * body / 2);  // the peers did get to hold several replies at once
}

class SharedRepliesTest : public ::testing::Test {
 protected:
  // Block 2 carries 1,000 transfers (about 450 KB); the pool holds 60 more.
  static void SetUpTestSuite() {
    const core::Block& first = MainBranch()[0];
    std::vector<core::Transaction> txs;
    for (uint64_t n = 0; n < 1000; ++n) txs.push_back(SignedTransfer(TestWallet(0), Miner(1), 1000, 10, n));
    big_ = new core::Block(core::testing::NextBlock(first, Miner(2), {.txs = std::move(txs)}));
  }
  static void TearDownTestSuite() { delete big_; }

  static core::Block* big_;
};
core::Block* SharedRepliesTest::big_ = nullptr;

// Four peers each ask for the same large body again and again and never read: however many
// requests wait, the server holds one copy of it.
TEST_F(SharedRepliesTest, LargeBodiesAreSharedByEveryRequest) {
  Options options = FastOptions();
  options.write_timeout = 10s;  // the peers read their first replies at the end
  TestNode node(NodeConfig{.options = options}, {MainBranch()[0], *big_});
  for (uint64_t n = 1000; n < 1060; ++n) {
    ASSERT_TRUE(node.mempool().Add(SignedTransfer(TestWallet(0), Miner(1), 1000, 10, n), node.chain()));
  }
  const size_t block_body = Body(Encode(kBlock, BlockPayload{true, node.chain().BlockAtHeight(2)})).size();
  const size_t pool_body = MempoolBody(node.mempool().Select(0)).size();
  FillBook(node.addr());
  const size_t peers_body = Body(Encode(kPeers, PeersPayload{node.server().KnownAddrs()})).size();
  struct Case {
    const char* name;
    std::string_view type;
    std::string_view payload;
    size_t body;
    int requests;  // about 15 MB of replies for each peer
  };
  const Case cases[] = {
      {"getblock", kGetBlock, R"({"height":2})", block_body, 35},
      {"getmempool", kGetMempool, kEmptyPayload, pool_body, 15'000'000 / static_cast<int>(pool_body)},
      {"getpeers", kGetPeers, kEmptyPayload, peers_body, 15'000'000 / static_cast<int>(peers_body)},
  };
  int next_host = 1;
  size_t pool_kept = 0;  // the pool's body, kept once built until the pool changes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawPeer>> peers;
    size_t peak = PeakWhile([&] { return node.server().QueuedBytes(); }, [&] {
      for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<RawPeer>(node.addr(), "127.0.2." + std::to_string(next_host++)));
        peers.back()->Handshake("asker-" + std::to_string(next_host));
        Flood(*peers.back(), c.type, c.payload, c.requests);
      }
      std::this_thread::sleep_for(1s);
    });
    // Besides the bodies kept already (the book's since FillBook asked for it), one body and
    // a few small frames.
    const size_t kept = pool_kept + peers_body;
    EXPECT_LE(peak, kept + (c.type == kGetPeers ? 0 : c.body) + 16 * 1024);
    // What they were sent is the body asked for.
    for (auto& peer : peers) {
      auto m = peer->Next();
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->bytes, c.body);
    }
    peers.clear();
    if (c.type == kGetMempool) pool_kept = c.body;
    ASSERT_TRUE(WaitFor([&] {
      return node.server().PeerCount() == 0 && node.server().QueuedBytes() <= pool_kept + peers_body;
    }));
  }
}

// Replies are built on the links' writers, which read the chain: peers that ask for blocks
// and never read hold up neither the chain's AddBlock nor the relay to another peer.
TEST_F(SharedRepliesTest, StalledAskersHoldUpNeitherANewBlockNorItsRelay) {
  TestNode node(NodeConfig{}, {MainBranch()[0], *big_});
  TestNode listener(NodeConfig{.seeds = {node.addr()}});
  ASSERT_TRUE(WaitFor([&] { return listener.chain().Height() == 2; }, 30s));
  std::vector<std::unique_ptr<RawPeer>> askers;
  for (int i = 0; i < 2; ++i) {
    askers.push_back(std::make_unique<RawPeer>(node.addr(), "127.0.4." + std::to_string(i + 1)));
    askers.back()->Handshake("asker-" + std::to_string(i));
    Flood(*askers.back(), kGetBlock, R"({"height":2})", 35);
    Flood(*askers.back(), kGetMempool, kEmptyPayload, 100);
  }
  core::Block next = core::testing::NextBlock(*big_, Miner(3));
  auto added = std::async(std::launch::async, [&] { return node.chain().AddBlock(next); });
  ASSERT_EQ(added.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(added.get());
  EXPECT_TRUE(WaitFor([&] { return listener.chain().Height() == 3; }, 30s));
}

// Sends a request and waits until the server has handled it: the address told after it is
// learned, so the link's writer holds the request's reply.
void Handled(RawPeer& peer, std::string_view type, std::string_view payload,
             const std::string& marker, Server& server) {
  ASSERT_TRUE(peer.Send(type, payload));
  ASSERT_TRUE(peer.Send(kPeers, PeersPayload{{marker}}));
  ASSERT_TRUE(WaitFor([&] {
    auto known = server.KnownAddrs();
    return std::find(known.begin(), known.end(), marker) != known.end();
  }));
  std::this_thread::sleep_for(200ms);  // for the writer to start building it
}

// A reply that waits for room in the send budget holds its kind's build lock. A link that
// wants that lock and ends meanwhile ends at once, not when the other reply stops waiting:
// the node's only dial slot is free again and its peer is dialled anew.
TEST(RepliesTest, EndedLinkDoesNotWaitOutAnotherLinksReply) {
  Options options = FastOptions();
  options.send_budget_bytes = 1;  // the pool's kept body fills it
  options.write_timeout = 60s;  // the waiting reply outlasts the test
  options.read_timeout = 60s;
  PeerListener far;
  TestNode node(NodeConfig{.seeds = {far.addr()}, .options = options, .max_peers = 1},
                {MainBranch()[0]});
  auto dialled = far.Accept(30s);
  ASSERT_TRUE(dialled);
  dialled->Handshake("far");
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));

  RawPeer holder(node.addr(), "127.0.5.1");
  holder.Handshake("holder");
  ASSERT_TRUE(holder.Send(kGetMempool, kEmptyPayload));
  auto pool = holder.Next();
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->type, kMempool);
  ASSERT_GT(node.server().QueuedBytes(), options.send_budget_bytes);
  Handled(holder, kGetBlock, R"({"height":1})", "127.0.0.1:1", node.server());

  Handled(*dialled, kGetBlock, R"({"height":1})", "127.0.0.1:2", node.server());
  dialled->Close();
  EXPECT_TRUE(far.Accept(30s));
  EXPECT_EQ(node.server().PeerCount(), 1);  // the holder, still waiting
}

// A peer asks for the pool again and again while the pool changes before every request:
// the reply is rebuilt at most once a second, and once the pool stays as it is, the next
// reply shows all of it.
TEST(RepliesTest, PoolReplyIsRebuiltAtMostOnceASecondWhileThePoolChanges) {
  Options options = FastOptions();
  options.pool_reply_interval = 0ms;  // each request answered as soon as it comes
  TestNode node(NodeConfig{.options = options}, {MainBranch()[0]});
  RawPeer asker(node.addr(), "127.0.6.1");
  asker.Handshake("asker");
  std::set<size_t> bodies;
  const auto start = Clock::now();
  for (uint64_t n = 0; n < 40; ++n) {
    ASSERT_TRUE(node.mempool().Add(SignedTransfer(TestWallet(0), Miner(1), 1000, 10, n), node.chain()));
    auto m = asker.Request(kGetMempool, kEmptyPayload);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->type, kMempool);
    bodies.insert(m->bytes);  // each pool is larger than the one before
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  EXPECT_LE(bodies.size(), static_cast<size_t>(seconds.count()) + 2);
  const size_t whole = MempoolBody(node.mempool().Select(0)).size();
  EXPECT_TRUE(WaitFor([&] {
    auto m = asker.Request(kGetMempool, kEmptyPayload);
    return m && m->bytes == whole;
  }));
}

// A peer that loops "getpeers" or "getmempool" is answered once a second, and its link stays
// up.
TEST(RepliesTest, LoopedRequestIsAnsweredOnceASecond) {
  for (std::string_view type : {kGetPeers, kGetMempool}) {
    SCOPED_TRACE(type);
    TestNode node;
    FillBook(node.addr());
    RawPeer looper(node.addr(), "127.0.8.1");
    looper.Handshake("looper");
    // From before the first ask: every reply counted is paced from then on.
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(looper.Send(type, kEmptyPayload));
    int replies = 0;
    // Each wait outlasts the pace, so that none ends inside a frame; the first reply may take
    // a loaded host longer.
    while (Clock::now() - start < 2500ms) {
      auto m = looper.Next(replies == 0 ? 30s : 5s);
      if (!m) {
        ASSERT_TRUE(m.error().Is(base::ErrorCode::kTimeout)) << m.error().message();
        break;
      }
      ++replies;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    EXPECT_GE(replies, 1);
    EXPECT_LE(replies, seconds.count() + 1);
    EXPECT_EQ(node.server().PeerCount(), 1);
  }
}

// A reply that finds no room in the send budget by its deadline is dropped; its link stays
// and goes on being served.
TEST(RepliesTest, ReplyWithoutRoomIsDroppedNotTheLink) {
  Options options = FastOptions();
  options.send_budget_bytes = 1;  // the pool's kept body fills it
  options.write_timeout = 1s;
  TestNode node(NodeConfig{.options = options}, {MainBranch()[0]});
  RawPeer holder(node.addr(), "127.0.7.1");
  holder.Handshake("holder");
  auto pool = holder.Request(kGetMempool, kEmptyPayload);
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_GT(node.server().QueuedBytes(), options.send_budget_bytes);

  RawPeer asker(node.addr(), "127.0.7.2");
  asker.Handshake("asker");
  ASSERT_TRUE(asker.Send(kGetBlock, R"({"height":1})"));
  // Well past the reply's deadline, nothing came and the link is up.
  EXPECT_FALSE(asker.Closed(4s));
  EXPECT_EQ(node.server().PeerCount(), 2);
  ASSERT_TRUE(asker.Send(kPeers, PeersPayload{{"127.0.0.1:3"}}));
  EXPECT_TRUE(WaitFor([&] {
    auto known = node.server().KnownAddrs();
    return std::find(known.begin(), known.end(), "127.0.0.1:3") != known.end();
  }));
}

// A peer whose link is cut while it still has requests and other messages in flight: none of
// them is handled after the cut. Its last message tells the server an address, which the
// server would learn had it gone on reading.
TEST(RepliesTest, CutLinkHandlesNothingMore) {
  Options options = FastOptions();
  options.write_timeout = 1s;
  options.send_queue_frames = 8;
  options.peers_reply_interval = 0ms;  // the replies pile up as fast as they are asked for
  TestNode node(NodeConfig{.options = options});
  FillBook(node.addr());
  {
    // A small window: the replies fill it and the server's buffers whatever the host's sizes.
    RawPeer peer(node.addr(), "127.0.3.1", 4096);
    peer.Handshake("stalled");
    ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
    Flood(peer, kGetPeers, kEmptyPayload, 600);
    (void)peer.Send(kPeers, PeersPayload{{"10.7.7.7:8338"}});
    EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 0; }, 30s));
  }
  auto known = node.server().KnownAddrs();
  EXPECT_EQ(std::find(known.begin(), known.end(), "10.7.7.7:8338"), known.end());
}

}  // namespace
}  // namespace zelk::p2p
