// A dialled peer that is already connected costs its address no back-off: once the link
// drops, the node dials the address again soon.
#include <gtest/gtest.h>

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
