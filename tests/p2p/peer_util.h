// Helpers for peer server tests: servers on 127.0.0.1 port 0 over real chains, a hand-driven
// peer that speaks the protocol frame by frame, and real blocks mined at the easiest target.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/blockchain.h"
#include "core/genesis.h"
#include "core/mempool.h"
#include "core/test_chain.h"
#include "p2p/addr.h"
#include "p2p/message.h"
#include "p2p/server.h"

namespace zelk::p2p::testing {

using namespace std::chrono_literals;

// Short limits, so that the cases that wait for one stay fast; no discovery traffic unless
// a test asks for it.
inline Options FastOptions() {
  Options o;
  o.first_read_timeout = 2s;
  o.read_timeout = 5s;
  o.write_timeout = 2s;
  o.dial_timeout = 1s;
  o.dial_interval = 50ms;
  o.discovery_interval = 10min;
  return o;
}

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A port of host that was free a moment ago, for a server that must know its own address, or
// for a peer that is down until it listens there.
inline std::string FreeLoopbackAddr(const std::string& host = "127.0.0.1") {
  auto l = Listen(host + ":0");
  if (!l) return "";
  ::close(l->fd);
  return l->bound;
}

struct NodeConfig {
  std::vector<std::string> seeds;
  Options options = FastOptions();
  int64_t max_peers = 0;
  std::string listen = "127.0.0.1:0";
};

// A chain, a mempool and a started peer server; the server stops before the chain goes.
class TestNode {
 public:
  explicit TestNode(NodeConfig config = {}, const std::vector<core::Block>& blocks = {}) {
    auto chain = core::NewBlockchain("");
    if (!chain) {
      ADD_FAILURE() << chain.error().message();
      return;
    }
    chain_ = std::move(*chain);
    for (const core::Block& b : blocks) {
      auto added = chain_->AddBlock(b);
      EXPECT_TRUE(added) << added.error().message();
    }
    mempool_ = core::NewMempool();
    server_ = New(*chain_, *mempool_, config.listen, config.seeds, config.max_peers,
                  /*verbose=*/true, config.options);
    auto started = server_->Start();
    EXPECT_TRUE(started) << started.error().message();
  }
  ~TestNode() {
    if (server_) server_->Stop();
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  core::Blockchain& chain() { return *chain_; }
  core::Mempool& mempool() { return *mempool_; }
  Server& server() { return *server_; }
  std::string addr() const { return server_->BoundAddr(); }
  std::string tip() const { return chain_->Tip()->Hash(); }

 private:
  std::unique_ptr<core::Blockchain> chain_;
  std::unique_ptr<core::Mempool> mempool_;
  std::unique_ptr<Server> server_;
};

// A TCP connection to a loopback port from the given local address, so that a test can
// stand for several hosts: every 127.x.y.z reaches a server on 127.0.0.1. -1 when it cannot be
// made, without failing the test (a server may be busy). A receive buffer size other than 0
// is set before the connection is made, so that the window stays that small.
inline int TryConnectFrom(const std::string& from_ip, const std::string& addr, int rcvbuf = 0) {
  HostPort to;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  bool ok = fd >= 0 && ParseHostPort(addr, &to) &&
            ::inet_pton(AF_INET, from_ip.c_str(), &local.sin_addr) == 1 &&
            ::inet_pton(AF_INET, to.host.c_str(), &remote.sin_addr) == 1;
  remote.sin_port = htons(to.port);
  ok = ok &&
       (rcvbuf == 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) == 0) &&
       ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
       ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The same, failing the test when the connection cannot be made.
inline int ConnectFrom(const std::string& from_ip, const std::string& addr, int rcvbuf = 0) {
  int fd = TryConnectFrom(from_ip, addr, rcvbuf);
  if (fd < 0) ADD_FAILURE() << "cannot connect from " << from_ip << " to " << addr;
  return fd;
}

// A peer driven by the test, one frame at a time; from_ip picks the host it comes from, and
// with it rcvbuf may give the socket a small receive buffer.
class RawPeer {
 public:
  explicit RawPeer(const std::string& addr, const std::string& from_ip = "", int rcvbuf = 0) {
    if (!from_ip.empty()) {
      int fd = ConnectFrom(from_ip, addr, rcvbuf);
      if (fd >= 0) conn_ = std::make_unique<Conn>(fd);
      return;
    }
    auto fd = Dial(addr, 2s);
    if (!fd) {
      ADD_FAILURE() << fd.error().message();
      return;
    }
    conn_ = std::make_unique<Conn>(*fd);
  }
  // Over a connection the test accepted.
  explicit RawPeer(int fd) : conn_(std::make_unique<Conn>(fd)) {}

