#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/hex.h"
#include "p2p/peer_util.h"
#include "p2p/tcp_pair.h"

namespace zelk::p2p {
namespace {

using namespace testing;

TEST(ServerTest, TwoServersGreetAndRegisterEachOther) {
  TestNode a;
  TestNode b(NodeConfig{.seeds = {a.addr()}});
  ASSERT_TRUE(WaitFor([&] { return a.server().PeerCount() == 1 && b.server().PeerCount() == 1; }));
  EXPECT_TRUE(base::IsLowerHex(a.server().NodeID(), 32));
  EXPECT_NE(a.server().NodeID(), b.server().NodeID());
  // Announced listen addresses are kept as announced; one with port 0 is no dialling target.
  EXPECT_EQ(a.server().PeerListenAddrs(), std::vector<std::string>{"127.0.0.1:0"});
  EXPECT_TRUE(a.server().KnownAddrs().empty());
  EXPECT_EQ(b.server().KnownAddrs(), std::vector<std::string>{a.addr()});

  b.server().Stop();
  EXPECT_TRUE(WaitFor([&] { return a.server().PeerCount() == 0; }));
}

TEST(ServerTest, GreetsFirstThenAsksForTheMempool) {
  TestNode node(NodeConfig{}, FirstOf(MainBranch(), 2));
  RawPeer peer(node.addr());
  HelloPayload hello = peer.Handshake("raw-1", 2, "peer.example:8338");
  EXPECT_EQ(hello.version, 1u);
  EXPECT_EQ(hello.height, 2u);
  EXPECT_EQ(hello.listen_addr, "127.0.0.1:0");
  EXPECT_EQ(hello.node_id, node.server().NodeID());
  // Not taller than the server: no "getblock", just the mempool request, with payload {}.
  auto m = peer.Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "getmempool");
  ASSERT_TRUE(m->Payload());
  EXPECT_EQ(std::string(*m->Payload()), "{}");
  EXPECT_EQ(node.server().PeerCount(), 1);
  EXPECT_EQ(node.server().PeerListenAddrs(), std::vector<std::string>{"peer.example:8338"});
  EXPECT_EQ(node.server().KnownAddrs(), std::vector<std::string>{"peer.example:8338"});
}

TEST(ServerTest, HandshakeRefusals) {
  Options options = FastOptions();
  options.first_read_timeout = 200ms;
  TestNode node(NodeConfig{.options = options});
  RawPeer first(node.addr());
  first.Handshake("first-peer");
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));

  auto hello = [](const std::string& id, const std::string& listen = "") {
    return Body(Encode(kHello, HelloPayload{1, 0, listen, id}));
  };
  struct Case {
    const char* name;
    std::string frame;  // the first bytes the new peer sends
  };
  const Case cases[] = {
      {"link to itself", Framed(hello(node.server().NodeID()))},
      {"empty node id", Framed(hello(""))},
      {"node id already registered", Framed(hello("first-peer"))},
      {"node id over 64 bytes", Framed(hello(std::string(65, 'i')))},
      {"listen address over 263 bytes", Framed(hello("long", std::string(260, 'h') + ":1234"))},
      {"type in other letter case", Framed(R"({"type":"Hello","payload":{"node_id":"x"}})")},
      {"another type first", Framed(R"({"type":"getpeers","payload":{}})")},
      {"hello without payload", Framed(R"({"type":"hello"})")},
      {"hello payload not an object", Framed(R"({"type":"hello","payload":[]})")},
      {"hello payload of wrong types", Framed(R"({"type":"hello","payload":{"node_id":1}})")},
      {"length zero", Header(0)},
      {"not JSON", Framed("hello")},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(node.addr());
    auto theirs = peer.Read();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->type, "hello");
    if (!c.frame.empty()) {
      ASSERT_TRUE(peer.SendBytes(c.frame));
    }
    EXPECT_TRUE(peer.Closed());
    EXPECT_EQ(node.server().PeerCount(), 1);
  }
  // The first link is untouched.
  first.Sync();
  EXPECT_EQ(node.server().PeerCount(), 1);
}

// The longest texts a hello may carry are taken.
TEST(ServerTest, HelloTextsUpToTheirLimits) {
  TestNode node;
  RawPeer peer(node.addr());
  std::string id(64, 'i');
  std::string listen = std::string(257, 'h') + ":12345";
  ASSERT_EQ(listen.size(), kMaxAddrText);
  peer.Handshake(id, 0, listen);
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
  EXPECT_EQ(node.server().PeerListenAddrs(), std::vector<std::string>{listen});
}

