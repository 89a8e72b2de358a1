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

  auto hello = [](const std::string& id) {
    return Body(Encode(kHello, HelloPayload{1, 0, "", id}));
  };
  struct Case {
    const char* name;
    std::string frame;  // the first bytes the new peer sends
  };
  const Case cases[] = {
      {"link to itself", Framed(hello(node.server().NodeID()))},
      {"empty node id", Framed(hello(""))},
      {"node id already registered", Framed(hello("first-peer"))},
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

TEST(ServerTest, InboundLinksAreCapped) {
  Options options = FastOptions();
  options.max_inbound = 2;
  TestNode node(NodeConfig{.options = options});
  RawPeer one(node.addr());
  RawPeer two(node.addr());
  ASSERT_TRUE(one.Read());
  ASSERT_TRUE(two.Read());
  RawPeer three(node.addr());
  EXPECT_TRUE(three.Closed());  // no hello: closed at once

  one.Close();
  // Once the server has let the first link go, a new one is greeted again.
  EXPECT_TRUE(WaitFor([&] {
    RawPeer again(node.addr());
    auto m = again.Read(1s);
    return m && m->type == "hello";
  }));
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
