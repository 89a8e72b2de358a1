// A real node on a temporary data folder with its peer server and RPC on 127.0.0.1 port 0,
// and raw HTTP requests to its RPC.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>

#include "core/test_chain.h"
#include "httpx/test_client.h"
#include "node/node.h"

namespace zelk::node::testing {

using core::testing::NextBlock;
using core::testing::SignedTransfer;
using core::testing::TempDir;
using core::testing::TestWallet;
using httpx::testing::RawConn;
using httpx::testing::Reply;

inline uint16_t PortOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(addr.substr(colon + 1)));
}

// A started node; adjust the configuration before Start when a test needs to.
class TestNode {
 public:
  TestNode() {
    cfg.DataDir = dir.path();
    cfg.P2PAddr = "127.0.0.1:0";
    cfg.RPCAddr = "127.0.0.1:0";
  }

  // Builds and starts the node; a failure fails the test.
  bool Start() {
    auto built = New(cfg);
    if (!built) {
      ADD_FAILURE() << built.error().message();
      return false;
    }
    node = std::move(*built);
    if (auto started = node->Start(); !started) {
      ADD_FAILURE() << started.error().message();
      return false;
    }
    return true;
  }

  uint16_t port() const { return PortOf(node->RPCBoundAddr()); }

  // Sends raw request bytes on a new connection and reads one reply.
  std::optional<Reply> Raw(std::string_view request) const {
    RawConn c(port());
    if (!c.connected() || !c.Send(request)) return std::nullopt;
    return c.ReadReply(false, 20000);
  }

  Reply Request(std::string_view method, std::string_view target, std::string_view body = "",
                std::string_view extra_headers = "") const {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
                      std::string(extra_headers);
    if (method == "POST" || !body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    std::optional<Reply> r = Raw(req);
    if (!r) {
      ADD_FAILURE() << "no reply to " << method << " " << target;
      return Reply{};
    }
    return *r;
  }
  Reply Get(std::string_view target, std::string_view extra_headers = "") const {
    return Request("GET", target, "", extra_headers);
  }
  Reply Post(std::string_view target, std::string_view body) const {
    return Request("POST", target, body);
  }

  // Mines a child of the tip paying `miner`, carrying txs, and hands it to the node.
  core::Block Mine(const std::string& miner, std::vector<core::Transaction> txs = {}) {
    core::testing::BlockSpec spec;
    spec.txs = std::move(txs);
    core::Block b = NextBlock(*node->Chain->Tip(), miner, std::move(spec));
    auto accepted = node->SubmitWork(b);
    if (!accepted) ADD_FAILURE() << accepted.error().message();
    return b;
  }

  TempDir dir;
  Config cfg;
  std::unique_ptr<Node> node;
};

// Polls until done() holds; false when the time runs out first.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Two started nodes, b dialling a, connected both ways.
struct NodePair {
  bool Start() {
    if (!a.Start()) return false;
    b.cfg.Seeds = {a.node->P2P->BoundAddr()};
    if (!b.Start()) return false;
    return WaitFor([&] { return a.node->P2P->PeerCount() == 1 && b.node->P2P->PeerCount() == 1; });
  }
  TestNode a;
  TestNode b;
};

// Long texts cut short in failure messages.
inline std::string Clip(std::string_view s) {
  return s.size() <= 400 ? std::string(s) : std::string(s.substr(0, 400)) + "...";
}

// The reply's body must be this JSON text and a newline, sent as "application/json".
inline void ExpectJson(const Reply& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status) << Clip(r.body);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  const std::string want = std::string(body) + "\n";
  EXPECT_TRUE(r.body == want) << "body:     " << Clip(r.body) << "\nexpected: " << Clip(want);
}

}  // namespace zelk::node::testing
