// What a peer says about itself in its hello is a claim: announcing another node's listen
// address or node id keeps that node neither from being dialled nor from staying linked.
#include <gtest/gtest.h>

#include <string>

#include "p2p/claims.h"
#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;

TEST(ClaimsTest, ProvenListenAddress) {
  struct Case {
    const char* dial_addr;
    const char* announced;
    const char* host;
    const char* proven;
  };
  const Case cases[] = {
      // Dialled: where we dialled it, whatever it announces.
      {"203.0.113.7:8338", "198.51.100.1:9", "203.0.113.7", "203.0.113.7:8338"},
      {"seed.example:8338", "", "203.0.113.7", "seed.example:8338"},
      // It dialled us: only an address on the host its link came from.
      {"", "203.0.113.7:8338", "203.0.113.7", "203.0.113.7:8338"},
      {"", "[::FFFF:203.0.113.7]:8338", "203.0.113.7", "[::FFFF:203.0.113.7]:8338"},
      {"", "198.51.100.1:8338", "203.0.113.7", ""},
      {"", ":8338", "203.0.113.7", ""},
      {"", "node.example:8338", "203.0.113.7", ""},
      {"", "203.0.113.7:0", "203.0.113.7", ""},
      {"", "", "203.0.113.7", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProvenListenAddr(c.dial_addr, c.announced, c.host), c.proven)
        << c.dial_addr << " " << c.announced << " " << c.host;
  }
}

// N shook hands announcing its listener and left; while N is down, a claimant from another
// host says hello with N's address, N's id, or both, and stays. Once N listens again the node
// dials it, keeps the link, and keeps the claimant too.
TEST(ClaimsTest, ClaimedAddressOrIdKeepsNoHonestPeerOut) {
  struct Case {
    const char* name;
    bool claims_addr;
    bool claims_id;
  };
  const Case cases[] = {
      {"listen address", true, false},
      {"node id", false, true},
      {"both", true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++i;
    Options options = FastOptions();
    options.read_timeout = 60s;  // the claimant says nothing after its hello
    options.dial_backoff = BackoffLimits{200ms, 500ms, 500ms};
    TestNode node(NodeConfig{.options = options});
    const std::string n_host = "127.7.0." + std::to_string(i);
    const std::string n_addr = FreeLoopbackAddr(n_host);  // N is down until the claimant is linked
    ASSERT_FALSE(n_addr.empty());
    {
      RawPeer n(node.addr(), n_host);
      n.Handshake("honest-n", 0, n_addr);
      n.Sync();
    }
    ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 0; }));

    RawPeer claimant(node.addr(), "127.8.0." + std::to_string(i));
    claimant.Handshake(c.claims_id ? "honest-n" : "claimant", 0, c.claims_addr ? n_addr : "");
    claimant.Sync();
    ASSERT_EQ(node.server().PeerCount(), 1);

    PeerListener n(n_addr);
    auto back = n.AcceptKept("honest-n");
    if (!back) {
      ADD_FAILURE() << "N was not dialled, or not kept";
      continue;
    }
    std::this_thread::sleep_for(300ms);  // many dial passes
    back->Sync();
    claimant.Sync();
    EXPECT_EQ(node.server().PeerCount(), 2);
  }
}

}  // namespace
}  // namespace zelk::p2p
