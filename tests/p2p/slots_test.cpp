// Idle and hostile peers cannot cut a node off: they cannot keep an honest node from joining,
// stop the node's own dialling, or keep it from its seed with a stuffed address book.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;

// Links that read the server's hello, never answer and reconnect as soon as they are cut,
// links_per_host of them from each host.
class HandshakeHolders {
 public:
  HandshakeHolders(const std::string& addr, const std::vector<std::string>& hosts,
                   int links_per_host) {
    HostPort hp;
    EXPECT_TRUE(ParseHostPort(addr, &hp));
    for (const std::string& host : hosts) {
      for (int i = 0; i < links_per_host; ++i) from_.push_back(host);
    }
    thread_ = std::thread([this, port = hp.port] { run(port); });
  }
  ~HandshakeHolders() {
    stop_ = true;
    thread_.join();
  }
  int hellos() const { return hellos_.load(); }

 private:
  void run(uint16_t port) {
    std::vector<pollfd> fds(from_.size(), pollfd{-1, POLLIN, 0});
    while (!stop_) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0) fds[i].fd = TryConnectFrom(from_[i], "127.0.0.1:" + std::to_string(port));
      }
      ::poll(fds.data(), fds.size(), 10);
      for (pollfd& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        char buf[4096];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          ++hellos_;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
    }
    for (pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  std::vector<std::string> from_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hellos_{0};
  std::thread thread_;
};

// Dial options of a node that retries a refused peer soon.
Options QuickRetry() {
  Options o = FastOptions();
  o.dial_backoff = BackoffLimits{100ms, 1s, 500ms};
  return o;
}

TEST(SlotsTest, HandshakeHoldersDoNotKeepAnHonestNodeOut) {
  Options options = FastOptions();
  options.first_read_timeout = 30s;
  options.max_handshakes = 4;
  TestNode victim(NodeConfig{.options = options});
  HandshakeHolders attack(victim.addr(), {"127.0.0.2", "127.0.0.3"}, 2);
  ASSERT_TRUE(WaitFor([&] { return attack.hellos() >= 4; }));

  TestNode honest(NodeConfig{.seeds = {victim.addr()}, .options = QuickRetry()});
  EXPECT_TRUE(WaitFor([&] { return honest.server().PeerCount() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return victim.server().PeerCount() == 1; }));
}

// Handshaken peers that only keep their links, from two hosts.
std::vector<std::unique_ptr<RawPeer>> IdlePeers(const std::string& addr, int count) {
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<RawPeer>(addr, i % 2 ? "127.0.0.3" : "127.0.0.2"));
    peers.back()->Handshake("idle-" + std::to_string(i));
    // Registered before the next one connects: eviction picks by age.
    peers.back()->Sync();
  }
  return peers;
}

TEST(SlotsTest, IdleInboundPeersDoNotKeepAnHonestNodeOut) {
  TestNode seed;
  Options options = FastOptions();
  options.max_inbound = 8;
  options.read_timeout = 30s;
  TestNode victim(NodeConfig{.seeds = {seed.addr()}, .options = options});
  ASSERT_TRUE(WaitFor([&] { return seed.server().PeerCount() == 1; }));
  auto idle = IdlePeers(victim.addr(), 8);
  ASSERT_TRUE(WaitFor([&] { return victim.server().PeerCount() == 9; }));

  // The newcomer's network holds no link yet: it takes the place of the youngest idle peer
  // (both hosts hold as many links; the longest connected and one per host are protected).
  TestNode honest(NodeConfig{.seeds = {victim.addr()}, .options = QuickRetry()});
  EXPECT_TRUE(WaitFor([&] { return honest.server().PeerCount() == 1; }));
  EXPECT_TRUE(idle.back()->Closed());
  EXPECT_EQ(victim.server().PeerCount(), 9);

  // A newcomer from a host that holds the most links is refused instead of pushing out more.
  RawPeer crowded(victim.addr(), "127.0.0.2");
  crowded.Handshake("crowded");
  EXPECT_TRUE(crowded.Closed());
  for (size_t i = 0; i + 1 < idle.size(); ++i) idle[i]->Sync();
  EXPECT_EQ(honest.server().PeerCount(), 1);
  // The victim's own outbound link is untouched throughout.
  EXPECT_EQ(seed.server().PeerCount(), 1);
}

TEST(SlotsTest, InboundPeersDoNotStopDialling) {
  TestNode honest;
  Options options = FastOptions();
  options.read_timeout = 30s;
  TestNode victim(NodeConfig{.options = options, .max_peers = 2});
  auto idle = IdlePeers(victim.addr(), 4);
  ASSERT_TRUE(WaitFor([&] { return victim.server().PeerCount() == 4; }));
  // The victim hears of an honest peer and dials it, however many peers dialled the victim.
  ASSERT_TRUE(idle[0]->Send(kPeers, PeersPayload{{honest.addr()}}));
  EXPECT_TRUE(WaitFor([&] { return honest.server().PeerCount() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return victim.server().PeerCount() == 5; }));
}

// Every name is this machine.
int LoopbackLookup(const char*, const char* port, const addrinfo* hints, addrinfo** res) {
  return ::getaddrinfo("127.0.0.1", port, hints, res);
}

// A listener that never accepts, with its queue full: dials to it hang until their timeout.
class HangingListener {
 public:
  HangingListener() {
    auto l = Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return;
    fd_ = l->fd;
    ::listen(fd_, 0);
    HostPort hp;
    EXPECT_TRUE(ParseHostPort(l->bound, &hp));
    port_ = hp.port;
    for (int i = 0; i < 3; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(f);
    }
    SetLookupForTest(&LoopbackLookup);
  }
  ~HangingListener() {
    SetLookupForTest(nullptr);
    for (int f : fillers_) ::close(f);
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(SlotsTest, PoisonedAddressBookDoesNotKeepTheNodeFromItsSeed) {
  HangingListener hanging;  // outlives the victim, which may still be dialling it
  const std::string seed_addr = FreeLoopbackAddr();
  auto seed = std::make_unique<TestNode>(NodeConfig{.listen = seed_addr});
  TestNode victim(NodeConfig{.seeds = {seed_addr}, .options = QuickRetry()});
  ASSERT_TRUE(WaitFor([&] { return seed->server().PeerCount() == 1; }));

  // Three peers fill the book with addresses that never answer.
  std::vector<std::unique_ptr<RawPeer>> poisoners;
  for (int host = 2; host < 5; ++host) {
    poisoners.push_back(std::make_unique<RawPeer>(victim.addr(), "127.0.0." + std::to_string(host)));
    poisoners.back()->Handshake("poisoner-" + std::to_string(host));
    PeersPayload junk;
    for (int i = 0; i < 100; ++i) {
      junk.addrs.push_back(fmt::format("hang-{}-{}.test:{}", host, i, hanging.port()));
    }
    ASSERT_TRUE(poisoners.back()->Send(kPeers, junk));
    poisoners.back()->Sync();
  }
  ASSERT_GE(victim.server().KnownAddrs().size(), 301u);

  // The seed restarts: the victim finds it again at once, whatever the book holds.
  seed.reset();
  seed = std::make_unique<TestNode>(NodeConfig{.listen = seed_addr});
  EXPECT_TRUE(WaitFor([&] { return seed->server().PeerCount() == 1; }));
}

}  // namespace
}  // namespace zelk::p2p
