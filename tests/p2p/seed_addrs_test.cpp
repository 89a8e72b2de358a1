// The addresses the server offers the DNS seeder: only where a handshake showed a node to
// listen, never what peers merely told it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SeedAddrsTest, OnlyAddressesProvenByAHandshake) {
  TestNode listener;
  Options options = FastOptions();
  options.seed_window = 3s;
  TestNode node(NodeConfig{.seeds = {"127.0.0.1:1", listener.addr()}, .options = options});
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));

  // Inbound peers: the announced address counts only when it is on the host the peer came
  // from. Every address here is on the loopback, where nothing listens but the test's own.
  RawPeer honest(node.addr(), "127.0.0.2");
  honest.Handshake("honest", 0, "127.0.0.2:7000");
  RawPeer liar(node.addr(), "127.0.0.3");
  liar.Handshake("liar", 0, "127.0.0.9:1");
  ASSERT_TRUE(liar.Send(kPeers, PeersPayload{{"127.0.0.3:2", "127.0.0.4:3"}}));
  liar.Sync();
  ASSERT_EQ(node.server().PeerCount(), 3);
  auto known = node.server().KnownAddrs();
  ASSERT_NE(std::find(known.begin(), known.end(), "127.0.0.3:2"), known.end());

  EXPECT_EQ(Sorted(node.server().SeedAddrs()),
            Sorted({listener.addr(), "127.0.0.2:7000"}));

  // A peer that left stays on offer for the window, then goes.
  honest.Close();
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 2; }));
  auto after = node.server().SeedAddrs();
  EXPECT_NE(std::find(after.begin(), after.end(), "127.0.0.2:7000"), after.end());
  EXPECT_TRUE(WaitFor([&] {
    return node.server().SeedAddrs() == std::vector<std::string>{listener.addr()};
  }));
}

}  // namespace
}  // namespace zelk::p2p