  base::Status SendBytes(std::string_view bytes, std::chrono::milliseconds limit = 2s) {
    return conn_->WriteAll(bytes, Clock::now() + limit);
  }
  base::Status SendBody(std::string_view body, std::chrono::milliseconds limit = 2s) {
    return WriteFrame(*conn_, body, limit);
  }
  base::Status Send(std::string_view type, std::string_view payload) {
    return SendBody(Body(Message{std::string(type), std::string(payload)}));
  }
  template <class P>
  requires(!std::convertible_to<P, std::string_view>) base::Status
      Send(std::string_view type, const P& payload) {
    return Send(type, PayloadJson(payload));
  }

  base::Result<Inbound> Read(std::chrono::milliseconds limit = 30s) {
    return ReadMessage(*conn_, limit);
  }

  // The next message that is not discovery or mempool traffic.
  base::Result<Inbound> Next(std::chrono::milliseconds limit = 30s) {
    for (;;) {
      auto m = Read(limit);
      if (!m || (m->type != kGetPeers && m->type != kGetMempool)) return m;
    }
  }

  // Sends a request and returns the next message that is not discovery or mempool traffic.
  base::Result<Inbound> Request(std::string_view type, std::string_view payload) {
    if (auto sent = Send(type, payload); !sent) return base::Fail(sent.error());
    return Next();
  }

  // Reads the server's hello (unless the test already did), answers with ours and takes the
  // server's "getmempool" unless a "getblock" comes first (it is then left for the test).
  HelloPayload Handshake(const std::string& node_id, uint64_t height = 0,
                         const std::string& listen = "", bool read_hello = true) {
    HelloPayload theirs;
    if (read_hello) {
      auto hello = Read();
      EXPECT_TRUE(hello) << hello.error().message();
      if (!hello) return {};
      EXPECT_EQ(hello->type, "hello");
      auto decoded = DecodeHello(*hello);
      EXPECT_TRUE(decoded);
      if (decoded) theirs = *decoded;
    }
    EXPECT_TRUE(Send(kHello, HelloPayload{1, height, listen, node_id}));
    return theirs;
  }

  // True once the server has closed the link: the next read ends without a message.
  bool Closed(std::chrono::milliseconds limit = 30s) {
    for (;;) {
      auto m = Read(limit);
      if (!m) return !m.error().Is(base::ErrorCode::kTimeout);
    }
  }

  // A round trip: "getpeers" answered by "peers" proves every frame sent before was handled;
  // returns what came in between but for discovery and mempool traffic.
  std::vector<Inbound> Sync() {
    EXPECT_TRUE(Send(kGetPeers, kEmptyPayload));
    std::vector<Inbound> between;
    for (;;) {
      auto m = Read();
      EXPECT_TRUE(m) << m.error().message();
      if (!m || m->type == kPeers) return between;
      if (m->type != kGetPeers && m->type != kGetMempool) between.push_back(std::move(*m));
    }
  }

  void Close() { conn_->Close(); }

 private:
  std::unique_ptr<Conn> conn_;
};

// Where the node dials the test's peers, which answer by hand.
class PeerListener {
 public:
  explicit PeerListener(const std::string& at = "127.0.0.1:0") {
    auto l = Listen(at);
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

// The height a "getblock" asks for, or -1 for any other message.
inline int64_t AskedHeight(const base::Result<Inbound>& m) {
  if (!m || m->type != kGetBlock) return -1;
  auto p = DecodeGetBlock(*m);
  return p ? static_cast<int64_t>(p->height) : -1;
}

inline std::string Miner(int index) { return core::testing::TestWallet(index).Address(); }

// count real blocks on top of parent, mined for miner; each one's coinbase differs by miner,
// so two miners give two branches.
inline std::vector<core::Block> MineOn(const core::Block& parent, int count, int miner) {
  std::vector<core::Block> out;
  const core::Block* prev = &parent;
  for (int i = 0; i < count; ++i) {
    out.push_back(core::testing::NextBlock(*prev, Miner(miner)));
    prev = &out.back();
  }
  return out;
}

// Mined once per test program: a main branch of 6 blocks and a rival branch of 5 from genesis.
inline const std::vector<core::Block>& MainBranch() {
  static const std::vector<core::Block> blocks = MineOn(core::GenesisBlock(), 6, 0);
  return blocks;
}
inline const std::vector<core::Block>& RivalBranch() {
  static const std::vector<core::Block> blocks = MineOn(core::GenesisBlock(), 5, 1);
  return blocks;
}
inline std::vector<core::Block> FirstOf(const std::vector<core::Block>& blocks, size_t n) {
  return {blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(n)};
}

}  // namespace zelk::p2p::testing
