// Frames that peers leave half-sent hold the input budget: a valid block still gets through,
// a frame that stalls gives way to a reader waiting for room, and a block whose records found
// no room is asked for again rather than refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/input_budget.h"
#include "p2p/frame_stall.h"
#include "p2p/peer_util.h"
#include "p2p/tcp_pair.h"

namespace zelk::p2p {
namespace {

using namespace testing;
using core::testing::SignedTransfer;
using core::testing::TestWallet;

constexpr size_t kMiB = 1 << 20;

// The first `sent` bytes of a body of n.
std::string HalfFrame(uint32_t n, size_t sent) {
  return Header(n) + "{\"type\":\"x\",\"payload\":\"" + std::string(sent - 23, 'a');
}

// Block 1 pays wallet 0; blocks 2, 3 and 4 spend it in 150, 2,750 and 4,900 transfers, lists
// whose records need more than their free allowance (the last one's frame is 1.78 MB).
const std::vector<core::Block>& SpendingBlocks() {
  static const std::vector<core::Block> blocks = [] {
    std::vector<core::Block> out{core::testing::NextBlock(core::GenesisBlock(), Miner(0))};
    const wallet::Wallet payer = TestWallet(0);
    uint64_t nonce = 0;
    for (int count : {150, 2750, 4900}) {
      core::testing::BlockSpec spec;
      for (int i = 0; i < count; ++i) spec.txs.push_back(SignedTransfer(payer, Miner(1), 1, 1, nonce++));
      out.push_back(core::testing::NextBlock(out.back(), Miner(0), std::move(spec)));
    }
    return out;
  }();
  return blocks;
}

std::string NewBlock(const core::Block& b) {
  return PayloadJson(NewBlockPayload{std::make_shared<const core::Block>(b)});
}
std::string BlockReply(const core::Block& b) {
  return PayloadJson(BlockPayload{true, std::make_shared<const core::Block>(b)});
}

TEST(FrameStallTest, TricklingFramesGiveWayToAWaitingReaderWhileOneAtALinksPaceStays) {
  base::InputBudget budget(6 * kMiB);
  constexpr uint32_t kFrame = 3 * kMiB;
  // At 60 s for the frame, a pace under 3 MiB / 60 s would never bring it in time.
  constexpr std::chrono::milliseconds kLimit = 60s;
  struct Half {
    int writer = -1;
    std::unique_ptr<Conn> reader;
    std::future<base::Result<Inbound>> read;
  };
  std::vector<Half> frames(3);  // two that trickle, then one at a real link's pace
  const size_t sent[] = {2 * kMiB, 2 * kMiB, kMiB / 2};
  for (size_t i = 0; i < frames.size(); ++i) {
    auto [a, b] = TcpPair();
    ASSERT_GE(b, 0);
    frames[i].writer = a;
    frames[i].reader = std::make_unique<Conn>(b);
    frames[i].read = std::async(std::launch::async, [&budget, c = frames[i].reader.get(), kLimit] {
      return ReadMessage(*c, kLimit, &budget);
    });
    WriteRaw(a, HalfFrame(kFrame, sent[i]));
  }
  // Stops and joins however the test ends.
  std::jthread drip([&](std::stop_token stop) {
    const std::string step(16 * 1024, 'a');  // 64 KiB/s
    while (!stop.stop_requested()) {
      WriteRaw(frames[0].writer, "a");
      WriteRaw(frames[1].writer, "a");
      WriteRaw(frames[2].writer, step);
      std::this_thread::sleep_for(250ms);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return budget.in_use() >= 9 * kMiB / 2; }));

  // Slow past a whole window of pace (5 s), but nobody waits behind them: they keep their
  // share.
  std::this_thread::sleep_for(6s);
  for (auto& f : frames) EXPECT_EQ(f.read.wait_for(0s), std::future_status::timeout);

  // It needs what one trickling frame holds, and more than is free.
  auto waiter = std::async(std::launch::async, [&] {
    return budget.Acquire(2 * kMiB, base::InputBudget::Clock::now() + 30s);
  });
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().has_value());
  // A frame gives its bytes back before its read returns.
  auto ready = [&](int i) { return frames[i].read.wait_for(0s) == std::future_status::ready; };
  EXPECT_TRUE(WaitFor([&] { return ready(0) || ready(1); }, 30s));
  int cut = 0;
  for (int i = 0; i < 2; ++i) {
    if (frames[i].read.wait_for(0s) != std::future_status::ready) continue;
    auto r = frames[i].read.get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("too slow to arrive within 60000 ms"));
    ++cut;
  }
  EXPECT_GE(cut, 1);
  EXPECT_EQ(frames[2].read.wait_for(0s), std::future_status::timeout);

