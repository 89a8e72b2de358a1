// Peers that misbehave: bad frames, silence, vanishing, never reading; and a process that
// runs out of descriptors. The server keeps serving everyone else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "p2p/peer_util.h"
#include "p2p/tcp_pair.h"

namespace zelk::p2p {
namespace {

using namespace testing;

// A "newtx" payload of about `bytes` whose empty actions decode to many times their text.
std::string ActionsBomb(size_t bytes) {
  std::string list = "{}";
  while (list.size() < bytes) list += ",{}";
  return R"({"tx":{"op":{"kind":"deploy","spec":{"clauses":[{"actions":[)" + list + "]}]}}}}";
}

TEST(HostileTest, BadFramesAfterTheHandshake) {
  TestNode node;
  RawPeer bystander(node.addr());
  bystander.Handshake("bystander");

  struct Case {
    const char* name;
    std::string bytes;
    bool closes;  // the link ends; otherwise the message is ignored and the link stays
    // A payload that is not the JSON of its kind is no honest node's: it costs the link.
  };
  const Case cases[] = {
      {"length zero", Header(0), true},
      {"length over 16 MiB", Header(16777217), true},
      {"body not JSON", Framed("{not json}"), true},
      {"trailing bytes", Framed(R"({"type":"getpeers","payload":{}}{})"), true},
      {"envelope not an object", Framed(R"("getpeers")"), true},
      {"unknown type", Framed(R"({"type":"gossip","payload":{}})"), false},
      {"type in other letter case", Framed(R"({"type":"GETPEERS","payload":{}})"), false},
      {"second hello", Framed(Body(Encode(kHello, HelloPayload{1, 0, "", "again"}))), false},
      {"getblock payload of the wrong type", Framed(R"({"type":"getblock","payload":[]})"), true},
      {"newblock that is no block", Framed(R"({"type":"newblock","payload":{"block":7}})"), true},
      {"block reply without payload", Framed(R"({"type":"block"})"), true},
      {"peers of numbers", Framed(R"({"type":"peers","payload":{"addrs":[1,2]}})"), true},
      {"newtx of nonsense", Framed(R"({"type":"newtx","payload":{"tx":{"fee":-1}}})"), true},
      {"mempool of nonsense", Framed(R"({"type":"mempool","payload":{"txs":[1]}})"), true},
      {"newtx whose records pass their bound", Framed(Body(Message{"newtx", ActionsBomb(200'000)})), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(node.addr());
    peer.Handshake("peer");
    ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 2; }));
    ASSERT_TRUE(peer.SendBytes(c.bytes));
    if (c.closes) {
      EXPECT_TRUE(peer.Closed());
      EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
    } else {
      EXPECT_TRUE(peer.Sync().empty());  // still served, nothing said back
      EXPECT_EQ(node.server().PeerCount(), 2);
      peer.Close();
      ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
    }
    // Everyone else is still served.
    bystander.Sync();
  }
}

TEST(HostileTest, SilentPeerIsDropped) {
  Options options = FastOptions();
  options.read_timeout = 200ms;
  TestNode node(NodeConfig{.options = options});
  RawPeer peer(node.addr());
  peer.Handshake("silent");
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
  EXPECT_TRUE(peer.Closed());
  EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 0; }));
}

// Writing to a peer that has gone must not raise SIGPIPE (which would end this process).
TEST(HostileTest, VanishedPeerOnlyLosesItsLink) {
  TestNode node;
  RawPeer peer(node.addr());
  peer.Handshake("gone");
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
  peer.Close();
  core::Transaction tx;
  tx.to = std::string(100'000, 'x');
  for (int i = 0; i < 20; ++i) node.server().BroadcastTx(tx);
  EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 0; }));
}

// A peer that stops reading while asking for large replies: it fills its socket and queue.
class StalledPeer {
 public:
  StalledPeer(const std::string& addr, int requests) : peer_(addr) {
    peer_.Handshake("stalled");
    PeersPayload book;
    for (int i = 0; i < 100; ++i) {
      book.addrs.push_back("h" + std::to_string(i) + std::string(240, 'a') + ":1");
    }
    EXPECT_TRUE(peer_.Send(kPeers, book));
    // A server that already dropped the link refuses the rest, which is no failure here.
    for (int i = 0; i < requests; ++i) {
      if (!peer_.Send(kGetPeers, kEmptyPayload)) break;
    }
  }

 private:
  RawPeer peer_;
};

// Block relay runs inside AddBlock, under the chain's write lock: a peer that stops reading
// must neither hold it up nor keep other peers from hearing of the block. Its own link ends
// when a write times out.
TEST(HostileTest, NonReadingPeerDoesNotHoldUpBlockRelay) {
  Options options = FastOptions();
  options.write_timeout = 1500ms;
  TestNode node(NodeConfig{.options = options});
  TestNode listener(NodeConfig{.seeds = {node.addr()}});
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
  StalledPeer stalled(node.addr(), 600);  // about 15 MB of replies
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 2; }));
  std::this_thread::sleep_for(200ms);  // the replies pile up meanwhile

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(node.chain().AddBlock(MainBranch()[0]));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(WaitFor([&] { return listener.chain().Height() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
}

// A full send queue ends the link at once, without waiting for the write deadline. Replies
// wait for their turn instead of filling the queue: what fills it is the relay of
// transactions behind a reply that the peer does not take.
TEST(HostileTest, FullSendQueueEndsTheLink) {
  Options options = FastOptions();
  options.write_timeout = 30s;
  options.send_queue_frames = 8;
  TestNode node(NodeConfig{.options = options});
  StalledPeer stalled(node.addr(), 600);
  ASSERT_TRUE(WaitFor([&] { return node.server().PeerCount() == 1; }));
  core::Transaction tx;
  tx.to = std::string(1000, 'x');
  EXPECT_TRUE(WaitFor([&] {
    node.server().BroadcastTx(tx);
    return node.server().PeerCount() == 0;
  }));
}

// Out of descriptors, the accept loop waits and goes on instead of ending for good.
TEST(HostileTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
  TestNode node;
  // Sockets made before the limit drops; connecting them needs no new descriptor.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(fds.back() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  HostPort hp;
  ASSERT_TRUE(ParseHostPort(node.addr(), &hp));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  std::this_thread::sleep_for(100ms);  // the accept loop meets EMFILE meanwhile
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fds) {
    Conn conn(fd);
    auto hello = ReadMessage(conn, 5s);
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ(hello->type, "hello");
  }
}

}  // namespace
}  // namespace zelk::p2p
