// The choice of the inbound peer that makes room for a newcomer at a full node: 128 inbound
// peers from 32 networks, some with merit. It runs only when a newcomer finds the slots full,
// never per message; the baseline is one copy of the candidate records, which the server makes
// under its peer table lock before choosing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "p2p/evict.h"

namespace zelk::p2p {
namespace {

struct Node {
  std::vector<std::string> groups;
  std::vector<InboundPeer> peers;
  Node() {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 128; ++i) groups.push_back(AddrGroup("10." + std::to_string(i % 32) + ".0.1"));
    for (int i = 0; i < 128; ++i) {
      InboundPeer p{groups[static_cast<size_t>(i)], t0 + std::chrono::seconds(i), 0, 0};
      if (i % 9 == 0) p.last_block_ns = i;
      if (i % 7 == 0) p.last_tx_ns = i;
      peers.push_back(p);
    }
  }
};

void BM_PickInboundVictim(benchmark::State& state) {
  Node node;
  uint64_t salt = 0;
  for (auto _ : state) {
    auto victim = PickInboundVictim(node.peers, "192.168", 4, ++salt);
    benchmark::DoNotOptimize(victim);
  }
}
BENCHMARK(BM_PickInboundVictim)->Unit(benchmark::kMicrosecond);

void BM_CopyCandidates(benchmark::State& state) {
  Node node;
  for (auto _ : state) {
    std::vector<InboundPeer> copy = node.peers;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyCandidates)->Unit(benchmark::kMicrosecond);

void BM_AddrGroup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(AddrGroup("203.0.113.7"));
}
BENCHMARK(BM_AddrGroup);

}  // namespace
}  // namespace zelk::p2p

BENCHMARK_MAIN();
