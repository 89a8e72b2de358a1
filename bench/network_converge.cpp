// Twelve nodes on the loopback in two halves of six (each node dials the next two of its half)
// joined by two bridge links, three of them mining real blocks at the easiest target. Prints
// how long the network takes to agree on one tip: after the last block mined, and after a
// partition (the bridges cut while both halves mine apart) heals. Agreement is looked for once
// the miners have stopped, so the first figure is an upper bound.
//
//   bench_network_converge [rounds]   (default 3)
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/blockchain.h"
#include "core/mempool.h"
#include "node/candidate.h"
#include "node/miner.h"
#include "p2p/server.h"
#include "stress_util.h"
#include "wallet/keys.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 12;
constexpr int kHalf = kNodes / 2;
// Far enough ahead of the genesis block for thousands of blocks 31 s apart.
constexpr int64_t kNow = 1'800'000'000;

void Die(const std::string& what) {
  std::fprintf(stderr, "network_converge: %s\n", what.c_str());
  std::exit(1);
}

struct Node {
  std::unique_ptr<core::Blockchain> chain;
  std::unique_ptr<core::Mempool> pool;
  std::unique_ptr<p2p::Server> server;
  std::string listen;
  std::vector<std::string> seeds;  // within its half
  std::vector<std::string> bridge;  // across, for bridge nodes

  void start(bool bridged) {
    if (server) server->Stop();
    server.reset();
    p2p::Options o;
    o.discovery_interval = 10min;  // no gossip: the topology stays as built
    std::vector<std::string> all = seeds;
    if (bridged) all.insert(all.end(), bridge.begin(), bridge.end());
    server = p2p::New(*chain, *pool, listen, all, 0, false, o);
    if (auto ok = server->Start(); !ok) Die(ok.error().message());
  }
};

// When a miner last added a block, in steady-clock nanoseconds.
std::atomic<int64_t> g_last_block{0};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Mines on its node's tip until told to stop, a block every 100 to 400 ms.
class MinerThread {
 public:
  MinerThread(Node& node, std::string payee, unsigned seed)
      : node_(node), payee_(std::move(payee)), rng_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~MinerThread() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      core::BlockPtr tip = node_.chain->Tip();
      core::Block candidate = node::BuildCandidate(*node_.chain, *node_.pool, payee_,
                                                   tip->header.timestamp + 31);
      std::atomic<uint64_t> hashes{0};
      node::NonceSearch search(std::move(candidate), 1, hashes);
      if (!search.Start()) Die("miner start");
      auto solved = search.Wait();
      if (solved && node_.chain->AddBlock(std::move(*solved))) g_last_block = NowNs();
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng_() % 300));
    }
  }

  Node& node_;
  std::string payee_;
  std::minstd_rand rng_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Agreed(std::vector<Node>& nodes) {
  std::string tip = nodes[0].chain->Tip()->Hash();
  for (Node& n : nodes) {
    if (n.chain->Tip()->Hash() != tip) return false;
  }
  return true;
}

// Seconds from `since` (steady-clock nanoseconds) until every node holds the same tip (limit
// 60 s), and the height.
double Converge(std::vector<Node>& nodes, int64_t since, uint64_t* height) {
  auto start = Clock::now();
  while (!Agreed(nodes)) {
    if (Clock::now() - start > 60s) return -1;
    std::this_thread::sleep_for(1ms);
  }
  *height = nodes[0].chain->Height();
  return static_cast<double>(NowNs() - since) / 1e9;
}

void Print(const char* what, double seconds, uint64_t height) {
  if (seconds < 0) {
    std::printf("  %-34s did not converge within 60 s\n", what);
  } else {
    std::printf("  %-34s %.3f s (height %llu)\n", what, seconds,
                static_cast<unsigned long long>(height));
  }
}

}  // namespace
}  // namespace zelk

int main(int argc, char** argv) {
  using namespace zelk;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<Node> nodes(kNodes);
  for (Node& n : nodes) n.listen = stress::FreeAddr();
  for (int i = 0; i < kNodes; ++i) {
    int base = i / kHalf * kHalf;
    for (int step = 1; step <= 2; ++step) {
      nodes[i].seeds.push_back(nodes[base + (i - base + step) % kHalf].listen);
    }
  }
  nodes[0].bridge = {nodes[kHalf].listen};
  nodes[3].bridge = {nodes[kHalf + 3].listen};
  for (Node& n : nodes) {
    auto chain = core::NewBlockchain("", [] { return kNow; });
    if (!chain) Die(chain.error().message());
    n.chain = std::move(*chain);
    n.pool = core::NewMempool();
    n.start(true);
  }
  std::vector<std::string> payees;
  for (int k = 1; k <= 3; ++k) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", k);
    auto w = wallet::FromPrivateKeyHex(hex);
    if (!w) Die("key");
    payees.push_back(w->Address());
  }
  const int miners[] = {1, 4, kHalf + 2};  // two in the first half, one in the second
  auto linked = [&] {
    for (Node& n : nodes) {
      if (n.server->PeerCount() < 2) return false;
    }
    return true;
  };
  auto begin = Clock::now();
  while (!linked()) {
    if (Clock::now() - begin > 60s) Die("the nodes did not link up");
    std::this_thread::sleep_for(10ms);
  }

  double worst_stop = 0;
  double worst_heal = 0;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    uint64_t height = 0;
    {
      std::vector<std::unique_ptr<MinerThread>> running;
      for (int m = 0; m < 3; ++m) {
        running.push_back(std::make_unique<MinerThread>(nodes[miners[m]], payees[m], 7 + m));
      }
      std::this_thread::sleep_for(5s);
    }
    double t = Converge(nodes, g_last_block.load(), &height);
    Print("after the last block was mined", t, height);
    worst_stop = t < 0 || worst_stop < 0 ? -1 : std::max(worst_stop, t);

    // The halves part: both ends of each bridge start afresh, so neither knows the other.
    for (int b : {0, 3, kHalf, kHalf + 3}) nodes[b].start(false);
    {
      std::vector<std::unique_ptr<MinerThread>> running;
      for (int m = 0; m < 3; ++m) {
        running.push_back(std::make_unique<MinerThread>(nodes[miners[m]], payees[m], 17 + m));
      }
      std::this_thread::sleep_for(5s);
    }
    std::printf("  tips apart at the heal: %s\n", Agreed(nodes) ? "no" : "yes");
    int64_t heal = NowNs();
    for (int b : {0, 3}) nodes[b].start(true);
    t = Converge(nodes, heal, &height);
    Print("after the partition healed", t, height);
    worst_heal = t < 0 || worst_heal < 0 ? -1 : std::max(worst_heal, t);
  }
  std::printf("slowest: %.3f s after stops, %.3f s after heals (-1: did not converge)\n",
              worst_stop, worst_heal);
  for (Node& n : nodes) n.server->Stop();
  return 0;
}