  drip.request_stop();
  drip.join();
  for (auto& f : frames) ::close(f.writer);
  ASSERT_EQ(frames[2].read.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(frames[2].read.get().error().message(), "unexpected EOF");
}

// The pace a frame shows the budget counts only a whole window of its own reading: 64 KiB read
// just after a wait for room is no sign of a slow link, while a byte a second over a window is.
TEST(FrameStallTest, APaceNeedsAWholeWindowSinceTheLastWaitForRoom) {
  base::InputBudget budget(6 * kMiB);
  const Clock::time_point t0 = Clock::now();
  FrameStall back(budget, 3 * kMiB, 60s, t0);
  back.Moved(kMiB, kMiB, t0 + 10ms);
  back.WaitingForRoom(t0 + 1s);
  back.GotRoom(t0 + 3s);
  back.Moved(64 * 1024, kMiB + 64 * 1024, t0 + 3s + 1ms);
  back.WaitingForRoom(t0 + 3s + 2ms);
  EXPECT_EQ(back.BytesPerSecond(), base::InputBudget::PaceMeter::kUnmeasured);

  FrameStall trickling(budget, 3 * kMiB, 60s, t0);
  for (int s = 0; s < 6; ++s) trickling.Moved(1, 1, t0 + std::chrono::seconds(s) + 100ms);
  trickling.WaitingForRoom(t0 + 6s);
  // The bytes of the last nine whole slots; the tenth has only begun.
  EXPECT_DOUBLE_EQ(trickling.BytesPerSecond(), 4.0 / 4.5);
}

// A frame sent steadily at 1.03 times the pace that brings it in within its limit is in time
// whenever it is looked at, mid-slot included, and its short waits for room do not slow it.
TEST(FrameStallTest, AFrameJustOverTheFloorPaceIsInTime) {
  base::InputBudget budget(6 * kMiB);
  const Clock::time_point t0 = Clock::now();
  FrameStall frame(budget, 1'200'000, 120s, t0);  // the floor: 10,000 bytes a second
  size_t held = 0;
  for (int step = 0; step <= 62; ++step) {
    const Clock::time_point at = t0 + step * 100ms + (step > 30 ? 400ms : 0ms);
    if (step == 31) {
      frame.WaitingForRoom(t0 + 3100ms);
      frame.GotRoom(t0 + 3500ms);
    }
    frame.Moved(1030, held += 1030, at);
  }
  frame.WaitingForRoom(t0 + 6650ms);
  EXPECT_GE(frame.BytesPerSecond(), 10'000);
  EXPECT_TRUE(frame.InTime());
}

// A node whose peers' share is 4 MiB, the peers that hold it and an honest peer.
class HeldShare {
 public:
  HeldShare() : node_(Config(budget_), {SpendingBlocks()[0]}) {}

  base::InputBudget& budget() { return budget_; }
  // Three peers from three addresses each send the first `sent` bytes of a 3 MiB frame; what
  // the node does not take stays unsent.
  std::vector<std::unique_ptr<RawPeer>>& Hold(size_t sent) {
    for (int i = 0; i < 3; ++i) {
      holders_.push_back(std::make_unique<RawPeer>(node_.addr(), "127.0.0." + std::to_string(2 + i)));
      holders_.back()->Handshake("holder" + std::to_string(i), 1);
      (void)holders_.back()->SendBytes(HalfFrame(3 * kMiB, sent));
    }
    return holders_;
  }
  // An honest peer sends blocks 1 and 2: each becomes the tip, and its link stays.
  void HonestBlocksGetThrough() {
    const auto& blocks = SpendingBlocks();
    RawPeer honest(node_.addr(), "127.0.0.9");
    honest.Handshake("honest", 1);
    for (size_t i : {1, 2}) {
      ASSERT_TRUE(honest.Send(kNewBlock, NewBlock(blocks[i])));
      EXPECT_TRUE(WaitFor([&] { return node_.tip() == blocks[i].Hash(); })) << "block " << i;
    }
    honest.Sync();
  }

 private:
  static NodeConfig Config(base::InputBudget& budget) {
    NodeConfig cfg;
    cfg.options.read_timeout = 120s;
    cfg.options.input_budget = &budget;
    return cfg;
  }

  base::InputBudget budget_{4 * kMiB};
  TestNode node_;
  std::vector<std::unique_ptr<RawPeer>> holders_;
};

// Three peers from three addresses hold the whole share with frames they never finish, one of
// them waiting for more room: an honest peer's blocks become the tip all the same.
TEST(HeldFramesTest, ValidBlocksGetThroughWhilePeersHoldHalfSentFrames) {
  HeldShare share;
  share.Hold(19 * kMiB / 10);
  ASSERT_TRUE(WaitFor([&] { return share.budget().waiting() > 0; }));
  share.HonestBlocksGetThrough();
}

// Peers from three addresses hold nearly the whole share with frames they keep alive by a
// byte every half second, never silent for long: an honest peer's blocks become the tip all
// the same, and its link stays.
TEST(HeldFramesTest, ValidBlocksGetThroughWhilePeersTrickleHalfSentFrames) {
  HeldShare share;
  auto& holders = share.Hold(13 * kMiB / 10);
  // Stops and joins however the test ends.
  std::jthread drip([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (auto& h : holders) (void)h->SendBytes("a");
      std::this_thread::sleep_for(500ms);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return share.budget().in_use() >= 3 * 13 * kMiB / 10; }));
  share.HonestBlocksGetThrough();
}

// A block whose records cannot get room in time is not held against the peer: a "block" reply
// is asked for again within the same round, a "newblock" by its height.
TEST(HeldFramesTest, ABlockThatFoundNoRoomIsAskedForAgain) {
  const auto& blocks = SpendingBlocks();
  base::InputBudget budget(4 * kMiB);
  NodeConfig cfg;
  cfg.options.input_budget = &budget;
  cfg.options.decode_wait = 200ms;
  TestNode node(cfg, {blocks[0]});
  auto hog = [&] { return budget.Acquire(budget.capacity(), base::InputBudget::Clock::now()); };
  // The height of the next "getblock", past the node's relays.
  auto asked = [](RawPeer& peer) {
    for (;;) {
      auto m = peer.Next();
      if (!m || m->type == kGetBlock) return AskedHeight(m);
    }
  };

  RawPeer peer(node.addr());
  auto held = hog();
  ASSERT_TRUE(held.has_value());
  peer.Handshake("taller", 3);
  ASSERT_EQ(asked(peer), 2);
  ASSERT_TRUE(peer.Send(kBlock, BlockReply(blocks[1])));
  ASSERT_EQ(asked(peer), 2);
  held.reset();
  ASSERT_TRUE(peer.Send(kBlock, BlockReply(blocks[1])));
  ASSERT_EQ(asked(peer), 3);
  EXPECT_EQ(node.tip(), blocks[1].Hash());

  held = hog();
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(peer.Send(kBlock, PayloadJson(BlockPayload{false, nullptr})));
  ASSERT_TRUE(peer.Send(kNewBlock, NewBlock(blocks[2])));
  ASSERT_EQ(asked(peer), 3);
  held.reset();
  ASSERT_TRUE(peer.Send(kBlock, BlockReply(blocks[2])));
  EXPECT_TRUE(WaitFor([&] { return node.tip() == blocks[2].Hash(); }));
}

// Peers that each send frames of `frame` bytes from their own address, paced at `pace` bytes
// a second, starting the next frame at once when one ends and linking again at once when cut.
class PacedHolders {
 public:
  PacedHolders(const std::string& node, const std::vector<std::string>& from, uint32_t frame, double pace) {
    for (size_t i = 0; i < from.size(); ++i) {
      threads_.emplace_back([=, this](std::stop_token stop) { Run(stop, node, from[i], frame, pace); });
    }
  }
  int links() const { return links_.load(); }