// Links that never say hello hold handshake slots, a few per host, never the slots of
// registered peers: a flood of idle sockets from one host leaves others free to connect.
TEST(ServerTest, IdleSocketsDoNotLockOutPeers) {
  Options options = FastOptions();
  options.first_read_timeout = 30s;  // the idle ones stay for the whole test
  options.max_inbound = 2;
  TestNode node(NodeConfig{.options = options});
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<RawPeer>(node.addr(), "127.0.0.2"));
  for (size_t i = 0; i < options.max_handshakes_per_host; ++i) {
    auto hello = idle[i]->Read();
    ASSERT_TRUE(hello) << hello.error().message();
  }
  // Past its share, a host's links are closed at once, without a hello.
  auto refused = idle.back()->Read();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(base::ErrorCode::kTimeout));

  RawPeer one(node.addr(), "127.0.0.3");
  one.Handshake("one");
  RawPeer two(node.addr(), "127.0.0.4");
  two.Handshake("two");
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 2; }));
  // Registered peers keep their own cap: a third is closed after the hellos.
  RawPeer three(node.addr(), "127.0.0.5");
  three.Handshake("three");
  EXPECT_TRUE(three.Closed());
  EXPECT_EQ(node.server().PeerCount(), 2);

  one.Close();
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
  RawPeer four(node.addr(), "127.0.0.5");
  four.Handshake("four");
  EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 2; }));
}

// Across hosts the handshakes in progress are capped too: at the cap a new link takes the
// slot of the one that has waited longest.
TEST(ServerTest, HandshakesInProgressAreCapped) {
  Options options = FastOptions();
  options.first_read_timeout = 30s;
  options.max_handshakes = 3;
  TestNode node(NodeConfig{.options = options});
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int host = 2; host < 5; ++host) {
    idle.push_back(std::make_unique<RawPeer>(node.addr(), "127.0.0." + std::to_string(host)));
    ASSERT_TRUE(idle.back()->Read());
  }
  RawPeer late(node.addr(), "127.0.0.9");
  auto hello = late.Read();
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->type, "hello");
  EXPECT_TRUE(idle[0]->Closed());
  // A handshake that ends gives its slot back: the next link takes that one, and the
  // oldest still waiting keeps its own.
  idle[1]->Handshake("done", 0, "", /*read_hello=*/false);
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
  RawPeer next(node.addr(), "127.0.0.8");
  ASSERT_TRUE(next.Read());
  idle[2]->Handshake("kept", 0, "", /*read_hello=*/false);
  EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 2; }));
  late.Handshake("late", 0, "", /*read_hello=*/false);
  EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 3; }));
}

TEST(ServerTest, DiallingStopsAtThePeerLimit) {
  TestNode a;
  TestNode b;
  Options options = FastOptions();
  options.dial_interval = 100ms;  // far longer than a handshake on loopback
  TestNode dialler(NodeConfig{.seeds = {a.addr(), b.addr()}, .options = options, .max_peers = 1});
  ASSERT_TRUE(WaitFor([&] { return dialler.server().PeerCount() == 1; }));
  std::this_thread::sleep_for(300ms);  // several dial passes
  EXPECT_EQ(dialler.server().PeerCount(), 1);
  EXPECT_EQ(a.server().PeerCount() + b.server().PeerCount(), 1);

  TestNode none(NodeConfig{.seeds = {a.addr()}, .max_peers = -1});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(none.server().PeerCount(), 0);
}

TEST(ServerTest, StartFailsOnATakenAddress) {
  TestNode a;
  auto chain = core::NewBlockchain("");
  ASSERT_TRUE(chain);
  auto pool = core::NewMempool();
  auto server = New(**chain, *pool, a.addr(), {}, 0, false);
  auto started = server->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "listen tcp " + a.addr() + ": bind: address already in use");

  struct Case {
    const char* listen;
    const char* error;
  };
  const Case cases[] = {
      {"nohost", "listen tcp: address nohost: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"[::1]:80:80", "listen tcp: address [::1]:80:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    auto bad = New(**chain, *pool, c.listen, {}, 0, false);
    auto refused = bad->Start();
    ASSERT_FALSE(refused) << c.listen;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zelk::p2p
