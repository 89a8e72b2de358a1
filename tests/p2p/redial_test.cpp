// A dialled peer that is already connected costs its address no back-off: once the link
// drops, the node dials the address again soon.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;

// A failure keeps the address from being dialled longer than any wait below.
Options LongBackoff() {
  Options o = FastOptions();
  o.dial_backoff = BackoffLimits{40s, 1h, 1h};
  return o;
}

// Where the node dials the test's peers, which answer by hand.
class PeerListener {
 public:
  PeerListener() {
    auto l = Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    fd_ = l->fd;
    addr_ = l->bound;
  }
  ~PeerListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& addr() const { return addr_; }

  // The next link dialled to it within limit, or null.
  std::unique_ptr<RawPeer> Accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return nullptr;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
  }

  // Greets each dialled link as node id until the node keeps one; that one, or null when the
  // node dials no more within 30 s.
  std::unique_ptr<RawPeer> AcceptKept(const std::string& id) {
    for (;;) {
      auto peer = Accept(30s);
      if (!peer) return nullptr;
      peer->Handshake(id);
      // A second link is closed before this round trip ends.
      if (peer->Send(kGetPeers, kEmptyPayload)) {
        for (auto m = peer->Read(); m; m = peer->Read()) {
          if (m->type == kPeers) return peer;
        }
      }
    }
  }

 private:
  int fd_ = -1;
  std::string addr_;
};

TEST(RedialBackoffTest, PeerDialledUnderAnotherAddressIsNotDialledAgainAndComesBackSoon) {
  PeerListener far;
  TestNode node(NodeConfig{.seeds = {far.addr()}, .options = LongBackoff()});
  // The peer announces no address, as one listening on ":port" announces none we dial.
  auto first = far.AcceptKept("far");
  ASSERT_TRUE(first);
  ASSERT_EQ(node.server().PeerCount(), 1);

  // Many dial passes go by; none dials the peer a second time.
  auto again = far.Accept(1s);
  EXPECT_FALSE(again);
  if (again) again->Handshake("far");  // as a peer would: the node closes it as a second link

  first->Close();
  auto back = far.AcceptKept("far");
  ASSERT_TRUE(back);
  EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
}

TEST(RedialBackoffTest, SecondLinkToAnInboundPeerIsNoDialFailure) {
  PeerListener far;
  TestNode node(NodeConfig{.options = LongBackoff()});
  // The peer dials the node first, announcing no address, and then tells it where it listens.
  RawPeer inbound(node.addr());
  inbound.Handshake("far");
  inbound.Sync();
  ASSERT_TRUE(inbound.Send(kPeers, PeersPayload{{far.addr()}}));

  auto second = far.Accept(30s);
  ASSERT_TRUE(second);
  second->Handshake("far");
  EXPECT_TRUE(second->Closed());

  inbound.Close();
  auto back = far.AcceptKept("far");
  ASSERT_TRUE(back);
  EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
}

}  // namespace
}  // namespace zelk::p2p