 private:
  void Run(std::stop_token stop, const std::string& node, const std::string& ip, uint32_t frame, double pace) {
    const std::string body = "{\"type\":\"x\",\"payload\":\"" + std::string(frame - 25, 'a') + "\"}";
    while (!stop.stop_requested()) {
      int fd = TryConnectFrom(ip, node);
      if (fd < 0) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const std::string hello =
          Framed(Body(Encode(kHello, HelloPayload{1, 1, "", ip + "-" + std::to_string(links_++)})));
      bool up = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
      while (up && !stop.stop_requested()) {
        const std::string data = Header(frame) + body;
        const auto start = Clock::now();
        size_t sent = 0;
        while (up && sent < data.size() && !stop.stop_requested()) {
          const double due = 4 + pace * std::chrono::duration<double>(Clock::now() - start).count();
          const size_t want = std::min(data.size(), static_cast<size_t>(due)) - std::min(sent, static_cast<size_t>(due));
          if (want > 0) {
            ssize_t n = ::send(fd, data.data() + sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            up = n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
          }
          char buf[4096];
          ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          up = up && (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)));
          std::this_thread::sleep_for(20ms);
        }
      }
      ::close(fd);
    }
  }

  std::atomic<int> links_{0};
  std::vector<std::jthread> threads_;  // stop and join however the test ends
};

