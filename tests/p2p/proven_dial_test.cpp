// Dialling addresses proven by a handshake when a crowd of one network has filled the list
// with listeners that never take a link: the dial of such a listener ends after a short
// connect limit, and an honest peer of another network is dialled again among the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;

// A listener on host whose accept queue (of one link, at backlog 0) is taken and that never
// accepts: a connect to it hangs until the dialler gives up.
class BlackHole {
 public:
  explicit BlackHole(const std::string& host) {
    auto l = Listen(host + ":0");
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    fd_ = l->fd;
    addr_ = l->bound;
    ::listen(fd_, 0);
    filler_ = TryConnectFrom(host, addr_);
    EXPECT_GE(filler_, 0);
  }
  ~BlackHole() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::string addr_;
};

TEST(ProvenDialTest, DialOfABlackHoleEndsAfterTheShortConnectLimit) {
  BlackHole hole("127.0.0.1");
  PeerListener good;
  Options options = FastOptions();
  options.dial_timeout = Options{}.dial_timeout;
  options.parallel_dials = 1;  // the good seed waits for the hole's dial to end
  const auto start = Clock::now();
  TestNode node(NodeConfig{.seeds = {hole.addr(), good.addr()}, .options = options});
  auto peer = good.Accept(30s);
  ASSERT_TRUE(peer);
  // The hole's dial ended on our limit, a few seconds, not on the system's own connect
  // time-out of minutes; the bound leaves a loaded host room to start the node.
  EXPECT_LE(options.dial_timeout, 3s);
  EXPECT_LT(Clock::now() - start, 30s);
}

// The next link dialled to a listener opened at addr within the limit, or null.
std::unique_ptr<RawPeer> AcceptAt(const std::string& addr, std::chrono::milliseconds limit) {
  auto l = Listen(addr);
  EXPECT_TRUE(l) << l.error().message();
  if (!l) return nullptr;
  pollfd p{l->fd, POLLIN, 0};
  int fd = ::poll(&p, 1, static_cast<int>(limit.count())) == 1
               ? ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC)
               : -1;
  ::close(l->fd);
  return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
}

// Each host shakes hands announcing a black hole on it, and leaves.
std::vector<std::unique_ptr<BlackHole>> CrowdOfBlackHoles(TestNode& node,
                                                          const std::vector<std::string>& hosts) {
  std::vector<std::unique_ptr<BlackHole>> holes;
  for (const std::string& host : hosts) {
    holes.push_back(std::make_unique<BlackHole>(host));
    RawPeer crowd(node.addr(), host);
    crowd.Handshake("crowd-" + host, 0, holes.back()->addr());
    crowd.Sync();
  }
  return holes;
}

// H in 127.1/16 was linked for a while and went down; then 60 hosts of 127.5/16 shook hands
// announcing black holes and left, more than the proven list holds. Once H listens again it
// is dialled among the first, however long the crowd's dials hang and however often they are
// due again.
TEST(ProvenDialTest, HonestPeerOfAnotherNetworkIsRedialledDespiteACrowdOfBlackHoles) {
  Options options = FastOptions();
  options.max_proven = 40;
  options.parallel_dials = 2;
  options.dial_backoff = BackoffLimits{500ms, 1s, 1s};
  options.proven_long_link = 200ms;  // H's link below is long; the crowd's are not
  TestNode node(NodeConfig{.options = options});

  const std::string h_addr = FreeLoopbackAddr("127.1.0.1");  // H is down until the end
  ASSERT_FALSE(h_addr.empty());
  {
    RawPeer h(node.addr(), "127.1.0.1");
    h.Handshake("honest", 0, h_addr);
    h.Sync();
    std::this_thread::sleep_for(300ms);  // linked for a while
  }
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 0; }));

  std::vector<std::string> hosts;
  for (int i = 1; i <= 60; ++i) hosts.push_back("127.5.0." + std::to_string(i));
  auto holes = CrowdOfBlackHoles(node, hosts);
  auto back = AcceptAt(h_addr, 30s);
  ASSERT_TRUE(back) << "H was not dialled";
}

// H brought a block, left, and refused the node's dials until it lost its place at the DNS
// seeder; then 100 hosts of 50 networks shook hands announcing black holes and left. Once H
// listens again it is dialled before any of them, though a pass dials only one address and
// their dials hang for a second each.
TEST(ProvenDialTest, PeerThatBroughtABlockIsRedialledFirstAfterAnOutage) {
  Options options = FastOptions();
  options.parallel_dials = 1;
  options.dial_backoff = BackoffLimits{500ms, 1s, 1s};
  TestNode node(NodeConfig{.options = options});
  const std::string h_addr = FreeLoopbackAddr("127.1.0.2");  // H is down until the end
  ASSERT_FALSE(h_addr.empty());
  {
    RawPeer h(node.addr(), "127.1.0.2");
    h.Handshake("honest", 0, h_addr);
    ASSERT_TRUE(h.Send(kNewBlock, NewBlockPayload{std::make_shared<core::Block>(MainBranch()[0])}));
    h.Sync();
    ASSERT_EQ(node.chain().Height(), 1u);
  }
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 0; }));
  ASSERT_TRUE(WaitFor([&] {
    auto offered = node.server().SeedAddrs();
    return std::find(offered.begin(), offered.end(), h_addr) == offered.end();
  }));

  std::vector<std::string> hosts;
  for (int i = 0; i < 100; ++i) {
    hosts.push_back("127." + std::to_string(10 + i % 50) + ".0." + std::to_string(1 + i / 50));
  }
  auto holes = CrowdOfBlackHoles(node, hosts);
  auto back = AcceptAt(h_addr, 30s);
  ASSERT_TRUE(back) << "H was not dialled";
}

// A peer shook hands announcing its own listener, which from then on takes links but never
// says hello: each such dial is a failure, and after a few the address is no longer offered
// to the DNS seeder nor dialled among the proven.
TEST(ProvenDialTest, ListenerThatNeverGreetsLosesItsProvenStanding) {
  Options options = FastOptions();
  options.first_read_timeout = 300ms;
  options.dial_backoff = BackoffLimits{50ms, 100ms, 100ms};
  TestNode node(NodeConfig{.options = options});
  auto mute = Listen("127.6.0.1:0");
  ASSERT_TRUE(mute) << mute.error().message();
  {
    RawPeer p(node.addr(), "127.6.0.1");
    p.Handshake("mute", 0, mute->bound);
    p.Sync();
  }
  auto offered = [&] {
    auto addrs = node.server().SeedAddrs();
    return std::find(addrs.begin(), addrs.end(), mute->bound) != addrs.end();
  };
  ASSERT_TRUE(offered());
  // Takes each link the node dials and holds it without a word.
  std::vector<int> taken;
  EXPECT_TRUE(WaitFor([&] {
    pollfd p{mute->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      int fd = ::accept4(mute->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) taken.push_back(fd);
    }
    return !offered();
  }));
  EXPECT_GE(taken.size(), size_t{kMaxProvenFailures});
  for (int fd : taken) ::close(fd);
  ::close(mute->fd);
}

}  // namespace
}  // namespace zelk::p2p