// Peers from three networks fill the share with frames paced just above what brings them in
// within the time limit, as they may. A stranger relaying a block above 1 MiB, at full speed or
// at a pace that brings it in well within the limit though slower than theirs, is neither
// measured as slower for the short waits it has for room nor cut for being slower than they
// are: the block becomes the tip, and its link stays.
TEST(HeldFramesTest, ABlockGetsThroughWhilePeersFillTheShareAtTheFloorPace) {
  constexpr auto kLimit = 12s;
  const auto& blocks = SpendingBlocks();
  const std::string body = Body(Message{std::string(kNewBlock), NewBlock(blocks[3])});
  ASSERT_GT(body.size(), kBudgetedBodyBytes);
  const double floor = static_cast<double>(body.size()) / 12;  // bytes a second
  for (const double pace : {0.0, 1.5 * floor}) {
    SCOPED_TRACE(pace == 0 ? "at full speed" : "paced");
    // Four networks at once leave each a fair part of 3 MiB, room for the block.
    base::InputBudget budget(12 * kMiB);
    NodeConfig cfg;
    cfg.options.read_timeout = kLimit;
    cfg.options.input_budget = &budget;
    TestNode node(cfg, {blocks[0], blocks[1], blocks[2]});
    constexpr uint32_t kFrame = 6 * kMiB;
    PacedHolders holders(node.addr(), {"127.1.0.1", "127.2.0.1", "127.3.0.1"}, kFrame,
                         1.1 * kFrame / 12);
    ASSERT_TRUE(WaitFor([&] { return budget.in_use() > 12 * kMiB - 256 * 1024 && budget.waiting() > 0; }));
    std::this_thread::sleep_for(2s);

    RawPeer honest(node.addr(), "127.9.0.1");
    honest.Handshake("honest", 4);
    const std::string frame = Framed(body);
    const auto start = Clock::now();
    for (size_t sent = 0; sent < frame.size();) {
      const double due = std::chrono::duration<double>(Clock::now() - start).count() * pace;
      const size_t upto = pace == 0 ? frame.size() : std::min(frame.size(), static_cast<size_t>(due) + 1);
      if (upto > sent) {
        ASSERT_TRUE(honest.SendBytes(std::string_view(frame).substr(sent, upto - sent), 30s));
        sent = upto;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(WaitFor([&] { return node.tip() == blocks[3].Hash(); }));
    honest.Sync();
  }
}

}  // namespace
}  // namespace zelk::p2p
